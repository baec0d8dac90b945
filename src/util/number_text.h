// SPDX-License-Identifier: Apache-2.0
/*
 * Numbers as command lines, session arguments and addresses write them.
 *
 * Pure functions without state; each answers std::nullopt for any text that
 * is not exactly well-formed or whose value does not fit 64 bits.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace Tarnic {

/* "0", "nK", "nM", "nG" or a plain decimal number of bytes */
std::optional<uint64_t> parse_byte_count(std::string_view text);

/* a decimal number without sign */
std::optional<uint64_t> parse_decimal(std::string_view text);

} /* namespace Tarnic */
