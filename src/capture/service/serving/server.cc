// SPDX-License-Identifier: Apache-2.0
#include "capture/service/serving/server.h"

#include "platform/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Capture::Service {

using Tarnic::Channel_io;
using Tarnic::Channel_packet;
using Tarnic::Unique_fd;
using namespace Protocol;

// Runs a poll loop that gives each accepted connection a thread and collects the threads that have
// ended. run() passes a new descriptor to _adopt, which checks the peer and starts _serve; _serve
// marks its Worker done and writes to a pipe, so that the loop wakes and _reap joins the thread.
// stop() and reload() only set an atomic flag and write to the same pipe, and the loop acts on the
// flags. The list of workers and their descriptors are shared under _mutex, while a policy reread
// has its own thread, one at a time.
std::optional<Peer> packet_peer(int fd)
{
    int domain = 0, type = 0;
    socklen_t len = sizeof(domain);
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX)
        return std::nullopt;
    // getsockopt writes the length back through `len`, so it is set anew before each call.
    len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return std::nullopt;

    ucred cred{};
    len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
    return Peer{cred.pid, cred.uid};
}

bool uid_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid || peer_uid == 0; }

/*
 * Tell a connection that is not taken why, without waiting for it. Closing a
 * socket that holds unread packets resets the connection, and the peer would
 * read ECONNRESET instead of the refusal: so no more packets may come in
 * (SHUT_RD makes the peer's sends fail), and those that came are dropped,
 * descriptors and all, before the caller closes it.
 */
static void refuse_connection(int fd, Refusal refusal, std::string const &words = "")
{
    // The payload is the 4-byte reason followed by the words without a terminator: 10 characters
    // of words make 14 bytes.
    std::string payload(sizeof(uint32_t), '\0');
    uint32_t const reason = (uint32_t)refusal;
    memcpy(payload.data(), &reason, sizeof(reason));
    payload += words;
    Channel_io::send(fd, SESSION_REFUSED, 0, payload.data(), payload.size(), nullptr, 0, 0);
    ::shutdown(fd, SHUT_RD);
    char packet[256];
    // MSG_DONTWAIT ends the loop once the queue is empty. The small buffer suffices, since a
    // packet socket discards what does not fit.
    while (recv(fd, packet, sizeof(packet), MSG_DONTWAIT) > 0) {}
}

Server::Server(Policy &policy, Ram_budget &budget, Admission_limits limits)
    : _policy(policy),
      _admission(policy, budget, std::move(limits)),
      _uid(getuid())
{
    int wake[2];
    // Non-blocking, so that a signal handler writing to a full pipe returns instead of hanging.
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("cannot create a pipe: ") + strerror(errno));
    _wake_out.reset(wake[0]);
    _wake_in.reset(wake[1]);
}

Server::~Server()
{
    // After run() has returned there is nothing left to end here; otherwise the threads must be
    // joined before the members they use are destroyed.
    _reap(true);
    _join_reader();
}

// The result can be ignored: a full pipe already holds bytes that wake run(), which looks at the
// flags and not at the byte.
void Server::_wake(char why) { [[maybe_unused]] ssize_t const n = write(_wake_in.get(), &why, 1); }

void Server::stop()
{
    // The flag goes first: if the byte did, run() could wake, empty the pipe, see no request and
    // sleep again.
    _stop_requested = true;
    _wake('s');
}

void Server::reload()
{
    _reload_requested = true;
    _wake('h');
}

void Server::_join_reader()
{
    if (_reader.joinable()) _reader.join();
}

void Server::_reread()
{
    /* one reread at a time; a request during one is taken up once it is done */
    if (_reading) return;
    // Cleared before the file is read, so that a reload() during the reading sets it again and
    // leads to another reread.
    _reload_requested = false;
    _join_reader();
    _reading = true;
    try {
        _reader.start([this] {
            _policy.reload();
            // Cleared before the wake: otherwise run() could wake, find a reread still under way,
            // and leave a request made meanwhile until something else woke it.
            _reading = false;
            _wake('h');
        });
    } catch (std::system_error const &) {
        // No thread runs that would clear the flag, and left set it would make every later _reread
        // return at once.
        _reading = false;
        Tarnic::error("capture: cannot start a thread to reread the policy");
    }
}

std::string Server::enter_sandbox(bool whole_process)
{
    std::string const calls = Sandbox::restrict_calls(whole_process);
    Sandbox::Rules rules;
    rules.any_read = rules.any_write = rules.any_connect = true;
    std::string const files                              = Sandbox::confine(rules);
    _admission.confine_sessions();
    return calls + ", " + files + "; each session reads only what its source needs";
}

void Server::_reap(bool all)
{
    // Workers are moved here and joined after the lock is released, because a thread that is
    // ending takes _mutex in _serve and a join under the lock would deadlock.
    std::list<Worker> finished;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        for (auto it = _workers.begin(); it != _workers.end();) {
            // Taken before the splice, after which `it` belongs to `finished` and would lead the
            // loop into that list.
            auto const next = std::next(it);
            // Wakes a thread blocked on the socket but leaves the closing to it; an empty fd means
            // that it has closed it already.
            if (all && it->fd) ::shutdown(it->fd.get(), SHUT_RDWR);
            if (all || it->done) finished.splice(finished.end(), _workers, it);
            it = next;
        }
    }
    for (Worker &w : finished)
        if (w.thread.joinable()) w.thread.join();
}

void Server::_adopt(Unique_fd fd)
{
    std::optional<Peer> const peer = packet_peer(fd.get());
    if (!peer) {
        Tarnic::warning("capture: refused a connection that is no UNIX packet socket");
        return;
    }
    if (!uid_allowed(peer->uid, _uid)) {
        Tarnic::warning("capture: refused connection of pid ", (long)peer->pid, ", uid ",
                        (unsigned long)peer->uid, ": not the service's user");
        refuse_connection(fd.get(), Refusal::UID_NOT_ALLOWED);
        return;
    }

    std::lock_guard<std::mutex> guard(_mutex);
    /*
     * a connection whose peer has its last answer counts no more, though its thread may not
     * have ended: the peer may already be connecting again
     */
    unsigned const connections = _admission.limits().max_sessions + SPARE_CONNECTIONS;
    // With max_sessions at 4 the limit is 12: a connection that finds 12 open ones is refused,
    // while workers that are leaving or have closed their descriptor take no place.
    auto const open            = std::count_if(_workers.begin(), _workers.end(),
                                               [](Worker const &w) { return w.fd && !w.leaving; });
    if ((unsigned long)open >= connections) {
        std::string const words = "its limit of " + std::to_string(connections) +
                                  " connections is reached (--max-sessions raises it)";
        Tarnic::warning("capture: refused connection of pid ", (long)peer->pid, ": ",
                        words.c_str());
        refuse_connection(fd.get(), Refusal::TOO_MANY_SESSIONS, words);
        return;
    }

    // The thread keeps a reference to this Worker; a std::list leaves its elements in place when
    // others are added, removed or spliced.
    Worker &w = _workers.emplace_back(std::move(fd), *peer);
    try {
        w.thread.start([this, &w] { _serve(w); });
    } catch (std::system_error const &) {
        Tarnic::error("capture: cannot start a thread for pid ", (long)peer->pid);
        // Without a thread nobody would ever set `done`, so the entry is removed here, which also
        // closes the connection.
        _workers.pop_back();
    }
}

void Server::_serve(Worker &worker)
{
    Peer_connection(worker.fd.get(), worker.peer, _admission, [this, &worker] {
        std::lock_guard<std::mutex> guard(_mutex);
        worker.leaving = true;
    }).serve();

    /* the connection's descriptor goes with it, under the lock that _reap shuts it down with */
    {
        std::lock_guard<std::mutex> guard(_mutex);
        worker.fd.reset();
    }
    // Set before the wake, since _reap(false) passes over a worker that is not done and its thread
    // would stay unjoined until a later wake.
    worker.done = true;
    _wake('r');
}

std::string Server::run(int fd, Mode mode)
{
    std::string failure;
    for (bool running = true; running;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {_wake_out.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            failure = std::string("cannot wait for connections: ") + strerror(errno);
            break;
        }

        if (fds[1].revents) {
            char buf[64];
            // One read may take the bytes of several wakes. The flags are tested after it, so a
            // request that comes later still has its byte in the pipe.
            [[maybe_unused]] ssize_t const n = read(_wake_out.get(), buf, sizeof(buf));
            _reap(false);
        }
        if (_stop_requested) running = false;
        if (running && _reload_requested) _reread();
        // Any event bit counts, not just POLLIN, so a hang-up of the connector also reaches
        // receive() below.
        if (!running || !fds[0].revents) continue;

        if (mode == Mode::LISTENER) {
            Unique_fd conn(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (conn)
                _adopt(std::move(conn));
            else if (errno == EMFILE || errno == ENFILE) {
                /* out of descriptors: wait for connections to end rather than spin */
                Tarnic::warning("capture: out of file descriptors");
                // Watches the pipe alone, as the connection still waiting would make fds[0] ready
                // at once; a worker that ends cuts the 100 ms short.
                poll(&fds[1], 1, 100);
            }
            continue;
        }

        /* connector: each CONNECT packet brings one connection */
        Channel_packet packet;
        switch (Channel_io::receive(fd, packet, 0)) {
        case Channel_io::Receive_result::OK:
            if (packet.header.kind == CONNECT && packet.num_fds() == 1 && packet.header.size == 0)
                _adopt(Unique_fd(packet.take_fd(0)));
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
            // The connector's end is no failure to wait, so `failure` stays empty as it does after
            // stop().
            running = false;
            break;
        }
    }
    // Reached from every way out of the loop, also after a failed poll, so no worker or reread is
    // still running when run() returns.
    _reap(true);
    _join_reader();
    return failure;
}

} /* namespace Capture::Service */
