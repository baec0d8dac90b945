// SPDX-License-Identifier: Apache-2.0
/* The portal source module: portal[:[output=NAME][,window][,cursor]] and pipewire:NODE. */
#include "capture/modules/source_module.h"
#include "capture/portal/pipewire_source.h"
#include "capture/portal/portal_source.h"

using namespace Capture::Service;

// Picks the source class by kind and passes the argument on unparsed; the settings go unused. The
// caller owns the returned pointer, which module_source() wraps at once, and any other kind throws
// Source_error.
Source *tarnic_capture_source_module(std::string const &kind, std::string const &argument,
                                     Source_settings const &)
{
    if (kind == "portal") return new Portal_source(argument);
    if (kind == "pipewire") return new Pipewire_source(argument);
    throw Source_error("the portal source module has no source of kind '" + kind + "'");
}
