/*
 * The capture service's server: connections, sessions, access rules.
 *
 * run() serves until stop(): it takes connections from a listening socket
 * (LISTENER) or as descriptors in CONNECT packets on a connector socket
 * (CONNECTOR, the embedded form). Every connection's peer must be of the
 * service's own user or root (SO_PEERCRED) and be a UNIX SOCK_SEQPACKET
 * socket; each accepted one is served by a thread of its own, so sessions
 * proceed concurrently and a slow or hostile peer holds up nobody else.
 * The protocol is that of capture/protocol.h.
 *
 * A connection has REQUEST_TIMEOUT_MS to send its session request. Labels
 * must start with one of the allowed prefixes when any are given. At most
 * max_sessions sessions exist at once, and at most max_sessions +
 * SPARE_CONNECTIONS connections. When a connection ends, by CLOSE or
 * because the peer vanished, its session, buffer and quota are freed.
 *
 * The log gets one line per session opened and closed (label, peer pid)
 * and one per refused request or message.
 *
 * stop() may be called from any thread and from a signal handler; run()
 * then ends every connection and returns once all its threads are done.
 */
#pragma once

#include "capture/source.h"

#include <atomic>
#include <list>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace Capture::Service {

struct Policy
{
    std::vector<std::string> allow_label_prefixes{}; /* empty: every label */
    unsigned max_sessions = 16;
};

struct Peer
{
    pid_t pid;
    uid_t uid;
};

/*
 * The peer of a connected socket, if it may use the service: a UNIX
 * SOCK_SEQPACKET socket whose peer runs as `own_uid` or as root.
 */
bool peer_allowed(int fd, uid_t own_uid, Peer &peer);

class Server
{
public:
    enum class Mode { LISTENER, CONNECTOR };

    enum : int { REQUEST_TIMEOUT_MS = 10000, SEND_TIMEOUT_MS = 10000 };
    enum : unsigned { SPARE_CONNECTIONS = 8 };

private:
    struct Connection
    {
        int fd;
        Peer peer;
        std::thread thread{};
        std::atomic<bool> done{false};

        Connection(int fd, Peer peer) : fd(fd), peer(peer) {}
    };

    Source &_source;
    Policy const _policy;
    uid_t const _uid;
    int _wake[2]{-1, -1}; /* wakes run(): to stop, or to reap finished connections */
    std::atomic<bool> _stop_requested{false}; /* set by stop(), also from signal handlers */
    static_assert(std::atomic<bool>::is_always_lock_free);

    std::mutex _mutex{};
    std::list<Connection> _connections{}; /* guarded by _mutex */
    unsigned _sessions = 0;               /* guarded by _mutex */

    void _adopt(int fd);
    void _reap(bool all);
    void _serve(Connection &connection);
    bool _label_allowed(std::string const &label) const;
    bool _take_session_slot();
    void _give_back_session_slot();

public:
    Server(Source &source, Policy policy);
    ~Server();

    Server(Server const &)            = delete;
    Server &operator=(Server const &) = delete;

    /* serve connections arriving on `fd` (not taken over) until stop() */
    void run(int fd, Mode mode);

    void stop();

    unsigned sessions();
};

} /* namespace Capture::Service */
