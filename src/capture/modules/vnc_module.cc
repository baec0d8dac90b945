// SPDX-License-Identifier: Apache-2.0
/* The vnc source module: vnc:ADDRESS (capture/vnc/vnc_address.h). */
#include "capture/modules/source_module.h"
#include "capture/vnc/vnc_child.h"
#include "capture/vnc/vnc_source.h"

using namespace Capture::Service;

Source *tarnic_capture_source_module(std::string const &kind, std::string const &address,
                                     Source_settings const &settings)
{
    if (kind == "vnc") return new Vnc_source(address, settings.vnc_password_file);
    throw Source_error("the vnc source module has no source of kind '" + kind + "'");
}

/* a session's reader process, which the broker starts (capture/source_registry.h) */
extern "C" __attribute__((visibility("default"))) int
tarnic_capture_source_reader(int control, int server, bool sandboxed)
{
    return vnc_child_main(control, server, sandboxed);
}
