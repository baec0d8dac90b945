// SPDX-License-Identifier: Apache-2.0
/* The wayland source module: wayland[:NAME[,OUTPUT[,cursor]]]. */
#include "capture/modules/source_module.h"
#include "capture/wayland/wayland_source.h"

using namespace Capture::Service;

// Makes a Wayland_source from the argument when the kind is "wayland", ignoring the settings, and
// throws Source_error otherwise; the object comes from new and is returned as a raw pointer.
Source *tarnic_capture_source_module(std::string const &kind, std::string const &argument,
                                     Source_settings const &)
{
    if (kind == "wayland") return new Wayland_source(argument);
    throw Source_error("the wayland source module has no source of kind '" + kind + "'");
}
