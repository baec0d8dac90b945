// SPDX-License-Identifier: Apache-2.0
/*
 * The protocol of one connection to the capture service (capture/vocabulary/protocol.h).
 *
 * A connection is unbound until its session request is admitted; it is then
 * the session's channel and carries the remote calls, the upgrades and the
 * close. serve() answers packets until the connection ends: by CLOSE, a peer
 * that goes away or sends nothing in time (REQUEST_TIMEOUT_MS for the
 * session request), a refused session request, MAX_BAD_MESSAGES refused
 * messages, or an answer that cannot be sent within SEND_TIMEOUT_MS. It
 * then frees the session, its buffer, its quota and its slot, and returns;
 * it never throws. The descriptor stays the caller's.
 *
 * Admission decides whether a well-formed session request gets a session,
 * and which source and view serve it; the server implements it with its
 * policy, its limits and its RAM budget.
 *
 * The log gets one line per session opened (written once the peer has the
 * answer: label, peer pid, rule, source and view) and closed (label, peer
 * pid), and one per refused request or
 * message, up to LOGGED_REFUSALS a connection; the rest are counted and
 * told in one line when the connection ends, so that a peer cannot flood
 * the log.
 *
 * Threads: a connection belongs to the thread that runs serve(); the source
 * and the admission are shared by all connections and must be thread-safe.
 */
#pragma once

#include "capture/confinement/sandbox.h"
#include "capture/service/serving/policy.h"
#include "capture/service/sessions/session.h"
#include "capture/service/sessions/session_slot.h"
#include "capture/service/wire/args.h"
#include "capture/vocabulary/protocol.h"

#include <functional>
#include <memory>
#include <sys/types.h>
#include <variant>

namespace Capture::Service {

struct Peer
{
    pid_t pid;
    uid_t uid;
};

/*
 * What an admitted session holds: its place, its object's share of the RAM
 * budget, its rule, and what its buffers cost beyond their pixels
 */
struct Admitted
{
    Session_slot slot;
    Ram_charge charge;
    Served served;
    Buffer_surcharge surcharge{};
};

/* a refused request: why, and the service's words for it where it has its own */
struct Refused
{
    Protocol::Refusal reason;
    std::string words{};
};

struct Admission
{
    virtual ~Admission() = default;

    /* the session's slot and charge, or why the request is refused */
    virtual std::variant<Admitted, Refused> admit(Session_args const &args) = 0;

    /* the budget that the sessions' buffers are charged to */
    virtual Ram_budget &ram_budget() = 0;

    /*
     * the ruleset that a session's thread confines itself with to what
     * `source` opens, or none where sessions are not confined; throws
     * Sandbox::Sandbox_error
     */
    virtual std::shared_ptr<Sandbox::Ruleset const>
    session_ruleset(std::shared_ptr<Source const> const &)
    {
        return nullptr;
    }
};

class Peer_connection
{
public:
    enum : int { REQUEST_TIMEOUT_MS = 10000, SEND_TIMEOUT_MS = 10000 };
    enum : unsigned { LOGGED_REFUSALS = 4 };

private:
    int const _fd; /* refers to the caller's descriptor */
    Peer const _peer;
    Admission &_admission;
    std::function<void()> const _last_answer; /* called before a refusal that ends the peer */

    /* declared in this order so that the session goes before its slot and its source */
    std::shared_ptr<Source> _source{};
    std::optional<Session_slot> _slot{};
    std::unique_ptr<Session_component> _session{};
    bool _confined = false; /* the thread confined itself to its first session's source */

    unsigned _bad_messages = 0;
    unsigned _refusals     = 0; /* refused requests and messages, logged or not */

    bool _send(unsigned kind, unsigned seq, void const *payload = nullptr, unsigned long size = 0,
               int fd = -1);
    bool _reply(unsigned seq, void const *data, unsigned long size, int fd = -1);
    template <typename... ARGS>
    void _log_refusal(ARGS const &...args);

    /* an ERROR answer; `why` is the text it carries (`what` when empty) */
    bool _refuse(unsigned seq, Protocol::Error error, char const *what,
                 std::string const &why = {});

    /* an ERROR answer for what the source or the system could not do: one line, `why` */
    bool _refuse_failure(unsigned seq, Protocol::Error error, std::string const &why);

    /* the ERROR answer alone, counted; false when the connection is to end */
    bool _answer_refusal(unsigned seq, Protocol::Error error, char const *text);

    bool _dispatch(Tarnic::Channel_packet const &p);
    bool _session_request(Tarnic::Channel_packet const &p);
    bool _upgrade(Tarnic::Channel_packet const &p);

    /* confine the thread to what `source` opens; false (logged) when the kernel refuses */
    bool _confine_to(std::shared_ptr<Source const> const &source);
    bool _call(Tarnic::Channel_packet const &p);
    bool _buffer(unsigned seq, Protocol::Buffer_attr const &attr);
    bool _capture_at(unsigned seq, Protocol::Position at);
    bool _close(Tarnic::Channel_packet const &p);

    /* "its RAM budget of 64M cannot hold `what`" */
    std::string _budget_text(std::string const &what);
    void _end_session();

public:
    /* `last_answer` runs before the refusal of the peer's session is sent, which ends it */
    Peer_connection(int fd, Peer peer, Admission &admission,
                    std::function<void()> last_answer = {});
    ~Peer_connection();

    Peer_connection(Peer_connection const &)            = delete;
    Peer_connection &operator=(Peer_connection const &) = delete;

    void serve();
};

} /* namespace Capture::Service */
