/*
 * Serves capture sessions to local peers over Unix packet sockets, one thread for each connection.
 * run() polls for new connections and hands each descriptor to _adopt, which checks the peer and
 * starts _serve; that loop receives packets and passes them to Channel_server::dispatch until a
 * handler returns false. An ending thread sets `done` and writes to the wake pipe, upon which
 * run() has _reap join it and close its descriptor. The connection list and the session count are
 * shared under _mutex. A session slot is taken at admission and given back after the session is
 * destroyed.
 */
#include "capture/server.h"

#include "capture/args.h"
#include "capture/session.h"

#include "platform/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Capture::Service {

using Tarnic::Channel;
using Tarnic::Channel_io;
using Tarnic::Channel_packet;
using namespace Protocol;

namespace {

/* a label printed with its length known, quotes around it */
struct Quoted
{
    // A reference, so a Quoted must not outlive the string it was built from; here each is used up
    // within its log statement.
    std::string const &text;
    void print(Tarnic::Output &out) const
    {
        out.out_char('"');
        out.out_string(text.c_str(), text.size());
        out.out_char('"');
    }
};

/*
 * The protocol state of one connection: unbound until its session request
 * is accepted, then the session's channel. Each handler answers the packet
 * it is given; false ends the connection.
 */
class Channel_server
{
private:
    int const _fd;
    Peer const _peer;
    Source &_source;
    std::function<Refusal(Session_args const &)> const _admit; /* takes a session slot on OK */
    std::function<void()> const _release;                      /* gives the slot back */
    std::unique_ptr<Session_component> _session{};
    unsigned _bad_messages = 0;

public:
    /* the admission's "no refusal" answer */
    static constexpr Refusal ADMITTED = Refusal(0);

private:
    bool _send(unsigned kind, unsigned seq, void const *payload = nullptr, unsigned long size = 0,
               int fd = -1)
    {
        return Channel_io::send(_fd, kind, seq, payload, size, fd >= 0 ? &fd : nullptr,
                                fd >= 0 ? 1 : 0, Server::SEND_TIMEOUT_MS);
    }

    bool _reply(unsigned seq, void const *data, unsigned long size, int fd = -1)
    {
        // A reply starts with an 8-byte result of zero, followed by at most 64 bytes of data: a
        // 4-byte buffer result makes a payload of 12. Larger data returns false, which ends the
        // connection.
        char payload[8 + 64]{};
        if (size > sizeof(payload) - 8) return false;
        int64_t const result = 0;
        memcpy(payload, &result, 8);
        if (size) memcpy(payload + 8, data, size);
        return _send(REPLY, seq, payload, 8 + size, fd);
    }

public:
    Channel_server(int fd, Peer peer, Source &source,
                   std::function<Refusal(Session_args const &)> admit,
                   std::function<void()> release)
        : _fd(fd),
          _peer(peer),
          _source(source),
          _admit(std::move(admit)),
          _release(std::move(release))
    {}

    bool has_session() const { return _session != nullptr; }

    // Leaves _session null. The caller also takes over the duty to give back the session's slot.
    std::unique_ptr<Session_component> take_session() { return std::move(_session); }

    /* refuse a bad message: an ERROR answer and a log line */
    bool refuse(unsigned seq, Error error, char const *what)
    {
        Tarnic::warning("capture: refused message from pid ", (long)_peer.pid, ": ", what);
        if (!Channel_io::send_error(_fd, seq, (unsigned)error, Server::SEND_TIMEOUT_MS))
            return false;
        // The count runs over the whole connection and is not reset by good messages. The message
        // that reaches MAX_BAD_MESSAGES still gets its ERROR answer before false ends the
        // connection.
        if (++_bad_messages < MAX_BAD_MESSAGES) return true;
        Tarnic::warning("capture: closing the connection of pid ", (long)_peer.pid, " after ",
                        (unsigned)MAX_BAD_MESSAGES, " refused messages");
        return false;
    }

    bool session_request(Channel_packet const &p)
    {
        unsigned const seq = p.header.seq;
        if (_session) return refuse(seq, Error::OUT_OF_ORDER, "second session request");

        // Unlike refuse(), this ends the connection at the first refusal, so whether the answer
        // could be sent makes no difference.
        auto refuse_session = [&](Refusal r, std::string const &label) {
            Tarnic::warning("capture: refused session of pid ", (long)_peer.pid, " (label ",
                            Quoted{label}, "): ", describe(r));
            uint32_t const reason = (uint32_t)r;
            _send(SESSION_REFUSED, seq, &reason, sizeof(reason));
            return false;
        };

        std::optional<std::string_view> const text =
            payload_text(p.payload, p.header.size, MAX_ARGS - 1);
        std::optional<Session_args> const args = text ? parse_session_args(*text) : std::nullopt;
        if (!args) return refuse_session(Refusal::MALFORMED_ARGS, "");

        // On ADMITTED a slot is now held. Once _session is set, _serve gives the slot back when
        // the connection ends.
        Refusal const r = _admit(*args);
        if (r != ADMITTED) return refuse_session(r, args->label);

        try {
            _session = std::make_unique<Session_component>(_source, args->label, args->ram_quota,
                                                           args->cap_quota);
        } catch (std::bad_alloc const &) {
            // No session exists yet, so _serve would not return the slot; it is released here. The
            // rethrown exception then ends the connection in _serve.
            _release();
            throw;
        }
        Tarnic::log("capture: session opened, label ", Quoted{args->label}, ", pid ",
                    (long)_peer.pid);
        return _send(SESSION_ACCEPTED, seq);
    }

    bool upgrade(Channel_packet const &p)
    {
        unsigned const seq = p.header.seq;
        if (!_session) return refuse(seq, Error::OUT_OF_ORDER, "upgrade without a session");

        std::optional<std::string_view> const text =
            payload_text(p.payload, p.header.size, MAX_ARGS - 1);
        std::optional<Upgrade_args> const args = text ? parse_upgrade_args(*text) : std::nullopt;
        // Unreadable text and quotas the session turns down get the same answer. The session stays
        // open unless this was the last bad message allowed.
        if (!args || !_session->upgrade(args->ram_quota, args->cap_quota))
            return refuse(seq, Error::MALFORMED_UPGRADE, "malformed upgrade");
        return _send(UPGRADED, seq);
    }

    bool call(Channel_packet const &p)
    {
        unsigned const seq = p.header.seq;
        if (!_session) return refuse(seq, Error::OUT_OF_ORDER, "call without a session");

        unsigned long const size = p.header.size;
        uint64_t function        = 0;
        // Checked before the copy so that memcpy stays within the payload. The copy also avoids
        // assuming that the payload is aligned for a 64-bit read.
        if (size < sizeof(function)) return refuse(seq, Error::BAD_CALL, "call too short");
        memcpy(&function, p.payload, sizeof(function));
        char const *const args = p.payload + sizeof(function);

        switch (function) {
        case FUNCTION_BUFFER: {
            if (size != BUFFER_CALL_SIZE)
                return refuse(seq, Error::BAD_CALL, "buffer call of wrong size");
            Buffer_attr attr{};
            memcpy(&attr, args, sizeof(attr));

            using Outcome = Session_component::Buffer_outcome;
            Outcome outcome{};
            try {
                outcome = _session->buffer(attr);
            } catch (Capture_error const &e) {
                Tarnic::error("capture: ", e.what());
                return refuse(seq, Error::CAPTURE_FAILED, "buffer the source cannot serve");
            }
            Buffer_result result = Buffer_result::OK;
            switch (outcome) {
            case Outcome::OK:
                result = Buffer_result::OK;
                break;
            // Running out of quota is a normal reply and does not count as a bad message, so a
            // client may upgrade and try again. BAD_AREA and NO_MEMORY below go through refuse()
            // and do count.
            case Outcome::OUT_OF_RAM:
                result = Buffer_result::OUT_OF_RAM;
                break;
            case Outcome::OUT_OF_CAPS:
                result = Buffer_result::OUT_OF_CAPS;
                break;
            case Outcome::BAD_AREA:
                return refuse(seq, Error::BAD_ARGUMENT, "buffer of a size not served");
            case Outcome::NO_MEMORY:
                Tarnic::error("capture: no memory for a buffer of ", attr.px.w, "x", attr.px.h);
                return refuse(seq, Error::NO_MEMORY, "buffer without memory");
            }
            uint32_t const value = (uint32_t)result;
            return _reply(seq, &value, sizeof(value));
        }
        case FUNCTION_DATASPACE:
            if (size != DATASPACE_CALL_SIZE)
                return refuse(seq, Error::BAD_CALL, "dataspace call of wrong size");
            // The descriptor travels beside the 8-byte result. If it is negative, _send attaches
            // none and the client gets the result alone.
            return _reply(seq, nullptr, 0, _session->dataspace_fd());

        case FUNCTION_CAPTURE_AT: {
            if (size != CAPTURE_AT_CALL_SIZE)
                return refuse(seq, Error::BAD_CALL, "capture_at call of wrong size");
            Position at{};
            memcpy(&at, args, sizeof(at));
            Affected_rects rects{};
            try {
                if (!_session->capture_at(at, rects))
                    return refuse(seq, Error::NO_BUFFER, "capture_at without a buffer");
            } catch (Capture_error const &e) {
                Tarnic::error("capture: ", e.what());
                return refuse(seq, Error::CAPTURE_FAILED, "capture failed");
            }
            // The rectangles go out as raw bytes and have to fit the 64 bytes that _reply has room
            // for.
            return _reply(seq, &rects, sizeof(rects));
        }
        default:
            return refuse(seq, Error::BAD_CALL, "unknown function");
        }
    }

    bool close(Channel_packet const &p)
    {
        if (!_session) return refuse(p.header.seq, Error::OUT_OF_ORDER, "close without a session");
        // The answer leaves before the session is torn down, which happens in _serve once false
        // has ended its loop.
        _send(CLOSED, p.header.seq);
        return false;
    }

    /* answer one well-framed packet */
    bool dispatch(Channel_packet const &p)
    {
        // Tested before the kind, since no request carries descriptors. _serve closes them after
        // dispatch returns.
        if (p.num_fds()) return refuse(p.header.seq, Error::UNEXPECTED_FDS, "descriptors sent");

        switch (p.header.kind) {
        case SESSION_REQUEST:
            return session_request(p);
        case UPGRADE:
            return upgrade(p);
        case CALL:
            return call(p);
        case CLOSE:
            return close(p);
        default:
            return refuse(p.header.seq, Error::UNKNOWN_KIND, "unknown kind");
        }
    }
};

} /* anonymous namespace */

// `peer` is filled in at the last step, so after an earlier failure it still holds what the caller
// put there. The credentials are those the kernel recorded when the socket was connected or
// paired, not something the peer sends. Root is accepted besides the service's own user.
bool peer_allowed(int fd, uid_t own_uid, Peer &peer)
{
    int domain = 0, type = 0;
    socklen_t len = sizeof(domain);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return false;
    len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return false;

    ucred cred{};
    len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    peer = Peer{cred.pid, cred.uid};
    return cred.uid == own_uid || cred.uid == 0;
}

Server::Server(Source &source, Policy policy)
    : _source(source),
      _policy(std::move(policy)),
      _uid(getuid())
{
    // Non-blocking, so that stop() and ending threads never hang on a full pipe. A write lost that
    // way does no harm, as the bytes already in the pipe wake run().
    if (pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot create a pipe: ") + strerror(errno));
}

Server::~Server()
{
    // Must come before the pipe is closed: ending threads still write to it.
    _reap(true);
    ::close(_wake[0]);
    ::close(_wake[1]);
}

void Server::stop()
{
    // The flag is set before the byte is written, so that run() finds it set when the byte wakes
    // it.
    _stop_requested                  = true;
    char const c                     = 's';
    [[maybe_unused]] ssize_t const n = write(_wake[1], &c, 1);
}

unsigned Server::sessions()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _sessions;
}

bool Server::_label_allowed(std::string const &label) const
{
    // An empty list allows every label. With the prefix "cam", "camera" passes and "ca" does not.
    if (_policy.allow_label_prefixes.empty()) return true;
    for (std::string const &prefix : _policy.allow_label_prefixes)
        if (label.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

bool Server::_take_session_slot()
{
    // Test and increment share one lock, or two connection threads could both take the last slot.
    std::lock_guard<std::mutex> guard(_mutex);
    if (_sessions >= _policy.max_sessions) return false;
    _sessions++;
    return true;
}

void Server::_give_back_session_slot()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _sessions--;
}

void Server::_reap(bool all)
{
    // Connections are moved to a local list so that joining happens without the lock. A thread
    // that is ending takes _mutex in _give_back_session_slot, and joining it with the lock held
    // would deadlock.
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (auto it = _connections.begin(); it != _connections.end();) {
            // Fetched before the splice, after which `it` belongs to the other list. Splicing
            // keeps the element's address, so the reference its thread holds stays valid.
            auto const next = std::next(it);
            // Wakes a thread blocked in receive, which would otherwise wait forever in an idle
            // session and hold up the join.
            if (all) ::shutdown(it->fd, SHUT_RDWR);
            if (all || it->done) finished.splice(finished.end(), _connections, it);
            it = next;
        }
    }
    for (Connection &c : finished) {
        // The descriptor is closed after the join, so its number cannot be reused while the thread
        // still works with it.
        if (c.thread.joinable()) c.thread.join();
        ::close(c.fd);
    }
}

// Takes over `fd`: it is closed on each refusal here, and otherwise by _reap.
void Server::_adopt(int fd)
{
    Peer peer{};
    if (!peer_allowed(fd, _uid, peer)) {
        Tarnic::warning("capture: refused connection of pid ", (long)peer.pid, ", uid ",
                        (unsigned long)peer.uid, ": not the service's user, or no packet socket");
        ::close(fd);
        return;
    }

    std::lock_guard<std::mutex> guard(_mutex);
    // The spare connections let a client beyond the session limit connect and be told
    // TOO_MANY_SESSIONS. Finished connections count until they are reaped.
    if (_connections.size() >= _policy.max_sessions + SPARE_CONNECTIONS) {
        Tarnic::warning("capture: refused connection of pid ", (long)peer.pid,
                        ": too many connections");
        ::close(fd);
        return;
    }

    // The thread keeps a reference to this element, which needs a container whose elements stay
    // put when others come and go.
    Connection &c = _connections.emplace_back(fd, peer);
    try {
        c.thread = std::thread([this, &c] { _serve(c); });
    } catch (std::system_error const &) {
        Tarnic::error("capture: cannot start a thread for pid ", (long)peer.pid);
        ::close(fd);
        // The lock has been held since emplace_back, so the last element is still the one that
        // failed.
        _connections.pop_back();
    }
}

void Server::_serve(Connection &connection)
{
    auto admit = [this](Session_args const &args) {
        if (!_label_allowed(args.label)) return Refusal::LABEL_NOT_ALLOWED;
        if (!Session_component::ram_covers_session(args.ram_quota))
            return Refusal::INSUFFICIENT_RAM;
        if (!Session_component::caps_cover_session(args.cap_quota))
            return Refusal::INSUFFICIENT_CAPS;
        // Last of the checks because it changes state: the refusals above have no slot to give
        // back.
        if (!_take_session_slot()) return Refusal::TOO_MANY_SESSIONS;
        return Channel_server::ADMITTED;
    };

    Channel_server channel(connection.fd, connection.peer, _source, admit,
                           [this] { _give_back_session_slot(); });
    Channel_packet packet;

    try {
        for (bool go_on = true; go_on;) {
            // Before a session, each wait is bounded, so a silent peer cannot hold a connection
            // for good; a refused message starts the wait anew. With a session the peer may stay
            // idle for any time.
            int const timeout =
                channel.has_session() ? (int)Channel::WAIT_FOREVER : (int)REQUEST_TIMEOUT_MS;
            switch (Channel_io::receive(connection.fd, packet, timeout)) {
            case Channel_io::Receive_result::OK:
                go_on = channel.dispatch(packet);
                break;
            case Channel_io::Receive_result::MALFORMED:
                go_on =
                    channel.refuse(packet.header.seq, Error::MALFORMED_PACKET, "malformed packet");
                break;
            case Channel_io::Receive_result::TIMEOUT:
                Tarnic::warning("capture: no session request from pid ", (long)connection.peer.pid,
                                " in time");
                go_on = false;
                break;
            case Channel_io::Receive_result::CLOSED:
            case Channel_io::Receive_result::FAILED:
                go_on = false;
                break;
            }
            // The handlers take no descriptors, so whatever came with the packet is closed before
            // the next one is received.
            packet.close_fds();
        }
    } catch (std::exception const &e) {
        Tarnic::error("capture: connection of pid ", (long)connection.peer.pid,
                      " ended: ", e.what());
    }

    if (std::unique_ptr<Session_component> session = channel.take_session()) {
        std::string const label = session->label();
        // The session is destroyed before its slot is returned, so a newcomer cannot be admitted
        // while this one still holds its memory. The label is copied first because the log line
        // needs it afterwards.
        session.reset();
        _give_back_session_slot();
        Tarnic::log("capture: session closed, label ", Quoted{label}, ", pid ",
                    (long)connection.peer.pid);
    }

    /* the peer learns at once; the descriptor is closed when the thread is reaped */
    ::shutdown(connection.fd, SHUT_RDWR);
    // Set before the wake byte, so that the _reap it triggers finds this connection finished. The
    // join there waits out the few steps that remain.
    connection.done                  = true;
    char const c                     = 'r';
    [[maybe_unused]] ssize_t const n = write(_wake[1], &c, 1);
}

void Server::run(int fd, Mode mode)
{
    for (bool running = true; running;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            Tarnic::error("capture: poll failed: ", strerror(errno));
            break;
        }

        if (fds[1].revents) {
            char buf[64];
            // The pipe is read before reaping: a thread that finishes in between writes a new byte
            // and causes another round. In the reverse order its byte could be swallowed with the
            // thread left unreaped. Bytes beyond 64 merely make the next poll return at once.
            ssize_t const n = read(_wake[0], buf, sizeof(buf));
            (void)n;
            _reap(false);
        }
        if (_stop_requested) running = false;
        // A stop wins over a connection that became ready in the same poll; that one is not
        // accepted.
        if (!running || !fds[0].revents) continue;

        if (mode == Mode::LISTENER) {
            int const conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0)
                _adopt(conn);
            else if (errno == EMFILE || errno == ENFILE) {
                /* out of descriptors: wait for connections to end rather than spin */
                Tarnic::warning("capture: out of file descriptors");
                // Watches the wake pipe alone, since the waiting connection keeps the listener
                // readable. An ending thread cuts the 100 ms short, and the next round reaps it
                // and frees its descriptor.
                poll(&fds[1], 1, 100);
            }
            continue;
        }

        /* connector: each CONNECT packet brings one connection */
        Channel_packet packet;
        // The timeout is zero because poll has already reported the connector ready; should there
        // be no packet after all, the loop goes back to polling.
        switch (Channel_io::receive(fd, packet, 0)) {
        case Channel_io::Receive_result::OK:
            // take_fd hands the descriptor over to _adopt. A message of any other form is logged
            // and skipped, and the connector stays in use.
            if (packet.header.kind == CONNECT && packet.num_fds() == 1 && packet.header.size == 0)
                _adopt(packet.take_fd(0));
            else
                Tarnic::warning("capture: ignored a message on the connector");
            break;
        case Channel_io::Receive_result::MALFORMED:
            Tarnic::warning("capture: ignored a malformed message on the connector");
            break;
        case Channel_io::Receive_result::TIMEOUT:
            break;
        case Channel_io::Receive_result::CLOSED:
        case Channel_io::Receive_result::FAILED:
            // Losing the connector ends the service, as no further connections can arrive through
            // it.
            running = false;
            break;
        }
    }
    // Reached after a stop, a failed poll or a lost connector alike: sessions still open are cut
    // off and their threads joined before run() returns.
    _reap(true);
}

} /* namespace Capture::Service */
