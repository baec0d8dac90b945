// SPDX-License-Identifier: Apache-2.0
/*
 * A view: how a session's fixed-size buffer is filled from a screen.
 *
 * "crop:X,Y" is the buffer-sized window whose top-left corner lies at (X, Y)
 * of the screen, black where it leaves the screen; "crop:0,0" is the default.
 * "fit" is the whole screen scaled down to fit the buffer, aspect ratio kept,
 * centred between black bars; a screen smaller than the buffer is centred,
 * never scaled up. "region:X,Y,WxH" (or "X,Y WxH", the geometry that grim
 * and slurp write) is the W x H rectangle at (X, Y) shown like a screen
 * under fit; what of it lies outside the screen is black.
 *
 * Pure values; parse_view answers std::nullopt for anything else.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/* the shared core exports what it declares */
#pragma GCC visibility push(default)
namespace Capture::Service {

struct View_spec
{
    enum class Kind { CROP, FIT, REGION };

    /* the largest crop coordinate: screens larger than X11's are not served */
    static constexpr int32_t MAX_CROP = 32767;

    Kind kind = Kind::CROP;
    int32_t x = 0, y = 0; /* crop and region: the corner on the screen */
    int32_t w = 0, h = 0; /* region only: its size, at least 1 x 1 */

    bool operator==(View_spec const &) const = default;
};

/*
 * "crop:X,Y" with 0 <= X, Y <= MAX_CROP in plain decimal, "fit", or a
 * region: "region:X,Y,WxH" or "X,Y WxH", X and Y above -2^31 and W and H
 * positive, all below 2^31
 */
std::optional<View_spec> parse_view(std::string_view text);

/* the text parse_view reads back: "fit", "crop:X,Y" or "region:X,Y,WxH" */
std::string view_text(View_spec const &view);

/* whether `view` shows nothing of a w x h screen: a region wholly outside it */
bool view_misses(View_spec const &view, int w, int h);

/* what a usage message lists */
inline constexpr char view_kinds[] = "crop:X,Y, fit, region:X,Y,WxH or \"X,Y WxH\"";

} /* namespace Capture::Service */

#pragma GCC visibility pop
