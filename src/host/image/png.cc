// SPDX-License-Identifier: Apache-2.0
/*
 * PNG images of captured frames, encoded with libpng into memory; the
 * caller writes them out, so that a failed write says why (a full disk, no
 * permission).
 *
 * The fast default goes through libpng's simplified write API and its fast
 * flag. That API has no way to choose the zlib level, so a chosen level
 * takes the full API, with its error callback that must not return.
 */
#include "host/image/png.h"

#include <png.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace Host;

namespace {

/* the frame's pixels packed as 3-byte B, G, R in its own first bytes, the unused byte dropped */
unsigned char *packed_bgr(unsigned char *xrgb, Frame_format format)
{
    /* each pixel moves to a place at or before its own, past every pixel still to move */
    std::size_t const n = (std::size_t)format.width * format.height;
    for (std::size_t i = 0; i < n; i++) {
        xrgb[i * 3]     = xrgb[i * 4];
        xrgb[i * 3 + 1] = xrgb[i * 4 + 1];
        xrgb[i * 3 + 2] = xrgb[i * 4 + 2];
    }
    return xrgb;
}

/* room for the largest PNG, not cleared: only the pages written are ever touched */
struct Room
{
    std::size_t size;
    std::unique_ptr<unsigned char[]> data{new unsigned char[size]};
};

png_image image_of(Frame_format format)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width   = format.width;
    image.height  = format.height;
    image.format  = PNG_FORMAT_BGR;
    return image;
}

/* room for any PNG of the frame, whatever the level */
Room room_for(Frame_format format)
{
    png_image const image = image_of(format);
    return Room{PNG_IMAGE_PNG_SIZE_MAX(image)};
}

/* the fast PNG; false with `reason` when libpng failed */
bool encode_fast(unsigned char const *bgr, Frame_format format, Room &png, std::size_t &used,
                 std::string &reason)
{
    png_image image = image_of(format);
    image.flags     = PNG_IMAGE_FLAG_FAST;

    png_alloc_size_t size = png.size;
    if (!png_image_write_to_memory(&image, png.data.get(), &size, 0, bgr, 0, nullptr)) {
        reason = image.message;
        png_image_free(&image);
        return false;
    }
    used = size;
    return true;
}

/* where the full API writes: the memory that room_for() gave */
struct Sink
{
    Room &png;
    std::size_t &used;
    std::string &reason;
};

/* libpng reports errors through this callback; it must not return */
[[noreturn]] void png_failed(png_structp png, png_const_charp message)
{
    static_cast<Sink *>(png_get_error_ptr(png))->reason = message;
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

void png_wrote(png_structp png, png_bytep data, png_size_t size)
{
    Sink &sink = *static_cast<Sink *>(png_get_io_ptr(png));
    if (size > sink.png.size - sink.used) png_error(png, "the PNG outgrew its bound");
    std::memcpy(sink.png.data.get() + sink.used, data, size);
    sink.used += size;
}

void png_flushed(png_structp) {}

/* the libpng part, free of objects with destructors: false when libpng failed */
bool encode(png_structp png, png_infop info, Sink &sink, png_bytep *rows, Frame_format format,
            int level)
{
    if (setjmp(png_jmpbuf(png))) return false;

    png_set_write_fn(png, &sink, png_wrote, png_flushed);
    png_set_compression_level(png, level);
    png_set_IHDR(png, info, format.width, format.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

/* the PNG at zlib level `level`, adaptive filters; false with `reason` when libpng failed */
bool encode_at_level(unsigned char *bgr, Frame_format format, int level, Room &out,
                     std::size_t &used, std::string &reason)
{
    std::vector<png_bytep> rows(format.height);
    for (unsigned y = 0; y < format.height; y++) rows[y] = bgr + (std::size_t)y * format.width * 3;

    Sink sink{out, used, reason};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_failed, png_warned);
    png_infop info  = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        reason = "out of memory";
        return false;
    }
    bool const ok = encode(png, info, sink, rows.data(), format, level);
    png_destroy_write_struct(&png, &info);
    return ok;
}

} /* namespace */

std::vector<unsigned char> Host::png_of(unsigned char *xrgb, Frame_format format,
                                        std::optional<unsigned> level)
{
    /* take the memory first, so that nothing below can fail half-way for want of it */
    Room png                 = room_for(format);
    unsigned char *const bgr = packed_bgr(xrgb, format);

    std::size_t used = 0;
    std::string reason;
    bool const ok = level ? encode_at_level(bgr, format, (int)*level, png, used, reason)
                          : encode_fast(bgr, format, png, used, reason);
    if (!ok) throw Png_error(reason);
    return std::vector<unsigned char>(png.data.get(), png.data.get() + used);
}
