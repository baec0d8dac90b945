// SPDX-License-Identifier: Apache-2.0
/* The vnc source module: "vnc:HOST[:DISPLAY]" and "vnc:HOST::PORT". */
#include "capture/modules/source_module.h"
#include "capture/vnc/vnc_source.h"

using namespace Capture::Service;

Source *tarnic_capture_source_module(std::string const &name, Source_settings const &settings)
{
    if (name.rfind("vnc:", 0) == 0)
        return new Vnc_source(name.substr(4), settings.vnc_password_file);
    throw Source_error("the vnc source module has no source '" + name + "'");
}
