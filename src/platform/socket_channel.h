// SPDX-License-Identifier: Apache-2.0
/*
 * Session channels over UNIX SOCK_SEQPACKET sockets.
 *
 * Framing. Every message is one packet: a 16-byte header followed by
 * `size` bytes of payload, with `num_fds` file descriptors attached as
 * SCM_RIGHTS, and after the payload one u64 per descriptor that announces
 * its size (the file's size when it was sent; 0 for other descriptors). A
 * packet never exceeds MAX_PACKET bytes or MAX_FDS descriptors. The kinds CALL, REPLY and ERROR
 * belong to the transport; the protocol spoken over the channel (session requests, upgrades, close)
 * adds kinds of its own from FIRST_PROTOCOL_KIND on.
 *
 *   CALL   payload: the call message's used data; its capabilities as fds
 *   REPLY  payload: the call's result code (signed 64-bit), then the reply
 *          data; the reply capabilities as fds
 *   ERROR  payload: a 32-bit reason code, then optionally a text (no NUL)
 *          that says why in the peer's words; the request was refused
 *
 * An answer carries the sequence number of the packet it answers.
 *
 * Socket_channel is the capability object of one session: call() sends a
 * call and waits for its reply, at most the channel's timeout. The timeout
 * is the socket's own receive timeout option, so that a call costs one
 * send and one receive and no poll. It returns
 * -1 on every failure (an invalid or unsendable message, a peer that is
 * gone, a timeout, an answer out of sequence, an ERROR answer, a reply that
 * does not fit), never raising SIGPIPE. A channel whose transport failed is
 * broken: it shuts its socket down and fails every later call at once.
 * Calls from several threads are served one after the other. An ERROR
 * answer to a call is told to the channel's Channel_error_sink, if it has
 * one, before call() returns -1.
 *
 * Dataspaces travel as memfd descriptors and arrive as Memfd_dataspace
 * capabilities, checked against their announced size; a reply descriptor
 * that is no sealed memfd of that size is dropped, so that the reply lacks
 * the capability.
 */
#pragma once

#include "platform/ipc.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace Tarnic {

struct Channel_header
{
    unsigned magic;
    unsigned short kind;
    unsigned short num_fds;
    unsigned seq;
    unsigned size; /* payload bytes after the header */
};

static_assert(sizeof(Channel_header) == 16);

struct Channel
{
    enum : unsigned {
        MAGIC       = 0x31434e54, /* "TNC1" as little-endian bytes */
        MAX_PACKET  = 512,
        MAX_FDS     = 4,
        MAX_PAYLOAD = MAX_PACKET - sizeof(Channel_header),
    };

    enum Kind : unsigned short {
        CALL                = 1,
        REPLY               = 2,
        ERROR               = 3,
        FIRST_PROTOCOL_KIND = 16,
    };

    /*
     * SOCKET_TIMEOUT: wait in the receiving system call itself, as long as
     * the socket's receive timeout option (SO_RCVTIMEO) allows; a signal
     * starts that wait again
     */
    enum : int { DEFAULT_TIMEOUT_MS = 10000, WAIT_FOREVER = -1, SOCKET_TIMEOUT = -2 };
};

/*
 * One received packet. Descriptors that arrived with it are closed by its
 * destructor unless taken with take_fd().
 */
class TARNIC_EXPORT Channel_packet : Noncopyable
{
public:
    Channel_header header{};
    char payload[Channel::MAX_PAYLOAD]{};

private:
    Unique_fd _fds[Channel::MAX_FDS]{};
    unsigned long _fd_sizes[Channel::MAX_FDS]{};
    unsigned _num_fds = 0;

    friend struct Channel_io;

public:
    Channel_packet() = default;
    ~Channel_packet() { close_fds(); }

    unsigned num_fds() const { return _num_fds; }

    /* the descriptor now belongs to the caller; -1 if there is none */
    int take_fd(unsigned i);

    /* the size its sender announced for descriptor i */
    unsigned long fd_size(unsigned i) const { return i < _num_fds ? _fd_sizes[i] : 0; }

    void close_fds();
};

struct TARNIC_EXPORT Channel_io
{
    enum class Receive_result {
        OK,
        CLOSED, /* the peer closed its end, or the socket is shut down */
        TIMEOUT,
        MALFORMED, /* too short, too long, wrong magic or size, descriptors not as announced */
        FAILED,    /* any other socket error */
    };

    /*
     * Send one packet within `timeout_ms` (WAIT_FOREVER: no limit). The
     * descriptors stay the caller's. False on any failure, also when the
     * payload and the descriptors' sizes exceed MAX_PACKET.
     */
    static bool send(int fd, unsigned kind, unsigned seq, void const *payload, unsigned long size,
                     int const *fds, unsigned num_fds, int timeout_ms);

    /*
     * Receive one packet within `timeout_ms` (WAIT_FOREVER: no limit;
     * SOCKET_TIMEOUT: the limit of the socket's option, on a blocking
     * socket). Without a limit the wait is the receive itself, with a poll
     * only on a non-blocking socket. For MALFORMED, the header is
     * filled in as far as it arrived (zero otherwise), so that the refusal
     * can name the sequence number.
     */
    static Receive_result receive(int fd, Channel_packet &packet, int timeout_ms);

    /* send an ERROR answer with `reason` and, unless null, `text` (cut to fit a packet) */
    static bool send_error(int fd, unsigned seq, unsigned reason, int timeout_ms,
                           char const *text = nullptr);
};

/* told about each ERROR answer to a call: its reason and the peer's text (may be empty) */
struct TARNIC_EXPORT Channel_error_sink : Interface
{
    virtual void call_refused(unsigned reason, char const *text, unsigned long length) = 0;
};

class TARNIC_EXPORT Socket_channel : public Capability_object
{
private:
    Unique_fd const _fd;
    int const _timeout_ms;
    int const _receive_timeout;        /* what receive() is given: SOCKET_TIMEOUT where it can be */
    Channel_error_sink *const _errors; /* refers to the owner's sink, or null */
    Mutex _mutex{};
    bool _broken  = false; /* accessed atomically */
    unsigned _seq = 0;     /* guarded by _mutex */

    void _break();

public:
    /* take ownership of a connected SOCK_SEQPACKET socket */
    explicit Socket_channel(int fd, int timeout_ms = Channel::DEFAULT_TIMEOUT_MS,
                            Channel_error_sink *errors = nullptr);

    ~Socket_channel() override;

    Socket_channel(Socket_channel const &)            = delete;
    Socket_channel &operator=(Socket_channel const &) = delete;

    long call(Msgbuf_base &call, Msgbuf_base &reply, unsigned long reply_caps) override;

    /*
     * Send a protocol packet and wait for its answer. Returns the answer's
     * kind with the answer in `answer`, or -1 when the transport failed
     * (the channel is broken then).
     */
    long exchange(unsigned kind, void const *payload, unsigned long size, Channel_packet &answer);

    /* end the channel: later calls fail at once, the peer sees the socket closed */
    void shutdown();

    bool broken() const { return __atomic_load_n(&_broken, __ATOMIC_ACQUIRE); }

    int fd() const { return _fd.get(); }
};

} /* namespace Tarnic */
