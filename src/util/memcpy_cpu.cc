// SPDX-License-Identifier: Apache-2.0
#include "util/memcpy_cpu.h"

#include <cstdint>

namespace {

/* bytes from which the string instruction beats the loop, whose start-up is cheaper */
constexpr unsigned long LARGE = 2048;

} /* anonymous namespace */

unsigned long Tarnic::memcpy_cpu(void *dst, void const *src, unsigned long n)
{
    auto *d = static_cast<unsigned char *>(dst);
    auto *s = static_cast<unsigned char const *>(src);

    if (((uintptr_t)d & 7) != ((uintptr_t)s & 7)) return n;

    /* head: align the destination, and so the source */
    while (n && ((uintptr_t)d & 7)) {
        *d++ = *s++;
        n--;
    }

    auto *dw = reinterpret_cast<uint64_t *>(d);
    auto *sw = reinterpret_cast<uint64_t const *>(s);

    /* words up to a cache line, so that no wide store of the body splits one */
    for (; n >= 8 && ((uintptr_t)dw & 63); n -= 8) *dw++ = *sw++;

#if defined(__x86_64__)
    /*
     * body of a large copy whose source sits 32-byte aligned as well: the
     * string instruction that moves words, which the processor widens to
     * whole lines (the loop below reaches about 0.9 of memcpy; the
     * instruction falls to half of it for other source alignments)
     */
    if (n >= LARGE && ((uintptr_t)sw & 31) == 0) {
        unsigned long words = n / 8;
        asm volatile("rep movsq" : "+D"(dw), "+S"(sw), "+c"(words) : : "memory");
        return n % 8;
    }
#endif

    /* body: whole words, unrolled so the compiler keeps them in registers */
    for (; n >= 64; n -= 64, dw += 8, sw += 8) {
        uint64_t const w0 = sw[0], w1 = sw[1], w2 = sw[2], w3 = sw[3], w4 = sw[4], w5 = sw[5],
                       w6 = sw[6], w7 = sw[7];
        dw[0] = w0;
        dw[1] = w1;
        dw[2] = w2;
        dw[3] = w3;
        dw[4] = w4;
        dw[5] = w5;
        dw[6] = w6;
        dw[7] = w7;
    }
    for (; n >= 8; n -= 8) *dw++ = *sw++;

    return n;
}

void *Tarnic::memcpy(void *dst, void const *src, unsigned long n)
{
    unsigned long const left = memcpy_cpu(dst, src, n);

    auto *d = static_cast<unsigned char *>(dst) + (n - left);
    auto *s = static_cast<unsigned char const *>(src) + (n - left);
    for (unsigned long i = 0; i < left; i++) d[i] = s[i];
    return dst;
}
