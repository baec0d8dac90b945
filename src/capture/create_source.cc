// SPDX-License-Identifier: Apache-2.0
/*
 * The one place that knows every source: the service core knows sources only
 * through Source, so that it builds without X, Wayland or VNC libraries. The
 * test card, images and X displays are built in; the others are modules
 * (capture/modules/source_module.h), which parse their own names.
 */
#include "capture/card/pattern_source.h"
#include "capture/image/image_source.h"
#include "capture/modules/source_module.h"
#include "capture/view/source.h"
#include "capture/x11/x11_source.h"

#include <string_view>

namespace Capture::Service {

namespace {

/* the module that serves a name: one of the names, or a name that starts with a prefix (':') */
char const *module_of(std::string const &name)
{
    struct Served
    {
        std::string_view name;
        char const *module;
    };
    static Served const served[] = {{"wayland", "wayland"}, {"wayland:", "wayland"},
                                    {"vnc:", "vnc"},        {"portal", "portal"},
                                    {"portal:", "portal"},  {"pipewire:", "portal"}};
    for (Served const &s : served) {
        bool const prefix = s.name.back() == ':';
        if (prefix ? name.rfind(s.name, 0) == 0 : name == s.name) return s.module;
    }
    return nullptr;
}

} /* namespace */

std::unique_ptr<Source> create_source(std::string const &name, Source_settings const &settings)
{
    if (name == "pattern") return std::make_unique<Pattern_source>();

    if (name == "x11") return std::make_unique<X11_source>("");
    if (name.rfind("x11:", 0) == 0) return std::make_unique<X11_source>(name.substr(4));

    if (name.rfind("image:", 0) == 0) {
        std::string const file = name.substr(6);
        if (file.empty()) throw Source_error("image source: no file given (image:FILE.png)");
        return std::make_unique<Image_source>(file, settings.budget);
    }

    if (char const *const module = module_of(name)) return module_source(module, name, settings);

    throw Source_error("unknown source '" + name + "' (" + source_kinds + ")");
}

std::vector<std::string> output_lines(std::string const &name, Source_settings const &settings)
{
    std::vector<std::string> lines;
    for (Output_description const &o : create_source(name, settings)->outputs())
        lines.push_back(output_line(o));
    return lines;
}

} /* namespace Capture::Service */
