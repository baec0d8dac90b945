/*
 * PNG files of captured frames, written with libpng.
 */
#include "host/png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace Host;

namespace {

struct File_closer
{
    void operator()(FILE *f) const { std::fclose(f); }
};

/* libpng reports errors through this callback; it must not return */
[[noreturn]] void png_failed(png_structp png, png_const_charp message)
{
    auto *reason = static_cast<std::string *>(png_get_error_ptr(png));
    *reason      = message;
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

/* the libpng part, free of objects with destructors: false when libpng failed */
bool encode(png_structp png, png_infop info, FILE *out, png_bytep *rows, Frame_format format)
{
    if (setjmp(png_jmpbuf(png))) return false;

    png_init_io(png, out);
    png_set_IHDR(png, info, format.width, format.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

} /* namespace */

void Host::write_png(std::string const &file, unsigned char const *xrgb, Frame_format format)
{
    /* convert first, so that nothing below can fail half-way for want of memory */
    std::vector<unsigned char> rgb((std::size_t)format.width * format.height * 3);
    for (std::size_t i = 0, n = (std::size_t)format.width * format.height; i < n; i++) {
        rgb[i * 3 + 0] = xrgb[i * 4 + 2]; /* R */
        rgb[i * 3 + 1] = xrgb[i * 4 + 1]; /* G */
        rgb[i * 3 + 2] = xrgb[i * 4 + 0]; /* B */
    }
    std::vector<png_bytep> rows(format.height);
    for (unsigned y = 0; y < format.height; y++)
        rows[y] = rgb.data() + (std::size_t)y * format.width * 3;

    std::unique_ptr<FILE, File_closer> out(std::fopen(file.c_str(), "wb"));
    if (!out) throw Png_error("cannot write '" + file + "': " + std::strerror(errno));

    std::string reason;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &reason, png_failed, png_warned);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, nullptr);
        throw Png_error("cannot write '" + file + "': out of memory");
    }

    bool const ok = encode(png, info, out.get(), rows.data(), format);
    png_destroy_write_struct(&png, &info);

    if (!ok) throw Png_error("cannot write '" + file + "': " + reason);
    if (std::fflush(out.get()) != 0 || std::ferror(out.get()))
        throw Png_error("cannot write '" + file + "': " + std::strerror(errno));
    if (std::fclose(out.release()) != 0)
        throw Png_error("cannot write '" + file + "': " + std::strerror(errno));
}
