// SPDX-License-Identifier: Apache-2.0
/*
 * Text from outside (labels, names, paths, configuration, a peer's words) as
 * a line shows it: nothing in it can break the line or reach the terminal as
 * a command.
 *
 * Line feed, carriage return and tab become \n, \r and \t; the other C0
 * controls and DEL become \xNN. Valid UTF-8 is kept, except the C1 controls
 * U+0080..U+009F (U+009B is an 8-bit CSI), which become \u00NN. A byte that
 * is not part of valid UTF-8 (a stray 0x80..0xFF, an overlong form, a
 * surrogate, a truncated sequence) becomes \xNN: a terminal that reads the
 * line as Latin-1 would take a raw 0x9b for a CSI. Backslashes are kept, so
 * the form is for reading, not for decoding back.
 */
#pragma once

#include "platform/exception.h"

#include <string>
#include <string_view>

namespace Tarnic {

TARNIC_EXPORT std::string escaped(std::string_view text);

} /* namespace Tarnic */
