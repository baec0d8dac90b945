/*
 * Runs a capture server on a thread inside the host process. connect() makes a fresh socket pair,
 * passes one end over the internal connector pair to the server thread and returns the other to
 * the caller. The connector pair is created before the thread starts and stays open until the
 * destructor has stopped the server and joined the thread.
 */
#include "capture/embedded.h"

#include "capture/protocol.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace Capture::Service {

Embedded_service::Embedded_service(Service_config const &config)
    : _source(create_source(config.source)),
      _server(*_source, config.policy)
{
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, _connector) != 0)
        throw std::runtime_error(std::string("cannot create the connector: ") + strerror(errno));

    // The destructor does not run for a constructor that throws, so the two descriptors are closed
    // here if the thread cannot start.
    try {
        _start();
    } catch (...) {
        ::close(_connector[0]);
        ::close(_connector[1]);
        throw;
    }
}

void Embedded_service::_start()
{
    _thread = std::thread([this] {
        /*
         * A peer or X server that goes away must not end the host: writes to
         * it fail with EPIPE instead. The session threads inherit the mask.
         */
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

        _server.run(_connector[1], Server::Mode::CONNECTOR);
    });
}

Embedded_service::~Embedded_service()
{
    // run() has to return before join() can, and the thread uses _connector[1] until then, so the
    // descriptors are closed last.
    _server.stop();
    if (_thread.joinable()) _thread.join();
    ::close(_connector[0]);
    ::close(_connector[1]);
}

int Embedded_service::connect()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;

    // The message carries a duplicate of pair[1], so the local one is closed whether or not the
    // send worked; after a failure pair[0] goes too and the caller owns nothing.
    bool const sent = Tarnic::Channel_io::send(_connector[0], Protocol::CONNECT, 0, nullptr, 0,
                                               &pair[1], 1, Tarnic::Channel::DEFAULT_TIMEOUT_MS);
    ::close(pair[1]);
    if (!sent) {
        ::close(pair[0]);
        return -1;
    }
    return pair[0];
}

} /* namespace Capture::Service */
