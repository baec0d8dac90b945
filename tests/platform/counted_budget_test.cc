// SPDX-License-Identifier: Apache-2.0
/*
 * Counted_budget: what fits is charged, what does not is refused, and a
 * charge gives its amount back however it ends.
 */
#include "platform/counted_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

using Budget = Tarnic::Counted_budget<unsigned>;

// A table of requests is played against a fresh budget per row, then a second test follows amounts
// through absorb, move and reset. A Charge owns its amount until it is destroyed or hands it on,
// so used() must equal the sum of the live charges.
TEST(Counted_budget, charges_what_fits_and_refuses_the_rest)
{
    struct Row
    {
        unsigned limit;
        std::vector<unsigned> asks;
        // One verdict per ask, matched by index. With limit 10 and asks 7, 4, 3, the 4 is refused
        // since 11 exceeds 10, yet the 3 still fits.
        std::vector<bool> granted;
        unsigned used;
    } const rows[] = {
        {10, {10}, {true}, 10},
        {10, {11}, {false}, 0},
        {10, {4, 6, 1}, {true, true, false}, 10},
        {10, {0, 10, 0}, {true, true, true}, 10},
        {0, {0, 1}, {true, false}, 0},
        {~0u, {~0u, 1}, {true, false}, ~0u},
        {10, {7, 4, 3}, {true, false, true}, 10},
    };
    for (Row const &row : rows) {
        Budget budget(row.limit);
        std::vector<Budget::Charge> held;
        for (size_t i = 0; i < row.asks.size(); i++) {
            std::optional<Budget::Charge> charge = budget.charge(row.asks[i]);
            EXPECT_EQ(charge.has_value(), row.granted[i]) << "limit " << row.limit << ", ask " << i;
            // Without being held, a charge would end with this iteration and the next ask would
            // meet an empty budget.
            if (charge) held.push_back(std::move(*charge));
        }
        EXPECT_EQ(budget.used(), row.used) << "limit " << row.limit;
        held.clear();
        EXPECT_EQ(budget.used(), 0u) << "limit " << row.limit;
    }
}

TEST(Counted_budget, a_moved_or_absorbed_charge_gives_back_once)
{
    Budget budget(10);
    {
        std::optional<Budget::Charge> a = budget.charge(3);
        std::optional<Budget::Charge> b = budget.charge(4);
        ASSERT_TRUE(a && b);
        a->absorb(std::move(*b));
        EXPECT_EQ(a->amount(), 7u);
        b.reset(); /* absorbed: gives nothing back */
        EXPECT_EQ(budget.used(), 7u);

        Budget::Charge moved(std::move(*a));
        a.reset(); /* moved out: gives nothing back */
        EXPECT_EQ(budget.used(), 7u);
        // 7 are still in use, so 4 more would make 11.
        EXPECT_FALSE(budget.charge(4));
    }
    // The end of the block destroyed the last owner, which returns the 7.
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_TRUE(budget.charge(10));
}
