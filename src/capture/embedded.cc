// SPDX-License-Identifier: Apache-2.0
#include "capture/embedded.h"
#include "capture/source_registry.h"

#include "capture/vocabulary/protocol.h"

#include "platform/log.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <future>
#include <stdexcept>
#include <sys/socket.h>

namespace Capture::Service {

namespace {

// Runs the capture server on a thread of the host process and hands out connections to it over a
// socket pair. The constructor builds the budget, the policy and the server, each needed by the
// next, then waits until the thread has entered its sandbox or failed to. After that, connect()
// makes a fresh pair per call, passes one end to the server and returns the other. The destructor
// stops the server before it joins the thread.
Policy policy_of(Service_config const &config, Ram_budget &budget)
{
    start_readers(config.source, !config.policy_file.empty());
    Source_settings settings = config.source_settings;
    // Points at the caller's budget, which must outlive whatever keeps these settings.
    settings.budget          = &budget;
    if (config.policy_file.empty())
        return Policy(config.source, config.view, settings, create_source);
    return Policy(config.policy_file, settings, create_source);
}

} /* anonymous namespace */

Embedded_service::Embedded_service(Service_config const &config)
    : _ram_budget(config.max_ram),
      _policy(policy_of(config, _ram_budget)),
      _server(_policy, _ram_budget, config.limits)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::runtime_error(std::string("cannot create the connector: ") + strerror(errno));
    _ours.reset(pair[0]);
    _servers.reset(pair[1]);
    _start(config.sandbox);
}

void Embedded_service::_start(bool sandbox)
{
    std::promise<std::string> confined; /* why not, or "" */
    std::future<std::string> outcome = confined.get_future();

    // The sandbox is entered on this new thread, so the host's own threads stay unconfined.
    _thread = std::thread([this, confined = std::move(confined), sandbox]() mutable {
        try {
            if (sandbox) Tarnic::log("capture: sandbox: ", _server.enter_sandbox(false).c_str());
        } catch (std::exception const &e) {
            confined.set_value(e.what());
            return;
        }
        // Must come before run(), or the constructor would keep waiting while the server serves.
        confined.set_value("");

        /*
         * A peer or X server that goes away must not end the host: writes to
         * it fail with EPIPE instead. The session threads inherit the mask.
         */
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

        if (std::string const why = _server.run(_servers.get(), Server::Mode::CONNECTOR);
            !why.empty())
            Tarnic::error("capture: ", why.c_str());
    });

    std::string const why = outcome.get();
    if (why.empty()) return;
    // A throwing constructor skips the destructor, and destroying a joinable std::thread would
    // terminate the host.
    _thread.join();
    throw Sandbox::Sandbox_error(why);
}

Embedded_service::~Embedded_service()
{
    _server.stop();
    if (_thread.joinable()) _thread.join();
}

Tarnic::Unique_fd Embedded_service::connect()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return {};
    // Both ends close on a failed send; on success only the server's end closes here.
    Tarnic::Unique_fd ours(pair[0]), servers(pair[1]);

    int const fd = servers.get();
    if (!Tarnic::Channel_io::send(_ours.get(), Protocol::CONNECT, 0, nullptr, 0, &fd, 1,
                                  Tarnic::Channel::DEFAULT_TIMEOUT_MS))
        return {};
    return ours;
}

} /* namespace Capture::Service */
