#include "util/memcpy_cpu.h"

#include <cstdint>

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

    /* body: whole words, unrolled so the compiler keeps them in registers */
    auto *dw = reinterpret_cast<uint64_t *>(d);
    auto *sw = reinterpret_cast<uint64_t const *>(s);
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
