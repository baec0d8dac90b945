// SPDX-License-Identifier: Apache-2.0
/*
 * The picture formats a snapshot writes, and how a file's name chooses one.
 *
 * A name ending in .png, .ppm, .jpg or .jpeg (in any case) names its format;
 * a name without an extension, or "-" (stdout), is a PNG; any other
 * extension names no format (format_of_name() answers nothing, and the
 * caller refuses it or takes the format given by name). image_of() encodes
 * a 32-bit little-endian XRGB frame as 8-bit RGB in the format, throwing a
 * std::runtime_error with a one-line reason when it cannot. Pure functions,
 * but for the frame that a PNG takes for its working memory.
 */
#pragma once

#include "host/image/png.h"

#include <optional>
#include <string>
#include <vector>

namespace Host {

enum class Image_format { PNG, PPM, JPEG };

/* the formats by name, for messages: "png, ppm, jpeg" */
extern char const *const image_format_names;

/* "png", "ppm", "jpeg" or "jpg" (any case) */
std::optional<Image_format> format_named(std::string const &name);

std::optional<Image_format> format_of_name(std::string const &file);

/* the extension of the name's last component, in lower case with its dot (".jpg"), or "" */
std::string extension_of_name(std::string const &file);

/* how a format is written as an extension: ".png", ".ppm", ".jpg" */
char const *extension_of(Image_format format);

struct Image_settings
{
    std::optional<unsigned> png_level{}; /* none: fast */
    unsigned jpeg_quality;
};

/* the bytes of the file; a PNG takes `xrgb` for its working memory (see png_of()) */
std::vector<unsigned char> image_of(unsigned char *xrgb, Frame_format format,
                                    Image_format image_format, Image_settings const &settings);

/*
 * The name of frame `n` of several: "-N" before the extension of `file`
 * ("shot.jpg", 2: "shot-2.jpg"), or "-N" and the format's extension after
 * a name without one ("shot", 2: "shot-2.png").
 */
std::string numbered_name(std::string const &file, unsigned long n, Image_format format);

} /* namespace Host */
