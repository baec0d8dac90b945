// SPDX-License-Identifier: Apache-2.0
/*
 * The component that tarnic-vfs runs as.
 */
#include "host/component.h"

#include "capture/service/wire/connector.h"

using namespace Host;

namespace {

// Chooses the capture service from the options and builds the component around it. service_of()
// returns either a socket connector or an embedded service behind the same interface, and the
// constructor hands that service to the environment.
std::unique_ptr<Capture::Service::Connector> service_of(Options const &options)
{
    if (options.service == Service_choice::SOCKET)
        return std::make_unique<Capture::Service::Socket_connector>(options.capture_socket);

    Capture::Service::Service_config config;
    // An empty source or view leaves the default that Service_config came with.
    if (!options.source.empty()) config.source = options.source;
    if (!options.view.empty()) config.view = *Capture::Service::parse_view(options.view);
    config.policy_file                       = options.policy_file;
    config.source_settings.vnc_password_file = options.vnc_password_file;
    return std::make_unique<Capture::Service::Embedded_service>(config);
}

} /* namespace */

// The environment refers to *_service, so _service must stay declared before _env: it is then
// built first and destroyed last.
Component::Component(Options const &options, Tarnic::Channel_error_sink &errors)
    : _service(service_of(options)),
      _env(*_service, Host_env::Budget{options.ram ? options.ram : default_ram, CAP_BUDGET},
           Tarnic::Channel::DEFAULT_TIMEOUT_MS, &errors),
      _heap(options.ram ? options.ram : default_ram)
{}
