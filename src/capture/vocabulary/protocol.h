// SPDX-License-Identifier: Apache-2.0
/*
 * The wire protocol between a component and the capture service.
 *
 * Transport: UNIX SOCK_SEQPACKET sockets, one packet per message, framed as
 * platform/socket_channel.h says (16-byte header: magic, kind, number of
 * descriptors, sequence number, payload size; at most 512 bytes and four
 * descriptors a packet). Every request carries a sequence number that its
 * answer repeats. All numbers are little-endian.
 *
 * A connection starts unbound. Its first message must be a session request;
 * once accepted, the connection is the session's channel and carries its
 * remote calls, its upgrades and finally its close:
 *
 *   client                                   service
 *   SESSION_REQUEST  "label=..., ..."   ->
 *                                      <-   SESSION_ACCEPTED   (empty)
 *                                      or   SESSION_REFUSED    u32 Refusal, optionally a
 *                                                              text (the limit that refused,
 *                                                              a LABEL_NOT_ALLOWED of the
 *                                                              policy, the source that cannot
 *                                                              be opened), then the service
 *                                                              closes the connection
 *   CALL  u64 function, arguments       ->
 *                                      <-   REPLY   i64 result code 0, result data,
 *                                                   descriptors of capability results
 *                                      or   ERROR   u32 Error, then the service's
                                                  words for it (text, no NUL)
 *   UPGRADE "ram_quota=8K, cap_quota=0" ->
 *                                      <-   UPGRADED (empty)  or  ERROR
 *   CLOSE (empty)                       ->
 *                                      <-   CLOSED (empty), then the service closes
 *
 * A connection that ends without CLOSE ends its session all the same. A
 * connection the service does not take at all (a peer of another user, too
 * many connections) gets SESSION_REFUSED with sequence number 0 at once,
 * before its request, and is closed.
 *
 * Session request text: comma-separated `key=value` pairs, blanks allowed
 * around them, a trailing comma allowed; at most MAX_ARGS - 1 bytes (a
 * trailing NUL in the payload is allowed). Values are a double-quoted text
 * without quotes inside, or a bare word without blanks, commas and quotes.
 * Required: `label` (quoted), `ram_quota` in byte-count notation (0, nK, nM,
 * nG or a plain number of bytes), `cap_quota` (decimal). Other keys are
 * allowed and ignored; a known key given twice, a missing required key, a
 * syntax error or a number that does not fit 64 bits refuses the request.
 * The upgrade text has the same syntax with `ram_quota` and `cap_quota`,
 * each optional (0 when missing).
 *
 * Remote calls: the CALL payload is the call message's used data, exactly
 * as the client marshals it; the function numbers, argument and result
 * layouts and sizes are those of plugin/capture_session.h, used here
 * unchanged, so the two sides cannot disagree:
 *
 *   buffer      number, Buffer_attr       reply data: u32 Buffer_result
 *   dataspace   number                    reply data: none; one descriptor,
 *                                         the buffer's memfd (none before a buffer)
 *   capture_at  number, Point             reply data: Affected_rects
 *
 * Buffer_result: 0 the buffer exists; 1 the session's RAM quota cannot pay
 * for it; 2 its capability quota cannot. A width or height of 0 or above
 * MAX_AREA is refused with ERROR BAD_ARGUMENT; so is a viewport larger than
 * the buffer. A new buffer replaces the old one (its quota is freed first).
 * The quota costs are listed in capture/service/sessions/session.h.
 *
 * The service's own RAM budget bounds all sessions together, whatever they
 * were donated. A session request it cannot hold is refused with
 * SERVICE_OUT_OF_RAM, a buffer it cannot hold gets ERROR SERVICE_OUT_OF_RAM
 * (no upgrade would help, so the client's request loop ends at once); the
 * text after either reason names the budget.
 *
 * Pixels: 32 bits each, little-endian XRGB (bytes B, G, R, 0), rows packed,
 * width * height * 4 bytes from the start of the memfd. capture_at(x, y)
 * fills the buffer with the screen region whose top-left corner is (x, y);
 * screen parts outside the source are black. Its result lists up to three
 * rectangles, in buffer coordinates, that changed since the session's
 * previous capture; unused entries are all zero.
 *
 * Every packet is checked for framing, kind, state and size before it is
 * used. A bad one gets an ERROR answer (or, when it cannot be named by a
 * sequence number, an ERROR with sequence number 0), is logged, and the
 * connection goes on; a connection that sends MAX_BAD_MESSAGES bad packets
 * is closed.
 *
 * Embedded services are reached through a connector socket instead of a
 * listening one: each CONNECT packet on it carries one descriptor, the
 * service's end of a fresh socket pair, which then behaves exactly like an
 * accepted connection. CONNECT gets no answer.
 */
#pragma once

#include "plugin/capture_session.h"

#include "platform/socket_channel.h"

#include <cstdint>

namespace Capture::Protocol {

using Tarnic::Channel;

enum Kind : unsigned short {
    CALL             = Channel::CALL,
    REPLY            = Channel::REPLY,
    ERROR            = Channel::ERROR,
    SESSION_REQUEST  = Channel::FIRST_PROTOCOL_KIND,
    SESSION_ACCEPTED = Channel::FIRST_PROTOCOL_KIND + 1,
    SESSION_REFUSED  = Channel::FIRST_PROTOCOL_KIND + 2,
    UPGRADE          = Channel::FIRST_PROTOCOL_KIND + 3,
    UPGRADED         = Channel::FIRST_PROTOCOL_KIND + 4,
    CLOSE            = Channel::FIRST_PROTOCOL_KIND + 5,
    CLOSED           = Channel::FIRST_PROTOCOL_KIND + 6,
    CONNECT          = Channel::FIRST_PROTOCOL_KIND + 7,
};

/* reasons of SESSION_REFUSED */
enum class Refusal : uint32_t {
    MALFORMED_ARGS     = 1,
    LABEL_NOT_ALLOWED  = 2,
    INSUFFICIENT_RAM   = 3, /* the donation does not pay for the session object */
    INSUFFICIENT_CAPS  = 4,
    TOO_MANY_SESSIONS  = 5, /* also before any request, when the connections are too many */
    UID_NOT_ALLOWED    = 6, /* before any request: the peer is not of the service's user */
    SERVICE_OUT_OF_RAM = 7, /* the service's RAM budget cannot hold the session */
    SOURCE_UNAVAILABLE = 8, /* the source of the label's rule cannot be opened now */
};

inline char const *describe(Refusal r)
{
    switch (r) {
    case Refusal::MALFORMED_ARGS:
        return "malformed arguments";
    case Refusal::LABEL_NOT_ALLOWED:
        return "label not allowed";
    case Refusal::INSUFFICIENT_RAM:
        return "the RAM donation does not pay for the session";
    case Refusal::INSUFFICIENT_CAPS:
        return "the capability donation does not pay for the session";
    case Refusal::TOO_MANY_SESSIONS:
        return "too many sessions";
    case Refusal::UID_NOT_ALLOWED:
        return "the service does not serve this user";
    case Refusal::SERVICE_OUT_OF_RAM:
        return "the service's RAM budget is used up";
    case Refusal::SOURCE_UNAVAILABLE:
        return "its source cannot be opened";
    }
    return "refused";
}

/* reasons of ERROR; the text after the reason says why in the service's words */
enum class Error : uint32_t {
    MALFORMED_PACKET   = 1, /* framing: size, magic, descriptors */
    UNKNOWN_KIND       = 2,
    OUT_OF_ORDER       = 3, /* a kind that the connection's state does not allow */
    BAD_CALL           = 4, /* unknown function number or wrong message size */
    BAD_ARGUMENT       = 5, /* e.g. a buffer area of zero or beyond MAX_AREA */
    NO_BUFFER          = 6, /* capture_at before a buffer exists */
    CAPTURE_FAILED     = 7, /* the source could not deliver */
    MALFORMED_UPGRADE  = 8,
    UNEXPECTED_FDS     = 9,  /* descriptors where the kind carries none */
    NO_MEMORY          = 10, /* the service could not get memory that the quota paid for */
    SERVICE_OUT_OF_RAM = 11, /* the service's RAM budget cannot hold the buffer */
};

inline char const *describe(Error e)
{
    switch (e) {
    case Error::MALFORMED_PACKET:
        return "a malformed packet";
    case Error::UNKNOWN_KIND:
        return "a packet of unknown kind";
    case Error::OUT_OF_ORDER:
        return "a packet out of order";
    case Error::BAD_CALL:
        return "a bad call";
    case Error::BAD_ARGUMENT:
        return "a bad argument";
    case Error::NO_BUFFER:
        return "a capture without a buffer";
    case Error::CAPTURE_FAILED:
        return "the capture failed";
    case Error::MALFORMED_UPGRADE:
        return "a malformed upgrade";
    case Error::UNEXPECTED_FDS:
        return "descriptors where none belong";
    case Error::NO_MEMORY:
        return "the service is out of memory";
    case Error::SERVICE_OUT_OF_RAM:
        return "the service's RAM budget is used up";
    }
    return "an error";
}

enum : unsigned {
    MAX_ARGS         = 160,  /* session request and upgrade texts, NUL included */
    MAX_AREA         = 8192, /* largest buffer width and height */
    MAX_BAD_MESSAGES = 32,
};

/* the wire types of the remote calls, as the client defines them */
using Capture::Affected_rects;
using Capture::Area;
using Capture::Buffer_attr;
using Capture::Buffer_result;
using Capture::Rect;
using Position = Capture::Point;

using Rpc_buffer     = Capture::Session::Rpc_buffer;
using Rpc_dataspace  = Capture::Session::Rpc_dataspace;
using Rpc_capture_at = Capture::Session::Rpc_capture_at;

} /* namespace Capture::Protocol */
