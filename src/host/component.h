// SPDX-License-Identifier: Apache-2.0
/*
 * The component that tarnic-vfs runs as: the capture service it talks to,
 * its environment (Host_env) with its budget, and its allocator.
 *
 * The options name the capture service (choose_service() has settled
 * it): embedded, on a thread of this process, with the --source picture,
 * or the tarnic-capture process listening at a socket. The RAM budget (--ram)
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

namespace Host {

class Component
{
private:
    std::unique_ptr<Capture::Service::Connector> _service;
    Host_env _env;
    Tarnic::Heap _heap;

public:
    /* capabilities the component may donate; sessions need 3, upgrades a few more */
    enum : unsigned { CAP_BUDGET = 256 };

    /* `errors` is told what the service answered to each call it refused */
    Component(Options const &options, Tarnic::Channel_error_sink &errors);

    Component(Component const &)            = delete;
    Component &operator=(Component const &) = delete;

    Host_env &env() { return _env; }
    Tarnic::Allocator &alloc() { return _heap; }
};

} /* namespace Host */
