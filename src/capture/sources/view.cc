// SPDX-License-Identifier: Apache-2.0
#include "capture/sources/view.h"

#include "capture/service/args.h"

namespace Capture::Service {

// View texts are turned into values and back, so that what one function writes the other reads.
// Anything but the exact forms yields no value rather than a default.
std::optional<View_spec> parse_view(std::string_view text)
{
    if (text == "fit") return View_spec{View_spec::Kind::FIT, 0, 0};

    std::string_view const prefix = "crop:";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(prefix.size());

    auto const comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto const x = parse_decimal(text.substr(0, comma));
    auto const y = parse_decimal(text.substr(comma + 1));
    // The range is checked before the casts, so both numbers fit int32_t: "crop:12,40" gives x =
    // 12, y = 40.
    if (!x || !y || *x > View_spec::MAX_CROP || *y > View_spec::MAX_CROP) return std::nullopt;
    return View_spec{View_spec::Kind::CROP, (int32_t)*x, (int32_t)*y};
}

std::string view_text(View_spec const &view)
{
    if (view.kind == View_spec::Kind::FIT) return "fit";
    return "crop:" + std::to_string(view.x) + "," + std::to_string(view.y);
}

} /* namespace Capture::Service */
