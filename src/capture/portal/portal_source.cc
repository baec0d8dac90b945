// SPDX-License-Identifier: Apache-2.0
#include "capture/portal/portal_source.h"

#include "capture/confinement/sandbox.h"
#include "capture/portal/restore_token.h"

namespace Capture::Service {

namespace {

// Turns a portal spec into a running cast: the constructor parses it into a hint and the window
// and cursor wishes, _start_cast opens the portal session and a stream on its node, and _describe
// reports the result. The hint is not sent to the portal as a choice; it selects the restore
// token's file and names the output. sandbox_needs and _start_cast must derive that file from the
// same _hint.
char const *const prefix = "portal source: ";

enum : size_t { MAX_HINT = 64 };

// An empty hint passes and means none was given. A leading dot is refused and '/' is not among the
// characters, so a hint stays one plain name.
bool hint_shaped(std::string const &hint)
{
    if (hint.size() > MAX_HINT) return false;
    for (char c : hint)
        if (!(c == '-' || c == '_' || c == '.' || (c >= '0' && c <= '9') ||
              (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    return hint.empty() || hint[0] != '.';
}

} /* anonymous namespace */

/* "[NAME][,output=NAME][,window][,cursor]" or "output=NAME[,cursor]": NAME keeps the choice */
Portal_source::Portal_source(std::string const &spec)
{
    size_t comma     = spec.find(',');
    std::string hint = spec.substr(0, comma);
    if (hint.rfind("output=", 0) == 0) hint = hint.substr(7);
    while (comma != std::string::npos) {
        size_t const next        = spec.find(',', comma + 1);
        // For "DP-1,cursor" comma is 4 and next is npos; substr cuts the oversized length at the
        // end, giving "cursor", and the loop stops.
        std::string const option = spec.substr(comma + 1, next - comma - 1);
        comma                    = next;
        if (option == "cursor")
            _cursor = true;
        else if (option == "window")
            _window = true;
        else if (option.rfind("output=", 0) == 0)
            hint = option.substr(7);
        else
            throw Source_error(std::string(prefix) + "unknown option '" + option +
                               "' (portal[:[output=NAME|window][,cursor]])");
    }
    if (!hint_shaped(hint))
        throw Source_error(std::string(prefix) +
                           "an output hint is at most 64 letters, digits, '-', '_' and '.'");
    /* a window's choice is kept apart from the monitors' */
    if (hint == "window") _window = true;
    // ",window" gets the hint "window", while "DP-1,window" keeps "DP-1".
    _hint = hint.empty() && _window ? "window" : hint;
}

std::unique_ptr<Cast> Portal_source::_start_cast(Ram_budget *budget)
{
    auto cast    = std::make_unique<Cast>();
    cast->portal = std::make_unique<Portal_session>(
        Portal_request{_window, _cursor, restore_token_path(_hint), prefix});
    // The stream takes the descriptor over, but the session stays in the Cast, because destroying
    // it closes the portal's session.
    cast->stream = std::make_unique<Pipewire_stream>(
        cast->portal->take_remote(), std::to_string(cast->portal->node()), prefix, budget);
    return cast;
}

void Portal_source::sandbox_needs(Sandbox::Rules &rules) const
{
    std::string const path = restore_token_path(_hint);
    if (make_token_directory(path)) rules.write.push_back(path.substr(0, path.rfind('/')));
}

std::string Portal_source::description() const
{
    return std::string(_window ? "the desktop portal's cast of a window"
                               : "the desktop portal's screen cast") +
           (_hint.empty() || _hint == "window" ? "" : " '" + _hint + "'") +
           (_cursor ? ", with the cursor" : "");
}

void Portal_source::_describe(Cast const &cast, Output_description &output) const
{
    if (!_hint.empty()) output.name = _hint;
    output.place.x = cast.portal->position().x;
    output.place.y = cast.portal->position().y;
    output.more    = "stream=" + std::to_string(cast.portal->node());
}

} /* namespace Capture::Service */
