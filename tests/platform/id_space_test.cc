// SPDX-License-Identifier: Apache-2.0
#include "platform/env.h"

#include <gtest/gtest.h>

#include <bitset>
#include <climits>
#include <memory>
#include <thread>
#include <vector>

using Client   = Tarnic::Parent::Client;
using Id_space = Tarnic::Id_space<Client>;

namespace {

// Pins down how an id space hands out, looks up and releases ids. A holder ties a client to an
// element that takes its id on construction and gives it back on destruction, so the tests steer
// the space through the lifetimes of holders. The search for a free id starts at a counter that
// stays on the last id handed out. Its wrap-around is tested on the real space near the end of the
// range and, for a full space, on the bare search function with an 8-bit counter.
struct Holder
{
    Client client{};
    // Declared after the client because it is constructed with a reference to it and has to be
    // destroyed before it.
    Id_space::Element element;

    explicit Holder(Id_space &space) : element(client, space) {}
};

} /* anonymous namespace */

TEST(Id_space, ids_count_up_from_the_counter_which_stays_at_the_last_id)
{
    Id_space space;
    auto a = std::make_unique<Holder>(space);
    auto b = std::make_unique<Holder>(space);
    auto c = std::make_unique<Holder>(space);
    EXPECT_EQ(a->element.id().value, 0u);
    EXPECT_EQ(b->element.id().value, 1u);
    EXPECT_EQ(c->element.id().value, 2u);
    EXPECT_EQ(space.counter(), 2u);

    /* a released id below the counter is not taken again before the counter wraps */
    b.reset();
    EXPECT_FALSE(space.contains(Id_space::Id{1}));
    Holder d(space);
    EXPECT_EQ(d.element.id().value, 3u);

    /* the id at the counter is taken again when it is free */
    c.reset();
    Holder e(space);
    // The counter stands at 3, which d still holds, so the search steps on to 4. Id 2, just
    // released by c, lies behind the counter and is passed over.
    EXPECT_EQ(e.element.id().value, 3u + 1);
    EXPECT_EQ(&a->element.object(), &a->client);

    bool found =
        space.apply(Id_space::Id{0}, [&](Client &client) { EXPECT_EQ(&client, &a->client); });
    EXPECT_TRUE(found);
    EXPECT_FALSE(space.apply(Id_space::Id{1}, [](Client &) { FAIL(); }));
}

TEST(Id_space, the_counter_wraps_at_the_end_of_the_id_range)
{
    Id_space space(ULONG_MAX - 1);
    Holder a(space), b(space), c(space), d(space);
    EXPECT_EQ(a.element.id().value, ULONG_MAX - 1);
    EXPECT_EQ(b.element.id().value, ULONG_MAX);
    EXPECT_EQ(c.element.id().value, 0u);
    EXPECT_EQ(d.element.id().value, 1u);
}

/* the allocation on an 8-bit counter, where a full space can be built */
TEST(Id_space, allocation_gives_up_when_the_counter_reaches_the_value_before_its_start)
{
    struct Row
    {
        unsigned start;
        std::vector<unsigned> free_ids; /* all others are in use */
        bool found;
        unsigned id;
        unsigned counter_after;
    };
    Row const rows[] = {
        {0, {0}, true, 0, 0},       {10, {10, 11}, true, 10, 10},
        {10, {12}, true, 12, 12},   {250, {3}, true, 3, 3}, /* wraps past 255 */
        {10, {}, false, 0, 9},                              /* full: stops at start - 1 */
        {10, {9}, false, 0, 9},                             /* start - 1 itself is never tried */
        {0, {254}, true, 254, 254},                         /* the last id tried from 0 */
        {0, {255}, false, 0, 255},
    };
    for (Row const &row : rows) {
        std::bitset<256> in_use;
        in_use.set();
        for (unsigned id : row.free_ids) in_use.reset(id);

        // The 8-bit type makes the counter wrap from 255 to 0: from 250 with only 3 free, the
        // search tries 250 to 255, then 0 to 3. From 10 with nothing free it ends at 9.
        unsigned char counter = (unsigned char)row.start, id = 0;
        bool const found = Tarnic::first_free_id(
            counter, [&](unsigned char c) { return in_use.test(c); }, id);

        std::string const what = "start " + std::to_string(row.start);
        EXPECT_EQ(found, row.found) << what;
        if (found) {
            EXPECT_EQ(id, row.id) << what;
        }
        EXPECT_EQ(counter, row.counter_after) << what;
    }
}

TEST(Id_space, elements_from_several_threads_get_distinct_ids)
{
    Id_space space;
    enum { THREADS = 4, ROUNDS = 500 };
    // One vector per thread, created before the threads start, so that each can append to its own
    // without a lock.
    std::vector<std::vector<unsigned long>> seen(THREADS);

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (unsigned i = 0; i < ROUNDS; i++) {
                Holder a(space), b(space);
                EXPECT_NE(a.element.id().value, b.element.id().value);
                seen[t].push_back(a.element.id().value);
            }
        });
    for (std::thread &t : threads) t.join();

    // The holders are gone once the threads are joined, so none of these ids may still be
    // registered.
    for (unsigned long id = 0; id < 64; id++) EXPECT_FALSE(space.contains(Id_space::Id{id}));
}
