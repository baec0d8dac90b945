// SPDX-License-Identifier: Apache-2.0
/*
 * What the portal and pipewire suites share: a tarnic-capture process of
 * one source in the desktop's environment (support/portal_desktop.h), and
 * a host on it.
 */
#pragma once

#include "capture/client_fixture.h"

#include "support/headless_sway.h"
#include "support/portal_desktop.h"

namespace Test {

struct Served
{
    Service_process process;
    Capture::Service::Socket_connector connector{process.socket_path()};
    Host::Host_env host{connector, roomy};

    /* `options` after the source's */
    Served(std::string const &source, std::vector<std::string> const &env,
           std::vector<std::string> options = {})
        : process(with_source(source, std::move(options)), env)
    {}

    static std::vector<std::string> with_source(std::string const &source,
                                                std::vector<std::string> options)
    {
        options.insert(options.begin(), {"--source", source});
        return options;
    }

    std::string log() const { return process.log(); }

    bool log_shows(std::string const &text) { return process.log_shows(text); }
};

} /* namespace Test */
