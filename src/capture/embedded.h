// SPDX-License-Identifier: Apache-2.0
/*
 * The capture service on a thread of the calling process.
 *
 * The service code is the same as that of the tarnic-capture process; it is
 * reached through a connector socket pair instead of a listening socket.
 * connect() makes a fresh socket pair for each session and hands the
 * service its end with a CONNECT packet, so every session still has a
 * channel of its own.
 *
 * Construction starts the command line's source (throws Source_error;
 * Policy_error for a policy file that does not load) and the thread, which confines itself
 * (capture/confinement/sandbox.h, unless config.sandbox is false) before it serves: the
 * thread and the session threads it starts, not the rest of the process.
 * Construction returns once it is confined, and throws Sandbox::
 * Sandbox_error when it cannot be. Destruction ends all sessions and joins
 * the thread. connect() may be called from any thread.
 */
#pragma once

#include "capture/service/serving/server.h"
#include "capture/service/wire/connector.h"

#include <memory>
#include <thread>

namespace Capture::Service {

struct Service_config
{
    std::string source = "pattern"; /* with `view`, the one rule when there is no policy file */
    View_spec view{};
    std::string policy_file{};
    Source_settings source_settings{};
    Admission_limits limits{};
    uint64_t max_ram = Ram_budget::DEFAULT_LIMIT; /* sessions and sources together */
    /* the service's thread and its sessions confined (capture/confinement/sandbox.h) */
    bool sandbox = true;
};

class Embedded_service : public Connector
{
private:
    Ram_budget _ram_budget;
    Policy _policy;
    Server _server;
    Tarnic::Unique_fd _ours{}, _servers{}; /* the connector socket pair */
    std::thread _thread{};

    void _start(bool sandbox);

public:
    explicit Embedded_service(Service_config const &config = Service_config());
    ~Embedded_service() override;

    Embedded_service(Embedded_service const &)            = delete;
    Embedded_service &operator=(Embedded_service const &) = delete;

    Tarnic::Unique_fd connect() override;

    /* the server behind it, for the service fuzzer's check that every session gave all back */
    Server &server() { return _server; }
};

} /* namespace Capture::Service */
