// SPDX-License-Identifier: Apache-2.0
#include "platform/socket_channel.h"

#include "platform/dataspace.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

using Tarnic::Channel;
using Tarnic::Channel_io;
using Tarnic::Channel_packet;
using Tarnic::Socket_channel;

namespace {

/* a point in time after which waiting stops; none for WAIT_FOREVER */
struct Deadline
{
    bool forever;
    timespec at{};

    // Every negative timeout means no limit, so SOCKET_TIMEOUT (-2) counts as forever here just as
    // WAIT_FOREVER does.
    explicit Deadline(int timeout_ms) : forever(timeout_ms < 0)
    {
        if (forever) return;
        clock_gettime(CLOCK_MONOTONIC, &at);
        at.tv_sec += timeout_ms / 1000;
        at.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
        // tv_nsec must stay below one second, so a carry goes to tv_sec: 2500 ms added to a clock
        // at 700000000 ns gives 1200000000, which becomes one more second and 200000000 ns.
        if (at.tv_nsec >= 1000000000L) {
            at.tv_sec += 1;
            at.tv_nsec -= 1000000000L;
        }
    }

    /* milliseconds left, rounded up; -1 for no limit */
    int left_ms() const
    {
        if (forever) return -1;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long const ns =
            (long long)(at.tv_sec - now.tv_sec) * 1000000000LL + (at.tv_nsec - now.tv_nsec);
        if (ns <= 0) return 0;
        // Rounding down would turn the last part of a millisecond into 0, and poll would give up
        // before the deadline: 1 ns left gives 1, 1500000 ns give 2.
        return (int)((ns + 999999) / 1000000);
    }
};

/* wait for `events`; false on timeout or error. POLLHUP/POLLERR count as ready */
bool wait_for(int fd, short events, Deadline const &deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // The remaining time is worked out anew on each round, so signals that interrupt poll do
        // not stretch the limit.
        int const left = deadline.left_ms();
        int const n    = poll(&p, 1, left);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

/* the size a descriptor is announced with: its file's size, 0 for other kinds */
uint64_t announced_size(int fd)
{
    struct stat st
    {};
    // A negative st_size is refused before the cast below, which would make it a huge unsigned
    // number.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return 0;
    return (uint64_t)st.st_size;
}

/*
 * SOCKET_TIMEOUT once the socket's receive option holds `timeout_ms`; else
 * `timeout_ms` itself (a non-blocking socket, no limit, or a look only)
 */
int receive_timeout(int fd, int timeout_ms)
{
    // A zero limit must not reach SO_RCVTIMEO, where a zero timeval means waiting without end.
    if (timeout_ms <= 0) return timeout_ms;
    int const status = fcntl(fd, F_GETFL);
    // On a non-blocking socket recvmsg reports EAGAIN at once, which receive() would take for an
    // expired option if it were given SOCKET_TIMEOUT.
    if (status < 0 || (status & O_NONBLOCK)) return timeout_ms;
    timeval const limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    // If the option cannot be set, the plain number goes back and receive() keeps the limit with
    // poll instead.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) return timeout_ms;
    return Channel::SOCKET_TIMEOUT;
}

} /* anonymous namespace */

// The slot is emptied but _num_fds and the announced size stay, so the other indices and
// fd_size(i) remain valid after a take.
int Channel_packet::take_fd(unsigned i) { return i < _num_fds ? _fds[i].release() : -1; }

void Channel_packet::close_fds()
{
    for (Unique_fd &fd : _fds) fd.reset();
    for (unsigned long &size : _fd_sizes) size = 0;
    _num_fds = 0;
}

bool Channel_io::send(int fd, unsigned kind, unsigned seq, void const *payload, unsigned long size,
                      int const *fds, unsigned num_fds, int timeout_ms)
{
    // The count is checked first so that the subtraction cannot wrap. The announced sizes share
    // the packet with the payload: 496 bytes are free without descriptors, 464 with four (496 - 4
    // * 8).
    if (num_fds > Channel::MAX_FDS || size > Channel::MAX_PAYLOAD - num_fds * sizeof(uint64_t))
        return false;

    Channel_header header{Channel::MAGIC, (unsigned short)kind, (unsigned short)num_fds, seq,
                          (unsigned)size};

    uint64_t fd_sizes[Channel::MAX_FDS]{};
    for (unsigned i = 0; i < num_fds; i++) fd_sizes[i] = announced_size(fds[i]);

    // The three pieces go out as one packet without being copied together; with no descriptors the
    // third piece is empty. The const_cast is needed because iovec has no const pointer, though
    // sendmsg only reads.
    iovec iov[3] = {{&header, sizeof(header)},
                    {const_cast<void *>(payload), size},
                    {fd_sizes, num_fds * sizeof(uint64_t)}};

    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * Channel::MAX_FDS)]{};

    msghdr msg{};
    msg.msg_iov    = iov;
    msg.msg_iovlen = 3;
    if (num_fds) {
        msg.msg_control    = control;
        // The buffer length counts the padding after the descriptors (CMSG_SPACE), while cmsg_len
        // below must not (CMSG_LEN), since the receiver derives the number of descriptors from it.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * num_fds);
        cmsghdr *cmsg      = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level   = SOL_SOCKET;
        cmsg->cmsg_type    = SCM_RIGHTS;
        cmsg->cmsg_len     = CMSG_LEN(sizeof(int) * num_fds);
        memcpy(CMSG_DATA(cmsg), fds, sizeof(int) * num_fds);
    }

    Deadline const deadline(timeout_ms);
    for (;;) {
        // MSG_DONTWAIT keeps the wait in wait_for(), where the deadline applies, even on a
        // blocking socket; MSG_NOSIGNAL turns SIGPIPE into an EPIPE error.
        ssize_t const n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == (ssize_t)(sizeof(header) + size + num_fds * sizeof(uint64_t))) return true;
        if (n >= 0) return false; /* a packet socket sends all or nothing */
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Readiness may also mean a hangup or error; the next sendmsg then reports it and ends the
        // loop.
        if (!wait_for(fd, POLLOUT, deadline)) return false;
    }
}

Channel_io::Receive_result Channel_io::receive(int fd, Channel_packet &packet, int timeout_ms)
{
    // A packet may be used for several receives, so descriptors left from the last one are closed
    // before new ones are stored.
    packet.close_fds();
    packet.header = Channel_header{};

    /* one byte more than the largest packet, so that an oversized one shows */
    char buf[Channel::MAX_PACKET + 1];
    iovec iov{buf, sizeof(buf)};

    /* room for more descriptors than allowed, so that excess ones are seen and closed */
    enum { FD_ROOM = Channel::MAX_FDS * 4 };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * FD_ROOM)];

    /*
     * Where nothing but the socket bounds the wait, recvmsg itself waits: one
     * system call a packet. A finite limit looks first and polls after.
     */
    bool const wait_in_receive =
        timeout_ms == Channel::WAIT_FOREVER || timeout_ms == Channel::SOCKET_TIMEOUT;
    // MSG_CMSG_CLOEXEC marks arriving descriptors close-on-exec as they are installed, leaving no
    // moment in which another thread's fork and exec could inherit them.
    int const flags = (wait_in_receive ? 0 : MSG_DONTWAIT) | MSG_CMSG_CLOEXEC;

    msghdr msg{};
    Deadline const deadline(timeout_ms);
    ssize_t n = 0;
    for (;;) {
        // recvmsg writes to the msghdr, so every attempt starts with a fresh one and the full
        // control length.
        msg                = msghdr{};
        msg.msg_iov        = &iov;
        msg.msg_iovlen     = 1;
        msg.msg_control    = control;
        msg.msg_controllen = sizeof(control);

        n = recvmsg(fd, &msg, flags);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        if (errno == ECONNRESET || errno == EPIPE || errno == ENOTCONN)
            return Receive_result::CLOSED;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Receive_result::FAILED;
        /* the socket's option ran out; or a non-blocking socket has nothing yet */
        if (timeout_ms == Channel::SOCKET_TIMEOUT) return Receive_result::TIMEOUT;
        if (!wait_for(fd, POLLIN, deadline)) return Receive_result::TIMEOUT;
    }

    /* own every descriptor that came along, so none leaks; those past the limit close at once */
    unsigned long num_received = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The data length without the control header gives the count: two descriptors make 8
        // bytes, and 8 / 4 is 2.
        unsigned long const count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (unsigned long i = 0; i < count; i++) {
            int fd_in = -1;
            memcpy(&fd_in, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            Unique_fd received(fd_in);
            // The count goes on past the limit while only the first four are stored; a fifth stays
            // in `received`, which closes it at the end of this round.
            if (num_received++ < Channel::MAX_FDS)
                packet._fds[packet._num_fds++] = std::move(received);
        }
    }
    // MSG_CTRUNC says the control data did not fit even the larger room, so the set of descriptors
    // is incomplete.
    bool const too_many_fds = (msg.msg_flags & MSG_CTRUNC) || num_received > Channel::MAX_FDS;

    /* a zero-length read is the peer's end of the connection */
    if (n == 0) {
        packet.close_fds();
        return Receive_result::CLOSED;
    }

    unsigned long const length = (unsigned long)n;
    if (length >= sizeof(Channel_header)) memcpy(&packet.header, buf, sizeof(Channel_header));

    Channel_header const &h          = packet.header;
    unsigned long const trailer_size = packet._num_fds * sizeof(uint64_t);
    // The minimum length is tested before h.size is compared, so the subtraction cannot wrap, and
    // the trailer is sized by the descriptors that really arrived. A 44-byte packet with one
    // descriptor must announce 44 - 16 - 8 = 20 payload bytes. Passing all tests also bounds
    // h.size to what `payload` holds.
    bool const malformed =
        too_many_fds || (msg.msg_flags & MSG_TRUNC) || length > Channel::MAX_PACKET ||
        length < sizeof(Channel_header) + trailer_size || h.magic != Channel::MAGIC ||
        h.size != length - sizeof(Channel_header) - trailer_size || h.num_fds != packet._num_fds;
    if (malformed) {
        packet.close_fds();
        if (length < sizeof(Channel_header) || h.magic != Channel::MAGIC)
            packet.header = Channel_header{};
        return Receive_result::MALFORMED;
    }

    // Only h.size bytes are written; the rest of `payload` keeps its earlier content, so readers
    // must stop at header.size.
    memcpy(packet.payload, buf + sizeof(Channel_header), h.size);
    for (unsigned i = 0; i < packet._num_fds; i++) {
        uint64_t announced = 0;
        // The sizes follow the payload directly and may be unaligned, hence memcpy: after 20
        // payload bytes the second one starts at 16 + 20 + 8 = 44.
        memcpy(&announced, buf + sizeof(Channel_header) + h.size + i * sizeof(uint64_t),
               sizeof(announced));
        packet._fd_sizes[i] = (unsigned long)announced;
    }
    return Receive_result::OK;
}

bool Channel_io::send_error(int fd, unsigned seq, unsigned reason, int timeout_ms, char const *text)
{
    char payload[Channel::MAX_PAYLOAD];
    memcpy(payload, &reason, sizeof(reason));
    unsigned long size = sizeof(reason);
    // The text stops at 492 characters, the 496 payload bytes less the reason code, and its NUL is
    // not sent.
    for (; text && *text && size < sizeof(payload); text++) payload[size++] = *text;
    return send(fd, Channel::ERROR, seq, payload, size, nullptr, 0, timeout_ms);
}

Socket_channel::Socket_channel(int fd, int timeout_ms, Channel_error_sink *errors)
    : _fd(fd),
      _timeout_ms(timeout_ms),
      _receive_timeout(receive_timeout(fd, timeout_ms)),
      _errors(errors)
{}

Socket_channel::~Socket_channel() = default;

void Socket_channel::_break()
{
    // The flag is set before the socket goes down, so whoever sees the shutdown's effect finds
    // broken() true. The descriptor is only shut down, not closed: its number stays reserved while
    // another thread may still be using it.
    __atomic_store_n(&_broken, true, __ATOMIC_RELEASE);
    ::shutdown(_fd.get(), SHUT_RDWR);
}

// Takes no lock on purpose of control flow: a running call holds _mutex while it waits, and
// shutting the socket down is what wakes it.
void Socket_channel::shutdown() { _break(); }

long Socket_channel::exchange(unsigned kind, void const *payload, unsigned long size,
                              Channel_packet &answer)
{
    Mutex::Guard guard(_mutex);

    // Tested under the lock, because the call this thread waited for may have broken the channel.
    if (broken()) return -1;

    unsigned const seq = ++_seq;
    if (!Channel_io::send(_fd.get(), kind, seq, payload, size, nullptr, 0, _timeout_ms)) {
        _break();
        return -1;
    }
    // A wrong sequence number breaks the channel too, since after it requests and answers could no
    // longer be paired reliably. An ERROR answer with the right number is returned as its kind,
    // for the caller to judge.
    if (Channel_io::receive(_fd.get(), answer, _receive_timeout) !=
            Channel_io::Receive_result::OK ||
        answer.header.seq != seq) {
        answer.close_fds();
        _break();
        return -1;
    }
    return answer.header.kind;
}

long Socket_channel::call(Msgbuf_base &call, Msgbuf_base &reply, unsigned long reply_caps)
{
    /* a capability travels as its memory's descriptor; others cannot leave the process */
    int fds[Channel::MAX_FDS];
    unsigned const num_fds = (unsigned)call.used_caps();
    if (num_fds > Channel::MAX_FDS) return -1;
    for (unsigned i = 0; i < num_fds; i++) {
        Capability_object const *obj = call.cap(i).object();
        // The descriptors are borrowed from the capabilities in `call` and are not closed here.
        fds[i]                       = obj ? obj->dataspace_fd() : -1;
        if (fds[i] < 0) return -1;
    }
    // The same limit as in send(), tested beforehand because a failing send() breaks the channel,
    // while a message refused here leaves it usable.
    if (call.data_size() > Channel::MAX_PAYLOAD - num_fds * sizeof(uint64_t)) return -1;

    // Declared outside the locked block, so the answer is decoded, and the error sink called,
    // after other callers may proceed.
    Channel_packet answer;
    {
        Mutex::Guard guard(_mutex);

        if (broken()) return -1;

        unsigned const seq = ++_seq;
        if (!Channel_io::send(_fd.get(), Channel::CALL, seq, call.data(), call.data_size(), fds,
                              num_fds, _timeout_ms)) {
            _break();
            return -1;
        }
        if (Channel_io::receive(_fd.get(), answer, _receive_timeout) !=
                Channel_io::Receive_result::OK ||
            answer.header.seq != seq ||
            (answer.header.kind != Channel::REPLY && answer.header.kind != Channel::ERROR)) {
            _break();
            return -1;
        }
    }

    /* a refused call leaves the channel usable */
    if (answer.header.kind == Channel::ERROR) {
        unsigned reason = 0;
        if (_errors && answer.header.size >= sizeof(reason)) {
            memcpy(&reason, answer.payload, sizeof(reason));
            // The text has no terminating NUL and lies in the local `answer`, so the sink must use
            // the length and copy what it wants to keep. A payload of just 4 bytes gives length 0.
            _errors->call_refused(reason, answer.payload + sizeof(reason),
                                  answer.header.size - sizeof(reason));
        }
        return -1;
    }

    long long result = 0;
    if (answer.header.size < sizeof(result)) return -1;
    memcpy(&result, answer.payload, sizeof(result));

    // The test above keeps this from wrapping; a 20-byte payload leaves 12 bytes of reply data.
    unsigned long const data_size = answer.header.size - sizeof(result);
    // Tested before the reset, so a reply that does not fit leaves the caller's message as it was.
    if (data_size > reply.capacity()) return -1;

    reply.reset();
    memcpy(reply.data(), answer.payload + sizeof(result), data_size);
    reply.data_size(data_size);

    // Descriptors beyond reply_caps are not taken and are closed when `answer` goes away.
    for (unsigned i = 0; i < answer.num_fds() && i < reply_caps; i++) {
        Native_capability ds = Memfd_dataspace::adopt(answer.take_fd(i), answer.fd_size(i));
        if (ds.valid()) reply.insert(ds);
    }
    return (long)result;
}
