// SPDX-License-Identifier: Apache-2.0
#include "host/host_env.h"

#include "capture/service/wire/args.h"
#include "capture/vocabulary/protocol.h"

#include "platform/log.h"
#include "platform/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <string_view>

using Host::Host_env;
using Tarnic::Channel_packet;
using Tarnic::Socket_channel;
namespace Protocol = Capture::Protocol;

namespace {

// The length ends at the first NUL or at buf.size, whichever comes first, so a buffer filled to
// its end needs no terminator: "abc" with its NUL in a buffer of 4 gives 3 characters. The view
// borrows the caller's memory and must not outlive it.
std::string_view text_of(Tarnic::Text_buffer const &buf)
{
    if (!buf.start) return {};
    return std::string_view(buf.start, strnlen(buf.start, buf.size));
}

// The cast is unchecked. It holds because the capabilities passed here come from _sessions, and
// session() puts nothing but Socket_channel objects there.
Socket_channel *channel_of(Tarnic::Native_capability const &cap)
{
    return static_cast<Socket_channel *>(cap.object());
}

} /* anonymous namespace */

Host_env::Host_env(Capture::Service::Connector &service, Budget budget, int call_timeout_ms,
                   Tarnic::Channel_error_sink *errors)
    : _service(service),
      _ram(budget.ram),
      _caps(budget.caps),
      _timeout_ms(call_timeout_ms),
      _errors(errors)
{}

Host_env::~Host_env()
{
    // The entries move to a local map so that the exchanges below run without the mutex. Their
    // quotas go back when this map is destroyed at the end of the body, while _ram and _caps still
    // exist.
    std::map<unsigned long, Session_entry> left;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        left.swap(_sessions);
    }
    for (auto &[id, entry] : left) {
        Channel_packet answer;
        channel_of(entry.channel)->exchange(Protocol::CLOSE, nullptr, 0, answer);
        channel_of(entry.channel)->shutdown();
    }
}

// Takes both amounts or neither. With 100 RAM and 5 caps left, a charge of 60 and 8 first takes
// the 60, then fails on the caps, and unwinding ram_charge returns the 60 as Out_of_caps leaves.
Host_env::Quota Host_env::_charge(unsigned long long ram, unsigned long long caps)
{
    auto ram_charge = _ram.charge(ram);
    if (!ram_charge) throw Tarnic::Out_of_ram();
    auto caps_charge = _caps.charge(caps);
    if (!caps_charge) throw Tarnic::Out_of_caps();
    return Quota{std::move(*ram_charge), std::move(*caps_charge)};
}

unsigned long long Host_env::ram_used() { return _ram.used(); }

unsigned long long Host_env::caps_used() { return _caps.used(); }

unsigned long Host_env::sessions()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _sessions.size();
}

namespace {

/* the environment that last refused a session of this thread, and why */
struct Thread_refusal
{
    Host_env const *env = nullptr;
    std::optional<Host::Session_refusal> refusal{};
};

// One slot for each thread, shared by the environments that thread uses, which is why the refusal
// is stored together with the address of the environment that raised it.
thread_local Thread_refusal thread_refusal;

} /* namespace */

std::optional<Host::Session_refusal> Host_env::take_refusal()
{
    Thread_refusal taken = std::move(thread_refusal);
    // Emptying the slot makes a second call return nothing, so an old refusal is not reported for
    // a later failure.
    thread_refusal       = Thread_refusal{};
    if (taken.env != this) return std::nullopt;
    return std::move(taken.refusal);
}

void Host_env::_refuse(Session_refusal::Kind kind, std::string label, std::string detail)
{
    // Logged first, because the next statement moves detail away.
    Tarnic::warning("Capture session refused: ", detail.c_str());
    // Replaces a refusal that this thread has not taken yet; just the latest one is kept.
    thread_refusal =
        Thread_refusal{this, Session_refusal{kind, std::move(label), std::move(detail)}};
    throw Tarnic::Denied();
}

namespace {

using Kind = Host::Session_refusal::Kind;

Kind kind_of(Protocol::Refusal r)
{
    // There is no default case: a number from the wire that matches no enumerator leaves the
    // switch as MALFORMED_ARGS does and becomes MALFORMED.
    switch (r) {
    case Protocol::Refusal::LABEL_NOT_ALLOWED:
        return Kind::LABEL_REFUSED;
    case Protocol::Refusal::TOO_MANY_SESSIONS:
        return Kind::TOO_MANY_SESSIONS;
    case Protocol::Refusal::UID_NOT_ALLOWED:
        return Kind::UID_REFUSED;
    case Protocol::Refusal::INSUFFICIENT_RAM:
    case Protocol::Refusal::INSUFFICIENT_CAPS:
        return Kind::OUT_OF_MEMORY;
    case Protocol::Refusal::SERVICE_OUT_OF_RAM:
        return Kind::SERVICE_OUT_OF_MEMORY;
    case Protocol::Refusal::SOURCE_UNAVAILABLE:
        return Kind::SOURCE_UNAVAILABLE;
    case Protocol::Refusal::MALFORMED_ARGS:
        break;
    }
    return Kind::MALFORMED;
}

/*
 * Send the session request on a fresh connection and wait for the answer.
 * A service that refuses the connection itself has sent its refusal before
 * it hung up, so the answer is looked for even when the request could not
 * be sent.
 */
Tarnic::Channel_io::Receive_result request_session(int fd, std::string_view text, int timeout_ms,
                                                   Channel_packet &answer)
{
    bool const sent = Tarnic::Channel_io::send(fd, Protocol::SESSION_REQUEST, 1, text.data(),
                                               text.size(), nullptr, 0, timeout_ms);
    // After a failed send no new answer can be expected, so the full timeout is replaced by 0 and
    // just a refusal that is already there is picked up.
    return Tarnic::Channel_io::receive(fd, answer, sent ? timeout_ms : 0);
}

} /* anonymous namespace */

// Checks run from cheap to costly: name, arguments, id, budget, and then the service. Each
// _refuse() throws, so the locals quota and fd unwind and return what they hold.
Tarnic::Native_capability Host_env::session(Tarnic::Text_buffer service_name, Id id,
                                            Tarnic::Text_buffer args, Tarnic::Affinity const &)
{
    std::string_view const name = text_of(service_name);
    if (name != "Capture")
        _refuse(Kind::MALFORMED, "", "no service named \"" + std::string(name) + "\"");

    std::string_view const text = text_of(args);
    auto const parsed           = Capture::Service::parse_session_args(text);
    if (!parsed) _refuse(Kind::MALFORMED, "", "malformed arguments");
    std::string const &label = parsed->label;

    {
        // The lock covers this lookup alone, since connecting and waiting for the answer below may
        // take as long as the timeout and would stall the other threads.
        std::lock_guard<std::mutex> guard(_mutex);
        if (_sessions.count(id.value)) {
            Tarnic::warning("Capture session id ", id.value, " is in use already");
            throw Tarnic::Denied();
        }
    }

    // Paid before connecting, so a request that the budget cannot cover never reaches the service.
    Quota quota = _charge(parsed->ram_quota, parsed->cap_quota);

    Tarnic::Unique_fd fd = _service.connect();
    if (!fd) _refuse(Kind::UNREACHABLE, label, std::strerror(errno));

    Channel_packet answer;
    switch (request_session(fd.get(), text, _timeout_ms, answer)) {
    case Tarnic::Channel_io::Receive_result::OK:
        break;
    // No break is needed here or below, as _refuse() does not return.
    case Tarnic::Channel_io::Receive_result::TIMEOUT:
        _refuse(Kind::TIMED_OUT, label, "no answer to the session request in time");
    default:
        _refuse(Kind::UNREACHABLE, label, "the service hung up without an answer");
    }

    if (answer.header.kind == Protocol::SESSION_REFUSED) {
        // Stays 0 when the payload is too short to hold a reason. Otherwise the first four bytes
        // are the reason and the rest is text: a payload of 10 bytes carries 6 characters of
        // words, one of exactly 4 takes them from Protocol::describe().
        uint32_t reason = 0;
        if (answer.header.size >= sizeof(reason)) memcpy(&reason, answer.payload, sizeof(reason));
        Protocol::Refusal const refusal = Protocol::Refusal(reason);
        /* the service's own words follow the reason where it has some */
        std::string const words =
            answer.header.size > sizeof(reason)
                ? std::string(answer.payload + sizeof(reason), answer.header.size - sizeof(reason))
                : Protocol::describe(refusal);
        _refuse(kind_of(refusal), label, words);
    }
    // The request went out with sequence number 1, so an acceptance counts only when it carries
    // the same number.
    if (answer.header.kind != Protocol::SESSION_ACCEPTED || answer.header.seq != 1)
        _refuse(Kind::UNREACHABLE, label, "the service gave no answer to the session request");

    /* the channel owns the descriptor once it exists */
    Tarnic::Native_capability channel(new Socket_channel(fd.get(), _timeout_ms, _errors));
    // Without this the Unique_fd would close the descriptor on return, under the channel that now
    // uses it.
    fd.release();

    std::lock_guard<std::mutex> guard(_mutex);
    // Moving the quota into the entry keeps the donation charged for as long as the session is
    // listed.
    _sessions.emplace(id.value, Session_entry{channel, std::move(quota)});
    return channel;
}

void Host_env::upgrade(Id id, Tarnic::Text_buffer args)
{
    std::string_view const text = text_of(args);
    auto const parsed           = Capture::Service::parse_upgrade_args(text);
    if (!parsed) {
        Tarnic::warning("malformed upgrade of Capture session ", id.value);
        throw Tarnic::Ipc_error();
    }

    // Held by this local until the service has agreed; each throw below gives it back.
    Quota quota = _charge(parsed->ram_quota, parsed->cap_quota);

    // Stays invalid when the id is not found. The copy lets the exchange run after the mutex is
    // released.
    Tarnic::Native_capability channel;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        auto const it = _sessions.find(id.value);
        if (it != _sessions.end()) channel = it->second.channel;
    }
    if (!channel.valid()) {
        Tarnic::warning("upgrade of unknown Capture session ", id.value);
        throw Tarnic::Ipc_error();
    }

    Channel_packet answer;
    long const kind =
        channel_of(channel)->exchange(Protocol::UPGRADE, text.data(), text.size(), answer);
    if (kind != Protocol::UPGRADED) {
        Tarnic::warning("the capture service did not take the upgrade of session ", id.value);
        throw Tarnic::Ipc_error();
    }

    std::lock_guard<std::mutex> guard(_mutex);
    // Looked up again because the mutex was free during the exchange: the session may have been
    // closed and its id given to a new one. Comparing the channel keeps this quota from being
    // added to that other session.
    auto const it = _sessions.find(id.value);
    /* a session closed meanwhile lets the upgrade's quota go with it */
    if (it != _sessions.end() && it->second.channel == channel)
        it->second.quota.absorb(std::move(quota));
}

void Host_env::close(Id id)
{
    decltype(_sessions)::node_type node;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Extracting under the mutex gives the entry to one caller. A second close of the same id,
        // or one of an unknown id, gets an empty node and returns without contacting the service.
        node = _sessions.extract(id.value);
    }
    if (!node) return;

    /* the session's quota goes back with its entry, after the service is told */
    Tarnic::Native_capability const &channel = node.mapped().channel;
    Channel_packet answer;
    // CLOSE must travel before shutdown() ends the channel. Its answer is not looked at, so the
    // session is dropped here whatever the service replies.
    channel_of(channel)->exchange(Protocol::CLOSE, nullptr, 0, answer);
    channel_of(channel)->shutdown();
}
