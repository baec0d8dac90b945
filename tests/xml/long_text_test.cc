// SPDX-License-Identifier: Apache-2.0
/*
 * A quoted string longer than 4 GiB: the tokenizer counts past 32 bits.
 */
#include "xml/xml_attribute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

using Token = Tarnic::Xml_attribute::Token;

namespace {

/*
 * A text of 4 GiB and 2 MiB that costs 6 MiB of memory: an opening quote,
 * then 'x' up to a closing quote at offset 2^32 + 1, then 'x' to the end.
 * All chunks but the first and the last map the same memory of 'x'.
 */
struct Huge_quoted_string
{
    static constexpr unsigned long CHUNK = 2UL << 20;
    static constexpr unsigned long SIZE  = (1UL << 32) + CHUNK;

    char *text = static_cast<char *>(
        mmap(nullptr, SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));

    bool map_chunk(unsigned long offset, int fd, bool writeable)
    {
        int const prot  = writeable ? PROT_READ | PROT_WRITE : PROT_READ;
        int const flags = MAP_FIXED | (fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED);
        return mmap(text + offset, CHUNK, prot, flags, fd, 0) == text + offset;
    }

    bool build()
    {
        if (text == MAP_FAILED) return false;

        int const xs = memfd_create("xs", MFD_CLOEXEC);
        bool ok      = xs >= 0 && ftruncate(xs, CHUNK) == 0;
        if (ok) {
            void *fill = mmap(nullptr, CHUNK, PROT_WRITE, MAP_SHARED, xs, 0);
            ok         = fill != MAP_FAILED;
            if (ok) std::memset(fill, 'x', CHUNK), munmap(fill, CHUNK);
        }
        for (unsigned long at = CHUNK; ok && at < SIZE - CHUNK; at += CHUNK)
            ok = map_chunk(at, xs, false);
        if (xs >= 0) close(xs);

        ok = ok && map_chunk(0, -1, true) && map_chunk(SIZE - CHUNK, -1, true);
        if (!ok) return false;
        std::memset(text, 'x', CHUNK);
        std::memset(text + SIZE - CHUNK, 'x', CHUNK);
        text[0]               = '"';
        text[(1UL << 32) + 1] = '"';
        return true;
    }

    ~Huge_quoted_string()
    {
        if (text != MAP_FAILED) munmap(text, SIZE);
    }
};

/* under AddressSanitizer every byte of the scan is checked: half a minute instead of seconds */
#if defined(__SANITIZE_ADDRESS__)
bool const checked_byte_by_byte = true;
#elif defined(__has_feature)
bool const checked_byte_by_byte = __has_feature(address_sanitizer);
#else
bool const checked_byte_by_byte = false;
#endif

} /* namespace */

TEST(Token, a_quoted_string_longer_than_4_gib_has_its_full_length)
{
    if (checked_byte_by_byte) GTEST_SKIP() << "a 4 GiB scan is too slow under AddressSanitizer";

    Huge_quoted_string huge;
    ASSERT_TRUE(huge.build()) << "cannot map the text: " << strerror(errno);

    Token const token(huge.text, huge.SIZE);
    EXPECT_EQ(token.kind(), Token::QUOTED_STRING);
    EXPECT_EQ(token.length(), (1UL << 32) + 2);
}
