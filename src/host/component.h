/*
 * The component that tarnic-vfs runs as: the capture service it talks to,
 * its environment (Host_env) with its budget, and its allocator.
 *
 * Without --capture-socket the capture service runs embedded, on a thread
 * of this process, with the --source picture; with it, sessions go to the
 * tarnic-capture process listening at that socket. The RAM budget (--ram)
 * bounds what the component donates to its sessions (Host_env), and its
 * own heap, from which the VFS objects and handles come, gets a limit of
 * the same size. Construction throws Capture::Service::Source_error when
 * the embedded service cannot start.
 */
#pragma once

#include "capture/embedded.h"
#include "host/host_env.h"
#include "host/options.h"

#include "platform/allocator.h"

#include <memory>
#include <string>

namespace Host {

class Component
{
private:
    std::string const _socket_path; /* empty: embedded service */
    std::unique_ptr<Capture::Service::Connector> _service;
    Host_env _env;
    Tarnic::Heap _heap;

public:
    /* capabilities the component may donate; sessions need 3, upgrades a few more */
    enum : unsigned { CAP_BUDGET = 256 };

    explicit Component(Options const &options);

    Component(Component const &)            = delete;
    Component &operator=(Component const &) = delete;

    Tarnic::Env &env() { return _env; }
    Tarnic::Allocator &alloc() { return _heap; }

    /* why a session for `label` was denied: an unreachable service, or its refusal */
    std::string why_denied(std::string const &label, std::string const &service_said);

    /* "the embedded capture service" or "the capture service at PATH" */
    std::string service_text() const;
};

} /* namespace Host */
