// SPDX-License-Identifier: Apache-2.0
#include "capture/service/serving/peer_connection.h"

#include "platform/log.h"
#include "util/byte_count.h"

#include <cstring>

namespace Capture::Service {

using Tarnic::Channel;
using Tarnic::Channel_io;
using Tarnic::Channel_packet;
using namespace Protocol;

namespace {

/* a label printed with its length known, quotes around it */
struct Quoted
{
    // A reference, not a copy: a Quoted is made as a temporary within the log call, and the label
    // has to live until that call is done.
    std::string const &text;
    void print(Tarnic::Output &out) const
    {
        out.out_char('"');
        out.out_string(text.c_str(), text.size());
        out.out_char('"');
    }
};

/*
 * "fit (640x360 at 0,60)": the view, and where the screen lands in the
 * 640 x 480 buffer that the system's clients ask for, where the size is known
 */
std::string placement_text(View_spec const &view, std::optional<Screen_size> screen)
{
    std::string text = view_text(view);
    if (!screen) return text;
    // A 1920x1080 screen fitted to the width of 640 is 640 * 1080 / 1920 = 360 high and leaves
    // (480 - 360) / 2 = 60 lines above it, which gives the sample text above.
    Protocol::Rect const r = view_layout(view, Protocol::Position{0, 0}, *screen, 640, 480).shown;
    return text + " (" + std::to_string(r.w) + "x" + std::to_string(r.h) + " at " +
           std::to_string(r.x) + "," + std::to_string(r.y) + ")";
}

} /* anonymous namespace */

Peer_connection::Peer_connection(int fd, Peer peer, Admission &admission,
                                 std::function<void()> last_answer)
    : _fd(fd),
      _peer(peer),
      _admission(admission),
      _last_answer(std::move(last_answer))
{}

// Does nothing after serve() has run, since _end_session() returns early once the session is gone.
Peer_connection::~Peer_connection() { _end_session(); }

// A negative `fd` sends no descriptor. The handlers pass a false result up to serve(), whose loop
// then ends the connection.
bool Peer_connection::_send(unsigned kind, unsigned seq, void const *payload, unsigned long size,
                            int fd)
{
    return Channel_io::send(_fd, kind, seq, payload, size, fd >= 0 ? &fd : nullptr, fd >= 0 ? 1 : 0,
                            SEND_TIMEOUT_MS);
}

bool Peer_connection::_reply(unsigned seq, void const *data, unsigned long size, int fd)
{
    // Room for the 8-byte result and the largest answer sent here, the rectangles of capture_at. A
    // larger `size` is turned away before the copy.
    char payload[8 + sizeof(Affected_rects)]{};
    if (size > sizeof(payload) - 8) return false;
    // An answer built here starts with result 0; calls that fail are answered with an ERROR packet
    // instead. An exhausted quota still counts as an answered call: its Buffer_result follows the
    // 0.
    int64_t const result = 0;
    memcpy(payload, &result, 8);
    // The dataspace call passes a null `data` with size 0, and memcpy must not be given a null
    // pointer.
    if (size) memcpy(payload + 8, data, size);
    return _send(REPLY, seq, payload, 8 + size, fd);
}

template <typename... ARGS>
void Peer_connection::_log_refusal(ARGS const &...args)
{
    // The count goes on past the limit: with LOGGED_REFUSALS at 4, the fifth refusal is only
    // counted, and serve() reports the surplus at the end.
    if (++_refusals <= LOGGED_REFUSALS) Tarnic::warning("capture: ", args...);
}

// The log gets the fixed `what`, while the peer gets the more detailed `why` if there is one.
bool Peer_connection::_refuse(unsigned seq, Error error, char const *what, std::string const &why)
{
    _log_refusal("refused message from pid ", (long)_peer.pid, ": ", what);
    return _answer_refusal(seq, error, why.empty() ? what : why.c_str());
}

bool Peer_connection::_refuse_failure(unsigned seq, Error error, std::string const &why)
{
    // Logged as an error and left out of _refusals, so LOGGED_REFUSALS does not limit it.
    // _answer_refusal() still counts it as a bad message, which bounds how often one connection
    // can get here.
    Tarnic::error("capture: ", why.c_str());
    return _answer_refusal(seq, error, why.c_str());
}

bool Peer_connection::_answer_refusal(unsigned seq, Error error, char const *text)
{
    // The answer goes out before the count is checked, so the message that reaches
    // MAX_BAD_MESSAGES is still answered and only then ends the connection. The count is never
    // reset, so refusals add up over the whole connection, however many good messages lie between
    // them.
    if (!Channel_io::send_error(_fd, seq, (unsigned)error, SEND_TIMEOUT_MS, text)) return false;
    if (++_bad_messages < MAX_BAD_MESSAGES) return true;
    Tarnic::warning("capture: closing the connection of pid ", (long)_peer.pid, " after ",
                    (unsigned)MAX_BAD_MESSAGES, " refused messages");
    return false;
}

bool Peer_connection::_session_request(Channel_packet const &p)
{
    unsigned const seq = p.header.seq;
    // Only the extra request is refused; the open session stays as it is.
    if (_session) return _refuse(seq, Error::OUT_OF_ORDER, "second session request");

    // Always returns false, so a refused session request ends the connection, unlike a refused
    // message. `refused` is taken by value because its words may be replaced here.
    auto refuse_session = [&](Refused refused, std::string const &label) {
        Refusal const r = refused.reason;
        if (r == Refusal::SERVICE_OUT_OF_RAM) refused.words = _budget_text("a session");
        _log_refusal("refused session of pid ", (long)_peer.pid, " (label ", Quoted{label},
                     "): ", describe(r),
                     refused.words.empty() ? "" : (" (" + refused.words + ")").c_str());
        // The payload is the 32-bit reason followed directly by the words, without a terminating
        // zero; with no words it is just the 4 bytes.
        std::string payload(sizeof(uint32_t), '\0');
        uint32_t const reason = (uint32_t)r;
        memcpy(payload.data(), &reason, sizeof(reason));
        // Must come before the send: once the peer has the refusal, what the callback does is
        // already done.
        if (_last_answer) _last_answer();
        _send(SESSION_REFUSED, seq, (payload + refused.words).data(),
              payload.size() + refused.words.size());
        return false;
    };

    std::optional<std::string_view> const text =
        payload_text(p.payload, p.header.size, MAX_ARGS - 1);
    // Unusable text and text that does not parse end the same way, as MALFORMED_ARGS. No label is
    // known at that point, so the log shows an empty one.
    std::optional<Session_args> const args = text ? parse_session_args(*text) : std::nullopt;
    if (!args) return refuse_session(Refused{Refusal::MALFORMED_ARGS}, "");

    auto admitted = _admission.admit(*args);
    if (Refused *r = std::get_if<Refused>(&admitted))
        return refuse_session(std::move(*r), args->label);

    /* a failed construction gives the slot and the charge back on its way out */
    Admitted &a     = std::get<Admitted>(admitted);
    // Refers into `admitted`, which lives until the end of the function. Only the slot and the
    // charge are moved out of it below, so the view and the rule can still be read for the log
    // line.
    Served const &s = a.served;
    _source         = s.source;
    // Comes before the session is built, so that the session's work on the source already runs
    // under the rules. On failure the peer gets no answer, and `admitted` gives the slot and the
    // charge back as it goes out of scope.
    if (!_confine_to(_source)) return false;
    _session = std::make_unique<Session_component>(*_source, s.view, _admission.ram_budget(),
                                                   std::move(a.charge), args->label,
                                                   args->ram_quota, args->cap_quota, a.surcharge);
    _slot.emplace(std::move(a.slot));

    /* the line waits for the answer, so that a stalled log never delays a peer */
    bool const sent = _send(SESSION_ACCEPTED, seq);
    // Written even if the answer could not be sent, because the session exists by now and
    // _end_session() will log its closing.
    Tarnic::log("capture: session opened, label ", Quoted{args->label}, ", pid ", (long)_peer.pid,
                ", ", s.rule.c_str(), ", ", _source->description().c_str(), ", view ",
                placement_text(s.view, _source->screen_size()).c_str());
    return sent;
}

bool Peer_connection::_confine_to(std::shared_ptr<Source const> const &source)
{
    if (_confined) return true; /* a later session of the connection keeps the first one's rules */
    try {
        std::shared_ptr<Sandbox::Ruleset const> const ruleset = _admission.session_ruleset(source);
        if (!ruleset) return true;
        // Has to run on the thread that runs serve(), since it is the calling thread that gets
        // confined. The flag below is set only once this has returned without throwing.
        ruleset->enter();
    } catch (Sandbox::Sandbox_error const &e) {
        Tarnic::error("capture: connection of pid ", (long)_peer.pid, " ended: ", e.what());
        return false;
    }
    _confined = true;
    return true;
}

bool Peer_connection::_upgrade(Channel_packet const &p)
{
    unsigned const seq = p.header.seq;
    if (!_session) return _refuse(seq, Error::OUT_OF_ORDER, "upgrade without a session");

    std::optional<std::string_view> const text =
        payload_text(p.payload, p.header.size, MAX_ARGS - 1);
    std::optional<Upgrade_args> const args = text ? parse_upgrade_args(*text) : std::nullopt;
    // The session is asked only if the arguments parsed; a quota it turns down gets the same
    // answer as malformed text.
    if (!args || !_session->upgrade(args->ram_quota, args->cap_quota))
        return _refuse(seq, Error::MALFORMED_UPGRADE, "malformed upgrade");
    return _send(UPGRADED, seq);
}

// Expects a session, which _call() has checked. Outcomes take three ways back: success and
// exhausted quotas as a Buffer_result in a normal reply, the service's own limit as an uncounted
// ERROR, and the rest as an ERROR that counts towards MAX_BAD_MESSAGES.
bool Peer_connection::_buffer(unsigned seq, Buffer_attr const &attr)
{
    using Outcome = Session_component::Buffer_outcome;
    Outcome outcome{};
    try {
        outcome = _session->buffer(attr);
    } catch (Capture_error const &e) {
        return _refuse_failure(seq, Error::CAPTURE_FAILED, e.what());
    }

    Buffer_result result = Buffer_result::OK;
    switch (outcome) {
    case Outcome::OK:
        result = Buffer_result::OK;
        break;
    case Outcome::OUT_OF_RAM:
        result = Buffer_result::OUT_OF_RAM;
        break;
    case Outcome::OUT_OF_CAPS:
        result = Buffer_result::OUT_OF_CAPS;
        break;
    case Outcome::OUT_OF_BUDGET: {
        /* the service's own limit, no fault of the peer's: not counted as a bad message */
        std::string const why = _budget_text("a buffer of " + std::to_string(attr.px.w) + "x" +
                                             std::to_string(attr.px.h));
        // Still counted in _refusals, so a peer that keeps asking for too large a buffer cannot
        // fill the log.
        _log_refusal("refused a buffer of pid ", (long)_peer.pid, ": ", why.c_str());
        return Channel_io::send_error(_fd, seq, (unsigned)Error::SERVICE_OUT_OF_RAM,
                                      SEND_TIMEOUT_MS, why.c_str());
    }
    case Outcome::BAD_AREA:
        return _refuse(seq, Error::BAD_ARGUMENT, "buffer of a size not served");
    case Outcome::NO_MEMORY: {
        std::string const why = std::string("cannot get a buffer of ") + std::to_string(attr.px.w) +
                                "x" + std::to_string(attr.px.h) + ": " +
                                std::strerror(_session->memory_error());
        return _refuse_failure(seq, Error::NO_MEMORY, why);
    }
    }
    return _reply(seq, &result, sizeof(result));
}

bool Peer_connection::_capture_at(unsigned seq, Position at)
{
    // Zeroed first, because the whole structure is sent, including entries the capture did not
    // fill.
    Affected_rects rects{};
    try {
        if (!_session->capture_at(at, rects))
            return _refuse(seq, Error::NO_BUFFER, "capture_at without a buffer");
    } catch (Capture_error const &e) {
        return _refuse_failure(seq, Error::CAPTURE_FAILED, e.what());
    }
    return _reply(seq, &rects, sizeof(rects));
}

bool Peer_connection::_call(Channel_packet const &p)
{
    unsigned const seq = p.header.seq;
    if (!_session) return _refuse(seq, Error::OUT_OF_ORDER, "call without a session");

    unsigned long const size = p.header.size;
    uint64_t function        = 0;
    // The payload is the 8-byte function number followed by the arguments. This check covers the
    // number; each case then compares the whole payload size with its CALL_SIZE before touching
    // the arguments, so the copies stay within what the packet brought.
    if (size < sizeof(function)) return _refuse(seq, Error::BAD_CALL, "call too short");
    memcpy(&function, p.payload, sizeof(function));
    char const *const args = p.payload + sizeof(function);

    switch (function) {
    case Rpc_buffer::NUMBER: {
        if (size != Rpc_buffer::CALL_SIZE)
            return _refuse(seq, Error::BAD_CALL, "buffer call of wrong size");
        Buffer_attr attr{};
        memcpy(&attr, args, sizeof(attr));
        return _buffer(seq, attr);
    }
    case Rpc_dataspace::NUMBER:
        if (size != Rpc_dataspace::CALL_SIZE)
            return _refuse(seq, Error::BAD_CALL, "dataspace call of wrong size");
        // There is no data beyond the result: the descriptor itself is the answer and travels with
        // the packet.
        return _reply(seq, nullptr, 0, _session->dataspace_fd());

    case Rpc_capture_at::NUMBER: {
        if (size != Rpc_capture_at::CALL_SIZE)
            return _refuse(seq, Error::BAD_CALL, "capture_at call of wrong size");
        Position at{};
        memcpy(&at, args, sizeof(at));
        return _capture_at(seq, at);
    }
    default:
        return _refuse(seq, Error::BAD_CALL, "unknown function");
    }
}

bool Peer_connection::_close(Channel_packet const &p)
{
    if (!_session) return _refuse(p.header.seq, Error::OUT_OF_ORDER, "close without a session");
    // The result does not matter, as the connection ends either way. The session is freed only
    // afterwards, in _end_session(), so CLOSED can reach the peer before its slot is free again.
    _send(CLOSED, p.header.seq);
    return false;
}

std::string Peer_connection::_budget_text(std::string const &what)
{
    return std::string("its RAM budget of ") +
           Tarnic::byte_count_text(_admission.ram_budget().limit()).text + " cannot hold " + what +
           " (--max-ram raises it)";
}

bool Peer_connection::_dispatch(Channel_packet const &p)
{
    // Checked ahead of the kind, so that no handler has to deal with descriptors; serve() closes
    // them after the refusal.
    if (p.num_fds()) return _refuse(p.header.seq, Error::UNEXPECTED_FDS, "descriptors sent");

    switch (p.header.kind) {
    case SESSION_REQUEST:
        return _session_request(p);
    case UPGRADE:
        return _upgrade(p);
    case CALL:
        return _call(p);
    case CLOSE:
        return _close(p);
    default:
        return _refuse(p.header.seq, Error::UNKNOWN_KIND, "unknown kind");
    }
}

void Peer_connection::_end_session()
{
    if (!_session) return;
    // Copied because the closing line is logged after the session is gone.
    std::string const label = _session->label();
    // The session uses the source by reference and must go first. The slot follows it, so that the
    // place is not given to another session while this one still holds its buffer.
    _session.reset();
    _slot.reset();
    _source.reset();
    Tarnic::log("capture: session closed, label ", Quoted{label}, ", pid ", (long)_peer.pid);
}

void Peer_connection::serve()
{
    Channel_packet packet;
    try {
        for (bool go_on = true; go_on;) {
            // Without a session a silent peer is dropped after 10 seconds; with one it may stay
            // idle for as long as it likes, so the TIMEOUT case below concerns only peers without
            // a session.
            int const timeout = _session ? (int)Channel::WAIT_FOREVER : (int)REQUEST_TIMEOUT_MS;
            switch (Channel_io::receive(_fd, packet, timeout)) {
            case Channel_io::Receive_result::OK:
                go_on = _dispatch(packet);
                break;
            case Channel_io::Receive_result::MALFORMED:
                // Handled like other refused messages: the connection goes on until
                // MAX_BAD_MESSAGES is reached.
                go_on = _refuse(packet.header.seq, Error::MALFORMED_PACKET, "malformed packet");
                break;
            case Channel_io::Receive_result::TIMEOUT:
                Tarnic::warning("capture: no session request from pid ", (long)_peer.pid,
                                " in time");
                go_on = false;
                break;
            case Channel_io::Receive_result::CLOSED:
            case Channel_io::Receive_result::FAILED:
                go_on = false;
                break;
            }
            packet.close_fds();
        }
    } catch (std::exception const &e) {
        Tarnic::error("capture: connection of pid ", (long)_peer.pid, " ended: ", e.what());
    } catch (...) {
        /* whatever else a source or the platform throws ends this peer, never the service */
        Tarnic::error("capture: connection of pid ", (long)_peer.pid,
                      " ended: an error that is no std::exception");
    }
    // Placed after the handlers so that it runs whether the loop ended normally or by an
    // exception.
    _end_session();
    // After 7 refusals, for example, 4 have their own lines and this one tells of the other 3.
    if (_refusals > LOGGED_REFUSALS)
        Tarnic::warning("capture: ", _refusals - LOGGED_REFUSALS, " more refusals of pid ",
                        (long)_peer.pid, " were not logged");
}

} /* namespace Capture::Service */
