// SPDX-License-Identifier: Apache-2.0
/*
 * The one place that knows every source: the service core knows sources only
 * through Source, so that it builds without X, Wayland or VNC libraries.
 */
#include "capture/card/pattern_source.h"
#include "capture/image/image_source.h"
#include "capture/portal/pipewire_source.h"
#include "capture/portal/portal_source.h"
#include "capture/sources/source.h"
#include "capture/vnc/vnc_source.h"
#include "capture/wayland/wayland_source.h"
#include "capture/x11/x11_source.h"

namespace Capture::Service {

// Maps a source name to a newly made Source owned by the caller, trying fixed names and prefixes
// in turn. The text after a prefix goes to the source's constructor as it stands; only image has
// its empty argument refused here. A name that fits no branch throws Source_error.
std::unique_ptr<Source> create_source(std::string const &name, Source_settings const &settings)
{
    if (name == "pattern") return std::make_unique<Pattern_source>();

    if (name == "x11") return std::make_unique<X11_source>("");
    // With position 0, rfind can match only at the start, so this is a prefix test; "x11::1" hands
    // on ":1".
    if (name.rfind("x11:", 0) == 0) return std::make_unique<X11_source>(name.substr(4));

    if (name.rfind("image:", 0) == 0) {
        std::string const file = name.substr(6);
        if (file.empty()) throw Source_error("image source: no file given (image:FILE.png)");
        return std::make_unique<Image_source>(file);
    }

    if (name == "wayland") return std::make_unique<Wayland_source>("");
    if (name.rfind("wayland:", 0) == 0) return std::make_unique<Wayland_source>(name.substr(8));

    if (name.rfind("vnc:", 0) == 0)
        return std::make_unique<Vnc_source>(name.substr(4), settings.vnc_password_file);

    if (name == "portal") return std::make_unique<Portal_source>("");
    if (name.rfind("portal:", 0) == 0) return std::make_unique<Portal_source>(name.substr(7));
    if (name.rfind("pipewire:", 0) == 0) return std::make_unique<Pipewire_source>(name.substr(9));

    // A bare "image", "vnc" or "pipewire" ends here too, since those kinds are matched only with
    // their colon.
    throw Source_error("unknown source '" + name + "' (" + source_kinds + ")");
}

} /* namespace Capture::Service */
