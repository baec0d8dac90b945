// SPDX-License-Identifier: Apache-2.0
/*
 * A view: how a session's fixed-size buffer is filled from a screen.
 *
 * "crop:X,Y" is the buffer-sized window whose top-left corner lies at (X, Y)
 * of the screen, black where it leaves the screen; "crop:0,0" is the default.
 * "fit" is the whole screen scaled down to fit the buffer, aspect ratio kept,
 * centred between black bars; a screen smaller than the buffer is centred,
 * never scaled up.
 *
 * Pure values; parse_view answers std::nullopt for anything else.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Capture::Service {

struct View_spec
{
    enum class Kind { CROP, FIT };

    /* the largest crop coordinate: screens larger than X11's are not served */
    static constexpr int32_t MAX_CROP = 32767;

    Kind kind = Kind::CROP;
    int32_t x = 0, y = 0; /* crop only: the window's corner on the screen */

    bool operator==(View_spec const &) const = default;
};

/* "crop:X,Y" with 0 <= X, Y <= MAX_CROP in plain decimal, or "fit" */
std::optional<View_spec> parse_view(std::string_view text);

/* the text parse_view reads back: "fit" or "crop:X,Y" */
std::string view_text(View_spec const &view);

/* what a usage message lists */
inline constexpr char view_kinds[] = "crop:X,Y or fit";

} /* namespace Capture::Service */
