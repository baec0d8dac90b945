// SPDX-License-Identifier: Apache-2.0
/*
 * The picture formats a snapshot writes.
 */
#include "host/image/image_file.h"

#include "host/image/jpeg.h"

#include <algorithm>
#include <cctype>

using namespace Host;

char const *const Host::image_format_names = "png, ppm, jpeg";

namespace {

struct Format_name
{
    char const *name;
    Image_format format;
};

// Names are compared in lower case, so entries must be lower case. "jpg" is a second name for
// JPEG. The list in image_format_names is separate text and has to be kept in step with this
// table.
Format_name const format_names[] = {
    {"png", Image_format::PNG},
    {"ppm", Image_format::PPM},
    {"jpeg", Image_format::JPEG},
    {"jpg", Image_format::JPEG},
};

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return (char)std::tolower(c); });
    return text;
}

/* where the extension of the name's last component starts (its '.'), or npos */
std::string::size_type extension_at(std::string const &file)
{
    std::string::size_type const slash = file.rfind('/');
    // Dots in directory names do not count: in "dir.v2/shot" the last dot is at 3 and the name
    // starts at 7, so there is no extension.
    std::string::size_type const start = slash == std::string::npos ? 0 : slash + 1;
    std::string::size_type const dot   = file.rfind('.');
    /* a leading dot makes a hidden name, not an extension */
    if (dot == std::string::npos || dot <= start) return std::string::npos;
    return dot;
}

/* binary PPM (P6): a text header, then the RGB bytes */
std::vector<unsigned char> ppm_of(unsigned char const *xrgb, Frame_format format)
{
    std::string const header =
        "P6\n" + std::to_string(format.width) + " " + std::to_string(format.height) + "\n255\n";
    unsigned long const pixels = (unsigned long)format.width * format.height;
    std::vector<unsigned char> out(header.begin(), header.end());
    // Three bytes for each pixel follow the header: 640 by 480 gives 15 header bytes and 921600 of
    // pixels, 921615 in all.
    out.resize(header.size() + pixels * 3);
    unsigned char *rgb = out.data() + header.size();
    for (unsigned long i = 0; i < pixels; i++, rgb += 3, xrgb += 4) {
        // The frame stores a pixel as blue, green, red and an unused byte, so 0x00112233 lies in
        // memory as 33 22 11 00 and is written as 11 22 33.
        rgb[0] = xrgb[2];
        rgb[1] = xrgb[1];
        rgb[2] = xrgb[0];
    }
    return out;
}

} /* namespace */

std::optional<Image_format> Host::format_named(std::string const &name)
{
    for (Format_name const &f : format_names)
        if (lower(name) == f.name) return f.format;
    return std::nullopt;
}

std::string Host::extension_of_name(std::string const &file)
{
    std::string::size_type const dot = extension_at(file);
    return dot == std::string::npos ? std::string() : lower(file.substr(dot));
}

std::optional<Image_format> Host::format_of_name(std::string const &file)
{
    std::string const extension = extension_of_name(file);
    if (extension.empty()) return Image_format::PNG;
    // Drops the dot before the lookup. A name such as "shot." has the extension ".", which leaves
    // an empty string that matches no format.
    return format_named(extension.substr(1));
}

char const *Host::extension_of(Image_format format)
{
    // Without a default case, compilers can warn when a new format is not handled; JPEG leaves the
    // switch for the return at the end.
    switch (format) {
    case Image_format::PNG:
        return ".png";
    case Image_format::PPM:
        return ".ppm";
    case Image_format::JPEG:
        break;
    }
    return ".jpg";
}

std::vector<unsigned char> Host::image_of(unsigned char *xrgb, Frame_format format,
                                          Image_format image_format, Image_settings const &settings)
{
    switch (image_format) {
    case Image_format::PNG:
        return png_of(xrgb, format, settings.png_level);
    case Image_format::PPM:
        return ppm_of(xrgb, format);
    case Image_format::JPEG:
        break;
    }
    return jpeg_of(xrgb, format, settings.jpeg_quality);
}

std::string Host::numbered_name(std::string const &file, unsigned long n, Image_format format)
{
    std::string::size_type const dot = extension_at(file);
    // With dot at npos this takes the whole name.
    std::string name                 = file.substr(0, dot);
    name.append(1, '-').append(std::to_string(n));
    // An existing extension is kept as written, whatever the format: "a.b/shot.PNG" with 3 becomes
    // "a.b/shot-3.PNG". The format matters only for a name without one.
    if (dot == std::string::npos)
        name.append(extension_of(format));
    else
        name.append(file, dot);
    return name;
}
