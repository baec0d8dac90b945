/*
 * The component that tarnic-vfs runs as.
 */
#include "host/component.h"

#include "capture/connector.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace Host;

namespace {

std::unique_ptr<Capture::Service::Connector> service_of(Options const &options)
{
    if (!options.capture_socket.empty())
        return std::make_unique<Capture::Service::Socket_connector>(options.capture_socket);

    Capture::Service::Service_config config;
    if (!options.source.empty()) config.source = options.source;
    return std::make_unique<Capture::Service::Embedded_service>(config);
}

/* 0 when something listens at `path`, else the errno of the failed connect */
int probe(std::string const &path)
{
    int const fd = Capture::Service::connect_to(path);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

} /* namespace */

Component::Component(Options const &options)
    : _socket_path(options.capture_socket),
      _service(service_of(options)),
      _env(*_service, Host_env::Budget{options.ram ? options.ram : default_ram, CAP_BUDGET}),
      _heap(options.ram ? options.ram : default_ram)
{}

std::string Component::service_text() const
{
    return _socket_path.empty() ? std::string("the embedded capture service")
                                : "the capture service at " + _socket_path;
}

std::string Component::why_denied(std::string const &label, std::string const &service_said)
{
    if (!_socket_path.empty()) {
        int const error = probe(_socket_path);
        if (error) return "cannot reach " + service_text() + ": " + std::strerror(error);
    }
    return service_text() + " refused the session for the label \"" + label + "\"" +
           (service_said.empty() ? std::string() : " (" + service_said + ")");
}
