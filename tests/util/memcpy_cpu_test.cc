// SPDX-License-Identifier: Apache-2.0
#include "util/memcpy_cpu.h"

#include <gtest/gtest.h>

#include <vector>

/* sizes on both sides of the loop and the string instruction, heads of 0 to 7 bytes */
TEST(Memcpy_cpu, copies_the_head_and_whole_words_and_returns_the_rest)
{
    struct Row
    {
        unsigned long offset; /* of both, from an 8-byte boundary */
        unsigned long n;
    };
    Row const rows[] = {
        {0, 0},    {0, 7},    {0, 8},    {3, 4},    {3, 5},       {3, 68},
        {0, 2047}, {0, 2048}, {5, 2051}, {1, 4099}, {7, 1228800}, {0, 1228800},
    };
    for (Row const &row : rows) {
        // The 16 extra bytes leave 8 in front of the copy and, with the largest offset of 7, still
        // one behind it, to show writes outside the range.
        std::vector<unsigned char> src(row.n + 16), dst(row.n + 16, 0xee);
        for (unsigned long i = 0; i < src.size(); i++) src[i] = (unsigned char)(i * 7 + 1);
        unsigned char *const d       = dst.data() + 8 + row.offset;
        unsigned char const *const s = src.data() + 8 + row.offset;

        // The head is what leads up to the next 8-byte boundary. For {3, 68} it is 5, and of the
        // other 63 bytes 7 do not fill a word and are returned. {3, 4} ends within the head, so
        // nothing is left.
        unsigned long const head = row.offset ? 8 - row.offset : 0;
        unsigned long const left = row.n <= head ? 0 : (row.n - head) % 8;
        ASSERT_EQ(Tarnic::memcpy_cpu(d, s, row.n), left) << row.offset << " " << row.n;

        for (unsigned long i = 0; i < dst.size(); i++) {
            // The tail reported as left must still hold 0xee, as must the bytes around the range.
            bool const copied = i >= 8 + row.offset && i < 8 + row.offset + row.n - left;
            ASSERT_EQ(dst[i], copied ? src[i] : 0xee) << row.offset << " " << row.n << " at " << i;
        }
    }
}

TEST(Memcpy_cpu, different_remainders_copy_nothing_and_memcpy_copies_all)
{
    std::vector<unsigned char> src(4096 + 16, 0x5a), dst(4096 + 16, 0);
    // Offsets 1 and 2 can never reach an 8-byte boundary together, so the full count comes back as
    // not copied.
    EXPECT_EQ(Tarnic::memcpy_cpu(dst.data() + 1, src.data() + 2, 4096), 4096u);
    EXPECT_EQ(dst[1], 0);

    Tarnic::memcpy(dst.data() + 1, src.data() + 2, 4096);
    for (unsigned long i = 1; i < 4097; i++) ASSERT_EQ(dst[i], 0x5a) << i;
    // The copy covers 1 to 4096, so 4097 is the first byte behind it.
    EXPECT_EQ(dst[4097], 0);
}
