// SPDX-License-Identifier: Apache-2.0
/*
 * Text from outside (labels, names, paths, configuration) as the host shows
 * it in a line: control characters escaped, so that a value can neither
 * break the one-line rule nor write to the terminal. Line feed, carriage
 * return and tab become \n, \r and \t, every other byte below 0x20 and 0x7f
 * becomes \xNN; everything else is kept as it is.
 */
#pragma once

#include <string>
#include <string_view>

namespace Host {

std::string escaped(std::string_view text);

} /* namespace Host */
