// SPDX-License-Identifier: Apache-2.0
#include "capture/image/image_source.h"

#include "capture/view/view_target.h"

#include "platform/regular_file.h"

#include <cstdio>
#include <png.h>

namespace Capture::Service {

namespace {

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

Image_source::Image_source(std::string const &file) : _file(file)
{
    Tarnic::Opened_file opened = Tarnic::open_regular_file(file.c_str());
    if (!opened.fd) throw Source_error("image source: '" + file + "' " + opened.problem);
    std::unique_ptr<FILE, int (*)(FILE *)> const stream(fdopen(opened.fd.get(), "rb"), fclose);
    if (!stream) throw Source_error("image source: cannot read '" + file + "'");
    opened.fd.release(); /* the stream's now */

    png_image image{};
    image.version = PNG_IMAGE_VERSION;

    if (!png_image_begin_read_from_stdio(&image, stream.get()))
        throw Source_error("image source: cannot read '" + file + "' as PNG: " + image.message);

    /* the largest screen a buffer could show: a limit on what a file may make us allocate */
    if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
        png_image_free(&image);
        throw Source_error("image source: '" + file + "' is too large or empty");
    }

    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> bgra((size_t)image.width * image.height * 4);
    if (!png_image_finish_read(&image, nullptr, bgra.data(), 0, nullptr)) {
        std::string const message = image.message;
        png_image_free(&image);
        throw Source_error("image source: cannot decode '" + file + "': " + message);
    }

    _w = image.width;
    _h = image.height;
    _image.resize((size_t)_w * _h);
    for (size_t i = 0; i < _image.size(); i++) {
        uint8_t const *p = &bgra[i * 4];
        unsigned const a = p[3];
        auto over_black  = [a](unsigned c) { return (uint32_t)((c * a + 127) / 255); };
        _image[i]        = over_black(p[2]) << 16 | over_black(p[1]) << 8 | over_black(p[0]);
    }
    png_image_free(&image);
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
