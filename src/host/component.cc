/*
 * The component that tarnic-vfs runs as.
 */
#include "host/component.h"

#include <sys/socket.h>
#include <sys/un.h>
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
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    int const fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int const result =
        connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 ? 0 : errno;
    close(fd);
    return result;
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
