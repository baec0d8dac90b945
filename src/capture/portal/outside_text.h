// SPDX-License-Identifier: Apache-2.0
/*
 * Text that the portal or PipeWire sends (error names, reasons) as a line
 * may show it: escaped (platform/escape.h) and cut after MAX_OUTSIDE_TEXT
 * bytes. Pure.
 */
#pragma once

#include <string>
#include <string_view>

namespace Capture::Service {

enum : unsigned { MAX_OUTSIDE_TEXT = 200 };

std::string outside_text(std::string_view text);

} /* namespace Capture::Service */
