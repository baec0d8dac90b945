// SPDX-License-Identifier: Apache-2.0
/* The wayland source module: "wayland" and "wayland:NAME[,OUTPUT[,cursor]]". */
#include "capture/modules/source_module.h"
#include "capture/wayland/wayland_source.h"

using namespace Capture::Service;

Source *tarnic_capture_source_module(std::string const &name, Source_settings const &)
{
    if (name == "wayland") return new Wayland_source("");
    if (name.rfind("wayland:", 0) == 0) return new Wayland_source(name.substr(8));
    throw Source_error("the wayland source module has no source '" + name + "'");
}
