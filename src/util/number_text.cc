// SPDX-License-Identifier: Apache-2.0
#include "util/number_text.h"

namespace Tarnic {

std::optional<uint64_t> parse_decimal(std::string_view text)
{
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t const digit = (uint64_t)(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<uint64_t> parse_byte_count(std::string_view text)
{
    if (text.empty()) return std::nullopt;

    unsigned shift = 0;
    switch (text.back()) {
    case 'K':
        shift = 10;
        break;
    case 'M':
        shift = 20;
        break;
    case 'G':
        shift = 30;
        break;
    default:
        break;
    }
    if (shift) text.remove_suffix(1);

    std::optional<uint64_t> const n = parse_decimal(text);
    if (!n) return std::nullopt;
    if (shift && *n > (UINT64_MAX >> shift)) return std::nullopt;
    return *n << shift;
}

} /* namespace Tarnic */
