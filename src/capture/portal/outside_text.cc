// SPDX-License-Identifier: Apache-2.0
#include "capture/portal/outside_text.h"

#include "platform/escape.h"

namespace Capture::Service {

// Cuts before it escapes, so the limit counts raw input bytes and the result can be longer.
std::string outside_text(std::string_view text)
{
    if (text.size() <= MAX_OUTSIDE_TEXT) return Tarnic::escaped(text);
    return Tarnic::escaped(text.substr(0, MAX_OUTSIDE_TEXT)) + "...";
}

} /* namespace Capture::Service */
