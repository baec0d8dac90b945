// SPDX-License-Identifier: Apache-2.0
/*
 * The service's parsing of session-request and upgrade texts.
 */
#include "capture/service/wire/args.h"
#include "util/number_text.h"

#include <gtest/gtest.h>

using namespace Capture::Service;

// A count is decimal digits, with K, M or G directly after them as a power of 1024: 36K is 36 *
// 1024 = 36864, 3G is 3 * 2^30 = 3221225472. UINT64_MAX still parses; one more, or a product past
// 64 bits, must give nullopt and not a wrapped number.
TEST(Args, byte_counts)
{
    struct Row
    {
        char const *text;
        // An optional, since 0 is a valid count: "0" must give 0 while "" must give nullopt.
        std::optional<uint64_t> value;
    } const rows[] = {
        {"0", 0},
        {"36K", 36864},
        {"1200K", 1228800},
        {"2M", 2097152},
        {"3G", 3221225472ULL},
        {"1536", 1536},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"17179869184G", std::nullopt}, /* 2^34 G overflows */
        {"", std::nullopt},
        {"K", std::nullopt},
        {"36k", std::nullopt},
        {"36KB", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"1 K", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (Row const &row : rows)
        EXPECT_EQ(Tarnic::parse_byte_count(row.text), row.value) << "text: '" << row.text << "'";
}

// The label and both quotas are required, once each and in whichever order; a repeated key is
// refused even with the same value. An extra key such as diag is passed over, but 9x is refused as
// a name. The quotes shield separators, so "a,b=c" is one label, and cap_quota is a plain number:
// 3K is refused.
TEST(Args, session_requests)
{
    struct Row
    {
        char const *text;
        bool ok;
        char const *label;
        // Zeros in the refused rows are fillers: the loop moves on before it compares them.
        uint64_t ram, caps;
    } const rows[] = {
        /* what the client sends, trailing comma and blank included */
        {"label=\"fs -> capture\", ram_quota=36K, cap_quota=3, ", true, "fs -> capture", 36864, 3},
        {"label=\"\", ram_quota=36K, cap_quota=3", true, "", 36864, 3},
        {"  cap_quota=3,ram_quota=40000 ,label=\"a,b=c\"  ", true, "a,b=c", 40000, 3},
        {"label=\"x\", ram_quota=36K, cap_quota=3, diag=yes, ", true, "x", 36864, 3},
        {"label=\"x\", ram_quota=36K", false, "", 0, 0},
        {"ram_quota=36K, cap_quota=3", false, "", 0, 0},
        {"label=x, ram_quota=36K, cap_quota=3", false, "", 0, 0},
        {"label=\"x, ram_quota=36K, cap_quota=3", false, "", 0, 0},
        {"label=\"x\", ram_quota=\"36K\", cap_quota=3", false, "", 0, 0},
        {"label=\"x\", ram_quota=36K, cap_quota=3K", false, "", 0, 0},
        {"label=\"x\", label=\"y\", ram_quota=36K, cap_quota=3", false, "", 0, 0},
        {"label=\"x\", ram_quota=36K, ram_quota=36K, cap_quota=3", false, "", 0, 0},
        {"label=\"x\" ram_quota=36K, cap_quota=3", false, "", 0, 0},
        {"label=\"x\", ram_quota=36K,, cap_quota=3", false, "", 0, 0},
        {"label =\"x\", ram_quota=36K, cap_quota=3", false, "", 0, 0},
        {"label=\"x\", ram_quota=, cap_quota=3", false, "", 0, 0},
        {"label=\"x\", 9x=1, ram_quota=36K, cap_quota=3", false, "", 0, 0},
        {"", false, "", 0, 0},
    };
    for (Row const &row : rows) {
        auto const args = parse_session_args(row.text);
        // A mismatch ends the test here, so the line below skips just the rows that were refused
        // as expected, and args is never read while empty.
        ASSERT_EQ(args.has_value(), row.ok) << "text: " << row.text;
        if (!args) continue;
        EXPECT_EQ(args->label, row.label) << "text: " << row.text;
        EXPECT_EQ(args->ram_quota, row.ram) << "text: " << row.text;
        EXPECT_EQ(args->cap_quota, row.caps) << "text: " << row.text;
    }
}

// Unlike a session request, an upgrade may leave a quota out: "cap_quota=2" alone gives a
// ram_quota of 0. Repeated keys and a missing comma are still refused.
TEST(Args, upgrades)
{
    struct Row
    {
        char const *text;
        bool ok;
        uint64_t ram, caps;
    } const rows[] = {
        {"ram_quota=8K, cap_quota=0", true, 8192, 0},
        {"ram_quota=0, cap_quota=2", true, 0, 2},
        {"ram_quota=1200K, cap_quota=0", true, 1228800, 0},
        {"cap_quota=2", true, 0, 2},
        {"ram_quota=8K, cap_quota=0, ram_quota=8K", false, 0, 0},
        {"ram_quota=lots, cap_quota=0", false, 0, 0},
        {"ram_quota=8K cap_quota=0", false, 0, 0},
    };
    for (Row const &row : rows) {
        auto const args = parse_upgrade_args(row.text);
        ASSERT_EQ(args.has_value(), row.ok) << "text: " << row.text;
        if (!args) continue;
        EXPECT_EQ(args->ram_quota, row.ram) << "text: " << row.text;
        EXPECT_EQ(args->cap_quota, row.caps) << "text: " << row.text;
    }
}

TEST(Args, payload_texts)
{
    struct Row
    {
        // A std::string built with its length, because a plain literal would end at the first NUL:
        // 10 covers the nine characters of label="x" and the NUL after them, which the parsed text
        // drops. A NUL in the middle refuses the payload.
        std::string payload;
        bool ok;
        std::string text;
    } const rows[] = {
        {"label=\"x\"", true, "label=\"x\""},
        {std::string("label=\"x\"\0", 10), true, "label=\"x\""},
        {std::string("lab\0el", 6), false, ""},
        {"label=\"\n\"", false, ""},
        {std::string(159, 'a'), true, std::string(159, 'a')},
        {std::string(160, 'a'), false, ""},
    };
    for (Row const &row : rows) {
        // 159 is the longest text accepted here: the row of 159 letters passes whole, the one of
        // 160 is refused, not cut.
        auto const text = payload_text(row.payload.data(), row.payload.size(), 159);
        ASSERT_EQ(text.has_value(), row.ok) << "payload size " << row.payload.size();
        if (text) {
            EXPECT_EQ(*text, row.text);
        }
    }
}
