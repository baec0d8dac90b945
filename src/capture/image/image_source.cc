// SPDX-License-Identifier: Apache-2.0
#include "capture/image/image_source.h"

#include <png.h>

namespace Capture::Service {

namespace {

class Image_target : public Source::Target
{
private:
    Image_source const &_source;
    uint32_t const *_image;
    Pixels const _pixels;
    bool _seen = false;
    Protocol::Position _last{0, 0};

public:
    Image_target(Image_source const &source, uint32_t const *image, Pixels const &pixels)
        : _source(source),
          _image(image),
          _pixels(pixels)
    {}

    Protocol::Affected_rects capture(Protocol::Position at) override
    {
        bool const same_view = _seen && _last.x == at.x && _last.y == at.y;
        _seen                = true;
        _last                = at;

        /* the buffer keeps the picture: it is written once for each view */
        if (same_view) return Protocol::Affected_rects{};
        copy_region(_image, _source.width(), _source.height(), at, _pixels);
        return whole_buffer(_pixels.w, _pixels.h);
    }
};

} /* anonymous namespace */

Image_source::Image_source(std::string const &file) : _file(file)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;

    if (!png_image_begin_read_from_file(&image, file.c_str()))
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

std::unique_ptr<Source::Target> Image_source::target(Pixels const &pixels, View_spec const &)
{
    return std::make_unique<Image_target>(*this, _image.data(), pixels);
}

std::string Image_source::description() const
{
    return "image " + _file + " (" + std::to_string(_w) + "x" + std::to_string(_h) + ")";
}

} /* namespace Capture::Service */
