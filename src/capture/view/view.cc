// SPDX-License-Identifier: Apache-2.0
#include "capture/view/view.h"

#include "util/number_text.h"

namespace Capture::Service {

namespace {

/* a decimal below 2^31, with a leading '-' where `sign` allows it */
std::optional<int32_t> parse_int32(std::string_view text, bool sign)
{
    bool const negative = sign && !text.empty() && text[0] == '-';
    if (negative) text.remove_prefix(1);
    std::optional<uint64_t> const n = Tarnic::parse_decimal(text);
    // The limit is tested before the cast, and it makes the negation safe from overflow;
    // -2147483648 is refused as a result.
    if (!n || *n > INT32_MAX) return std::nullopt;
    return negative ? -(int32_t)*n : (int32_t)*n;
}

/* "X,Y" then `between` then "WxH", nothing after */
std::optional<View_spec> parse_region(std::string_view text, char between)
{
    auto const comma = text.find(',');
    // The search starts past the comma, as `between` may itself be a comma. In "10,-20,300x200"
    // the separators are found at 2, 6 and 10, giving x = 10, y = -20, w = 300, h = 200.
    auto const gap   = text.find(between, comma == std::string_view::npos ? 0 : comma + 1);
    auto const times = text.find('x', gap == std::string_view::npos ? 0 : gap + 1);
    if (comma == std::string_view::npos || gap == std::string_view::npos ||
        times == std::string_view::npos)
        return std::nullopt;
    auto const x = parse_int32(text.substr(0, comma), true);
    auto const y = parse_int32(text.substr(comma + 1, gap - comma - 1), true);
    auto const w = parse_int32(text.substr(gap + 1, times - gap - 1), false);
    auto const h = parse_int32(text.substr(times + 1), false);
    if (!x || !y || !w || !h || *w < 1 || *h < 1) return std::nullopt;
    return View_spec{View_spec::Kind::REGION, *x, *y, *w, *h};
}

} /* anonymous namespace */

std::optional<View_spec> parse_view(std::string_view text)
{
    if (text == "fit") return View_spec{View_spec::Kind::FIT};

    std::string_view const region = "region:";
    if (text.substr(0, region.size()) == region)
        return parse_region(text.substr(region.size()), ',');
    // Text with a space is decided here, so it never reaches the crop form below.
    if (text.find(' ') != std::string_view::npos) return parse_region(text, ' ');

    std::string_view const prefix = "crop:";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(prefix.size());

    auto const comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto const x = Tarnic::parse_decimal(text.substr(0, comma));
    auto const y = Tarnic::parse_decimal(text.substr(comma + 1));
    // Compared while still 64 bits wide, so a huge number cannot wrap into range in the casts
    // below.
    if (!x || !y || *x > View_spec::MAX_CROP || *y > View_spec::MAX_CROP) return std::nullopt;
    return View_spec{View_spec::Kind::CROP, (int32_t)*x, (int32_t)*y};
}

// Writes a form that parse_view reads; a region given as "10,20 300x200" comes out as
// "region:10,20,300x200".
std::string view_text(View_spec const &view)
{
    auto const corner = std::to_string(view.x) + "," + std::to_string(view.y);
    switch (view.kind) {
    case View_spec::Kind::FIT:
        return "fit";
    case View_spec::Kind::REGION:
        return "region:" + corner + "," + std::to_string(view.w) + "x" + std::to_string(view.h);
    case View_spec::Kind::CROP:
        break;
    }
    return "crop:" + corner;
}

bool view_misses(View_spec const &view, int w, int h)
{
    if (view.kind != View_spec::Kind::REGION) return false;
    // The far edges are summed in 64 bits because x + w can pass INT32_MAX. With x = -100, a width
    // of 100 ends at 0 and misses, while 101 still shows one column.
    return view.x >= w || view.y >= h || (int64_t)view.x + view.w <= 0 ||
           (int64_t)view.y + view.h <= 0;
}

} /* namespace Capture::Service */
