// SPDX-License-Identifier: Apache-2.0
/* The portal source module: "portal[:[output=NAME][,window][,cursor]]" and "pipewire:NODE". */
#include "capture/modules/source_module.h"
#include "capture/portal/pipewire_source.h"
#include "capture/portal/portal_source.h"

using namespace Capture::Service;

Source *tarnic_capture_source_module(std::string const &name, Source_settings const &)
{
    if (name == "portal") return new Portal_source("");
    if (name.rfind("portal:", 0) == 0) return new Portal_source(name.substr(7));
    if (name.rfind("pipewire:", 0) == 0) return new Pipewire_source(name.substr(9));
    throw Source_error("the portal source module has no source '" + name + "'");
}
