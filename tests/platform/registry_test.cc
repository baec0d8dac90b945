// SPDX-License-Identifier: Apache-2.0
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Item
{
    std::string name;
    explicit Item(std::string n) : name(std::move(n)) {}
};

using Registry = Tarnic::Registry<Tarnic::Registered<Item>>;
using Entry    = Tarnic::Registered<Item>;

std::string names(Registry &registry)
{
    std::string out;
    registry.for_each([&](Entry &e) { out += e.name; });
    return out;
}

} /* anonymous namespace */

TEST(Registry, walks_in_the_order_of_registration)
{
    Registry registry;
    EXPECT_TRUE(registry.empty());
    {
        Entry a(registry, "a"), b(registry, "b"), c(registry, "c");
        EXPECT_EQ(names(registry), "abc");
        EXPECT_EQ(names(registry), "abc");
    }
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(names(registry), "");

    /* a registry that was emptied appends again from the start */
    Entry d(registry, "d");
    auto *e = new Entry(registry, "e");
    Entry f(registry, "f");
    EXPECT_EQ(names(registry), "def");
    delete e;
    Entry g(registry, "g");
    EXPECT_EQ(names(registry), "dfg");
}

TEST(Registry, functor_may_destroy_the_element_it_is_given)
{
    /* which elements the functor destroys, and what remains */
    struct Row
    {
        char const *destroy;
        char const *remaining;
    };
    Row const rows[] = {
        {"abcde", ""}, {"e", "abcd"}, {"a", "bcde"}, {"c", "abde"}, {"eca", "bd"}, {"", "abcde"},
    };
    for (Row const &row : rows) {
        Registry registry;
        std::vector<Entry *> entries;
        for (char const *n : {"a", "b", "c", "d", "e"}) entries.push_back(new Entry(registry, n));

        std::string visited;
        registry.for_each([&](Entry &e) {
            visited += e.name;
            if (std::string(row.destroy).find(e.name) != std::string::npos) delete &e;
        });
        EXPECT_EQ(visited, "abcde") << "destroying " << row.destroy;
        EXPECT_EQ(names(registry), row.remaining) << "destroying " << row.destroy;

        registry.for_each([](Entry &e) { delete &e; });
        EXPECT_TRUE(registry.empty());
    }
}

TEST(Registry, functor_may_remove_later_elements_and_add_new_ones)
{
    /* at the element `at`, the functor runs `script`: "-n" destroys n, "+n" adds n */
    struct Row
    {
        char at;
        char const *script;
        char const *visited;
        char const *remaining;
    };
    Row const rows[] = {
        {'a', "-a-b+x", "ac", "cx"},   /* its own and the next one, not visited yet */
        {'a', "-b-c+x", "a", "ax"},    /* all later ones: the new one is not visited */
        {'a', "-c+x+y", "ab", "abxy"}, /* the last one: new ones join behind b */
        {'c', "-c+x", "abc", "abx"},   /* its own, the last one */
        {'c', "+x-c", "abc", "abx"},   /* its own, followed by a new one by then */
        {'b', "+x+y", "abc", "abcxy"}, /* new ones are not visited */
        {'a', "+x-x", "abc", "abc"},   /* a new one that is gone again */
    };
    for (Row const &row : rows) {
        Registry registry;
        std::map<char, Entry *> entries;
        for (char n : std::string("abc")) entries[n] = new Entry(registry, std::string(1, n));

        std::string visited;
        registry.for_each([&](Entry &e) {
            visited += e.name;
            if (e.name[0] != row.at) return;
            for (char const *op = row.script; op[0] && op[1]; op += 2) {
                if (op[0] == '-') delete entries[op[1]];
                if (op[0] == '+') entries[op[1]] = new Entry(registry, std::string(1, op[1]));
            }
        });
        EXPECT_EQ(visited, row.visited) << "at " << row.at << ": " << row.script;
        EXPECT_EQ(names(registry), row.remaining) << "at " << row.at << ": " << row.script;

        /* the list stays sound at its end: a later element joins behind the rest */
        Entry z(registry, "z");
        EXPECT_EQ(names(registry), std::string(row.remaining) + "z")
            << "at " << row.at << ": " << row.script;
        registry.for_each([&](Entry &e) {
            if (&e != &z) delete &e;
        });
    }
}

TEST(Registry, functor_may_walk_the_same_registry_again)
{
    Registry registry;
    Entry a(registry, "a"), b(registry, "b");
    std::string visited;
    registry.for_each([&](Entry &e) { visited += e.name + "(" + names(registry) + ")"; });
    EXPECT_EQ(visited, "a(ab)b(ab)");

    /* an inner walk sees what the outer functor added, the outer walk does not */
    Entry *added = nullptr;
    visited.clear();
    registry.for_each([&](Entry &e) {
        if (!added) added = new Entry(registry, "x");
        visited += e.name + "(" + names(registry) + ")";
    });
    EXPECT_EQ(visited, "a(abx)b(abx)");
    delete added;
}

TEST(Registry, throwing_functor_leaves_the_registry_usable)
{
    Registry registry;
    Entry a(registry, "a"), b(registry, "b");
    EXPECT_THROW(registry.for_each([](Entry &) { throw 7; }), int);

    /* the lock was released and the walk forgotten: another thread can add */
    std::thread([&] {
        Entry c(registry, "c");
        EXPECT_EQ(names(registry), "abc");
    }).join();
    EXPECT_EQ(names(registry), "ab");
}

TEST(Registry, removal_by_another_thread_waits_for_the_walk)
{
    Registry registry;
    Entry first(registry, "a");
    auto *last = new Entry(registry, "b");

    std::thread remover;
    std::string visited;
    registry.for_each([&](Entry &e) {
        visited += e.name;
        /* the other thread blocks on the registry's lock until the walk is done */
        if (&e == &first) remover = std::thread([&] { delete last; });
    });
    remover.join();

    EXPECT_EQ(visited, "ab");
    EXPECT_EQ(names(registry), "a");
}
