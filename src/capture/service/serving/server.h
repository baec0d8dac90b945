// SPDX-License-Identifier: Apache-2.0
/*
 * The capture service's server: it takes connections and manages them.
 *
 * run() serves until stop(): it takes connections from a listening socket
 * (LISTENER) or as descriptors in CONNECT packets on a connector socket
 * (CONNECTOR, the embedded form). Every connection's peer must be of the
 * service's own user or root (SO_PEERCRED) and be a UNIX SOCK_SEQPACKET
 * socket; each accepted one is served by a thread of its own running a
 * Peer_connection (capture/service/serving/peer_connection.h, the protocol), so sessions proceed
 * concurrently and a slow or hostile peer holds up nobody else. A
 * connection's descriptor is closed when it ends, and its thread is
 * joined (reaped) soon after.
 *
 * Each session request is admitted or refused by a Session_admission
 * (capture/service/serving/session_admission.h); at most max_sessions +
 * SPARE_CONNECTIONS connections exist at once. A reread of the policy runs
 * on a thread of its own, so that a slow file holds up no connection;
 * sessions are admitted on the old rules until the new ones are in place.
 *
 * stop() may be called from any thread and from a signal handler; run()
 * then ends every connection and returns once all its threads are done.
 */
#pragma once

#include "capture/service/serving/policy.h"
#include "capture/service/serving/session_admission.h"
#include "capture/service/sessions/session_thread.h"

#include "platform/unique_fd.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace Capture::Service {

/* the peer of a connected UNIX SOCK_SEQPACKET socket; nothing for other sockets */
std::optional<Peer> packet_peer(int fd);

/* whether a peer running as `peer_uid` may use a service running as `own_uid`: the same user, or
 * root */
bool uid_allowed(uid_t peer_uid, uid_t own_uid);

class Server
{
public:
    enum class Mode { LISTENER, CONNECTOR };

    enum : unsigned { SPARE_CONNECTIONS = 8 };

private:
    /* a connection and the thread that serves it */
    struct Worker
    {
        Tarnic::Unique_fd fd; /* closed by its thread when the connection ends; guarded by _mutex */
        Peer peer;
        Session_thread thread{};
        std::atomic<bool> done{false};
        bool leaving = false; /* its peer is being told its last answer; guarded by _mutex */

        Worker(Tarnic::Unique_fd fd, Peer peer) : fd(std::move(fd)), peer(peer) {}
    };

    Policy &_policy;
    Session_admission _admission;
    uid_t const _uid;
    Tarnic::Unique_fd _wake_in{}, _wake_out{};  /* wakes run(): to stop, or to reap */
    std::atomic<bool> _stop_requested{false};   /* set by stop(), also from signal handlers */
    std::atomic<bool> _reload_requested{false}; /* set by reload() */
    static_assert(std::atomic<bool>::is_always_lock_free);
    Session_thread _reader{};          /* rereads the policy */
    std::atomic<bool> _reading{false}; /* while _reader runs */

    std::mutex _mutex{};
    std::list<Worker> _workers{}; /* guarded by _mutex */

    void _adopt(Tarnic::Unique_fd fd);
    void _reap(bool all);
    void _serve(Worker &worker);
    void _wake(char why);
    void _reread();
    void _join_reader();

public:
    /* `policy` and `budget` must outlive the server */
    Server(Policy &policy, Ram_budget &budget, Admission_limits limits);
    ~Server();

    Server(Server const &)            = delete;
    Server &operator=(Server const &) = delete;

    /*
     * Confine the calling thread for serving (capture/confinement/sandbox.h): its system
     * calls, and with `whole_process` every thread's, and what it may
     * execute (nothing). It keeps its reads, writes and connections, since
     * it starts the sources of a reread policy and owns the socket; each
     * session's thread, where a peer's words are parsed, then confines
     * itself to Sandbox::Rules::base() and what its source opens. Call
     * before run(); returns what applied, for the log; throws
     * Sandbox::Sandbox_error.
     */
    std::string enter_sandbox(bool whole_process);

    /*
     * serve connections arriving on `fd` (not taken over) until stop() or the
     * connector's end; empty then, else why waiting for connections failed
     */
    [[nodiscard]] std::string run(int fd, Mode mode);

    void stop();

    /* have run() reread the policy; may be called from a signal handler */
    void reload();

    unsigned sessions() { return _admission.sessions(); }

    /* bytes of the RAM budget the sessions and the sources hold */
    uint64_t ram_used() { return _admission.ram_budget().used(); }
};

} /* namespace Capture::Service */
