// SPDX-License-Identifier: Apache-2.0
#include "support/rgb_image.h"

#include <algorithm>

using namespace Test;

// Pictures are cut into XRGB regions, encoded as PNG and generated from a seed. Regions may reach
// past the picture, as xrgb() gives 0 there. The encoder builds filtered scanlines, wraps them in
// a zlib stream of stored blocks and puts that into checksummed chunks.
std::vector<uint32_t> Rgb_image::region(int x, int y, unsigned rw, unsigned rh) const
{
    std::vector<uint32_t> px((size_t)rw * rh);
    for (unsigned r = 0; r < rh; r++)
        for (unsigned c = 0; c < rw; c++)
            px[(size_t)r * rw + c] = xrgb((long long)x + c, (long long)y + r);
    return px;
}

std::string Test::png_of(Rgb_image const &image)
{
    auto crc32 = [](std::string const &bytes) {
        uint32_t c = 0xffffffff;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    auto be32 = [](uint32_t v) {
        return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    };
    auto chunk = [&](char const *type, std::string const &data) {
        std::string const body = type + data;
        // The length counts the data alone, while the CRC covers type and data.
        return be32((uint32_t)data.size()) + body + be32(crc32(body));
    };

    /* the scanlines, each with filter type 0 */
    std::string raw;
    for (unsigned y = 0; y < image.h; y++) {
        raw += '\0';
        raw.append(reinterpret_cast<char const *>(&image.rgb[(size_t)y * image.w * 3]),
                   (size_t)image.w * 3);
    }

    std::string z = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        // Adler-32 over the uncompressed scanlines, filter bytes included; zlib requires it at the
        // end of the stream.
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    // A stored block holds at most 65535 bytes: 70000 raw bytes become blocks of 65535 and 4465.
    // Testing for at == 0 gives empty input its one final block.
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        size_t const n  = std::min<size_t>(65535, raw.size() - at);
        bool const last = at + n >= raw.size();
        z += (char)(last ? 1 : 0);
        z += (char)(n & 0xff);
        z += (char)(n >> 8);
        // The length is followed by its complement, both low byte first, unlike the big-endian PNG
        // fields.
        z += (char)(~n & 0xff);
        z += (char)((~n >> 8) & 0xff);
        z.append(raw, at, n);
        if (last) break;
    }
    z += be32(b << 16 | a);

    std::string const header = be32(image.w) + be32(image.h) + std::string("\x08\x02\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) +
           chunk("IEND", "");
}

Rgb_image Test::random_picture(unsigned w, unsigned h, unsigned seed)
{
    Rgb_image image{w, h, std::vector<unsigned char>((size_t)w * h * 3)};
    // Adding 1 gives seed 0 a nonzero state; xorshift would stay at zero forever. Equal seeds give
    // equal pictures.
    uint64_t s = seed * 0x9e3779b97f4a7c15ull + 1;
    for (unsigned char &c : image.rgb) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        c = (unsigned char)(s >> 24);
    }
    return image;
}
