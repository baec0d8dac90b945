#include "platform/registry.h"

#include <gtest/gtest.h>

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

TEST(Registry, walks_the_most_recent_element_first)
{
    Registry registry;
    EXPECT_TRUE(registry.empty());
    {
        Entry a(registry, "a"), b(registry, "b"), c(registry, "c");
        EXPECT_EQ(names(registry), "cba");
        EXPECT_EQ(names(registry), "cba");
    }
    EXPECT_TRUE(registry.empty());
    EXPECT_EQ(names(registry), "");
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
        {"abcde", ""}, {"e", "dcba"}, {"a", "edcb"}, {"c", "edba"}, {"eca", "db"}, {"", "edcba"},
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
        EXPECT_EQ(visited, "edcba") << "destroying " << row.destroy;
        EXPECT_EQ(names(registry), row.remaining) << "destroying " << row.destroy;

        registry.for_each([](Entry &e) { delete &e; });
        EXPECT_TRUE(registry.empty());
    }
}

TEST(Registry, functor_may_remove_later_elements_and_add_new_ones)
{
    Registry registry;
    auto *a      = new Entry(registry, "a");
    auto *b      = new Entry(registry, "b");
    auto *c      = new Entry(registry, "c");
    Entry *added = nullptr;

    std::string visited;
    registry.for_each([&](Entry &e) {
        visited += e.name;
        if (&e == c) {
            delete c; /* its own */
            delete b; /* the next one, not visited yet */
            added = new Entry(registry, "x");
        }
    });
    EXPECT_EQ(visited, "ca");
    EXPECT_EQ(names(registry), "xa");
    delete a;
    delete added;
}

TEST(Registry, functor_may_walk_the_same_registry_again)
{
    Registry registry;
    Entry a(registry, "a"), b(registry, "b");
    std::string visited;
    registry.for_each([&](Entry &e) { visited += e.name + "(" + names(registry) + ")"; });
    EXPECT_EQ(visited, "b(ba)a(ba)");
}

TEST(Registry, throwing_functor_leaves_the_registry_usable)
{
    Registry registry;
    Entry a(registry, "a"), b(registry, "b");
    EXPECT_THROW(registry.for_each([](Entry &) { throw 7; }), int);

    /* the lock was released and the walk forgotten: another thread can add */
    std::thread([&] {
        Entry c(registry, "c");
        EXPECT_EQ(names(registry), "cba");
    }).join();
    EXPECT_EQ(names(registry), "ba");
}

TEST(Registry, removal_by_another_thread_waits_for_the_walk)
{
    Registry registry;
    auto *last = new Entry(registry, "a");
    Entry first(registry, "b");

    std::thread remover;
    std::string visited;
    registry.for_each([&](Entry &e) {
        visited += e.name;
        /* the other thread blocks on the registry's lock until the walk is done */
        if (&e == &first) remover = std::thread([&] { delete last; });
    });
    remover.join();

    EXPECT_EQ(visited, "ba");
    EXPECT_EQ(names(registry), "b");
}
