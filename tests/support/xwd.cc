// SPDX-License-Identifier: Apache-2.0
#include "support/xwd.h"

#include "support/process.h"

using namespace Test;

// Header and sizes are checked before a pixel is read. On failure the image keeps w and h at 0
// with `error` set, so at() answers 0 everywhere.
Xwd_image Test::read_xwd(std::string const &path)
{
    Xwd_image image;
    std::string const data = read_file(path);
    auto const *bytes      = reinterpret_cast<unsigned char const *>(data.data());

    auto card32 = [&](size_t offset) {
        unsigned char const *p = bytes + offset;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    };
    // The last header field read below starts at byte 76, so 100 bytes cover them all.
    if (data.size() < 100) {
        image.error = "xwd file too short";
        return image;
    }

    /* the XWD header: big-endian 32-bit fields */
    uint32_t const header_size = card32(0), version = card32(4), format = card32(8);
    uint32_t const width = card32(16), height = card32(20), byte_order = card32(28);
    uint32_t const bits_per_pixel = card32(44), bytes_per_line = card32(48);
    uint32_t const red_mask = card32(56), green_mask = card32(60), blue_mask = card32(64);
    uint32_t const ncolors = card32(76);

    if (version != 7 || format != 2 || bits_per_pixel != 32 || red_mask != 0xff0000 ||
        green_mask != 0xff00 || blue_mask != 0xff) {
        image.error = "unexpected xwd format";
        return image;
    }
    // The pixels follow the header and a colour table of 12 bytes an entry: a header of 107 bytes
    // and 256 colours put them at 107 + 3072 = 3179.
    size_t const image_start = header_size + (size_t)ncolors * 12;
    if (data.size() < image_start + (size_t)bytes_per_line * height) {
        image.error = "xwd image data too short";
        return image;
    }

    image.w = width;
    image.h = height;
    image.pixels.resize((size_t)width * height);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            // Rows lie bytes_per_line apart in the file, which may be more than width * 4. The
            // result is packed.
            unsigned char const *p = bytes + image_start + (size_t)y * bytes_per_line + x * 4;
            // The header is read as big-endian regardless, but the pixels follow byte_order: the
            // bytes 33 22 11 00 with LSBFirst give 0x112233.
            uint32_t const v       = byte_order == 0 /* LSBFirst */
                                         ? (uint32_t)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]
                                         : (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            // The top byte carries no colour and is cleared so that it cannot upset a comparison.
            image.pixels[(size_t)y * width + x] = v & 0xffffff;
        }
    return image;
}
