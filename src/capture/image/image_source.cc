// SPDX-License-Identifier: Apache-2.0
#include "capture/image/image_source.h"

#include "capture/view/view_target.h"

#include "platform/regular_file.h"
#include "util/byte_count.h"

#include <cstdio>
#include <cstring>
#include <png.h>

namespace Capture::Service {

namespace {

// Decodes a PNG once, in the constructor, into an array of 32-bit pixels, and hands out targets
// that copy this array into the canvas of a session. The pixels are no longer written once the
// constructor ends, so targets share them without a lock. A target borrows both the source and its
// pixel array, so the source must outlive every target it made.
class Image_target : public View_target
{
private:
    Image_source const &_source;
    uint32_t const *_image;

    Screen_size _screen_size() override { return {(int)_source.width(), (int)_source.height()}; }

    uint32_t const *_own_screen() override { return _image; }

    /* the picture never changes: the canvas is written once for each view */
    Screen_changes _fill(Canvas const &canvas, bool whole) override
    {
        if (whole)
            _copy_from(_image, _source.width(), canvas,
                       Protocol::Rect{0, 0, (int)_source.width(), (int)_source.height()});
        return Screen_changes{};
    }

public:
    Image_target(Image_source const &source, uint32_t const *image, Pixels const &pixels,
                 View_spec const &view)
        : View_target(pixels, view),
          _source(source),
          _image(image)
    {}
};

} /* anonymous namespace */

Image_source::Image_source(std::string const &file, Ram_budget *budget) : _file(file)
{
    Tarnic::Opened_file opened = Tarnic::open_regular_file(file.c_str());
    if (!opened.fd) throw Source_error("image source: '" + file + "' " + opened.problem);
    // If fdopen() fails, `opened.fd` still owns the descriptor and closes it; once it succeeds,
    // fclose() does. The release below must therefore follow the check, or the descriptor would be
    // leaked or closed twice.
    std::unique_ptr<FILE, int (*)(FILE *)> const stream(fdopen(opened.fd.get(), "rb"), fclose);
    if (!stream) throw Source_error("image source: cannot read '" + file + "'");
    opened.fd.release(); /* the stream's now */

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_stdio(&image, stream.get()))
        throw Source_error("image source: cannot read '" + file + "' as PNG: " + image.message);
    // Frees libpng's state on each throw below.
    std::unique_ptr<png_image, void (*)(png_imagep)> const decoder(&image, png_image_free);

    /* the largest screen a buffer could show: a limit on what a file may make us allocate */
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384)
        throw Source_error("image source: '" + file + "' is too large or empty");

    /* decoded as BGRA into the pixels' own memory, which the header tells the size of */
    size_t const pixels = (size_t)image.width * image.height;
    // Charged before the resize, so a refused picture allocates no pixels. 1920x1080 is 2,073,600
    // pixels, charged as 8,294,400 bytes.
    if (budget) {
        std::optional<Ram_charge> charge = budget->charge(pixels * 4);
        if (!charge)
            throw Source_error(std::string("image source: the service's RAM budget of ") +
                               Tarnic::byte_count_text(budget->limit()).text + " cannot hold the " +
                               std::to_string(image.width) + "x" + std::to_string(image.height) +
                               " picture of '" + file + "' (--max-ram raises it)");
        _charge.emplace(std::move(*charge));
    }
    image.format = PNG_FORMAT_BGRA;
    _image.resize(pixels);
    // A row stride of 0 means rows without padding, the layout that _copy_from() is given with the
    // width as its stride.
    if (!png_image_finish_read(&image, nullptr, _image.data(), 0, nullptr))
        throw Source_error("image source: cannot decode '" + file + "': " + image.message);

    _w = image.width;
    _h = image.height;
    for (uint32_t &pixel : _image) {
        uint8_t p[4];
        memcpy(p, &pixel, 4);
        unsigned const a = p[3];
        // Adding 127 rounds to the nearest value: c = 200 with a = 128 gives 25,727 / 255 = 100.
        // Alpha 255 keeps c as it is and alpha 0 gives black.
        auto over_black  = [a](unsigned c) { return (uint32_t)((c * a + 127) / 255); };
        pixel            = over_black(p[2]) << 16 | over_black(p[1]) << 8 | over_black(p[0]);
    }
}

std::unique_ptr<Source::Target> Image_source::target(Pixels const &pixels, View_spec const &view)
{
    return std::make_unique<Image_target>(*this, _image.data(), pixels, view);
}

std::string Image_source::description() const
{
    return "image " + _file + " (" + std::to_string(_w) + "x" + std::to_string(_h) + ")";
}

} /* namespace Capture::Service */
