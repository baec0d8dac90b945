// SPDX-License-Identifier: Apache-2.0
/*
 * Whether a session request gets a session, and what serves it.
 *
 * In this order, each check refusing with its own reason: the label must
 * start with one of the allowed prefixes when any are given, a rule of the
 * policy must serve it (capture/service/serving/policy.h; LABEL_NOT_ALLOWED, "no
 * policy for it"), the donation must pay for the session object, at most
 * max_sessions sessions exist at once (Session_slots), the process must have
 * DESCRIPTORS_PER_SESSION descriptors to spare below its soft limit, the
 * RAM budget must hold the session object (capture/vocabulary/ram_budget.h),
 * and the rule's source must open (SOURCE_UNAVAILABLE, naming the source
 * and the cause; the next session tries again). A refusal by a limit says
 * which limit, its value and what raises it, in words that travel to the
 * peer and into the log.
 *
 * The source is opened last, on the calling session's thread, so that a
 * session refused for a limit opens nothing and a slow source holds up
 * only the sessions of its own rule.
 *
 * Threads: admit() may be called from any thread.
 */
#pragma once

#include "capture/service/serving/peer_connection.h"
#include "capture/service/sessions/session_rulesets.h"

#include <atomic>
#include <string>
#include <vector>

namespace Capture::Service {

struct Admission_limits
{
    std::vector<std::string> allow_label_prefixes{}; /* empty: every label */
    unsigned max_sessions = 16;
    /* none: the request's donation pays for the buffer's bookkeeping (capture/service/session.h) */
    Buffer_surcharge buffer_surcharge{};
};

/* the descriptors a session may open beyond its connection: buffer, source, reader */
enum : unsigned { DESCRIPTORS_PER_SESSION = 4 };

/* the descriptors the process has open, and its soft limit */
struct Descriptor_use
{
    unsigned long open, limit;
};

/* what the process uses now; none where it cannot be told */
std::optional<Descriptor_use> descriptor_use();

/* raise the soft descriptor limit to the hard one; the limit now */
unsigned long raise_descriptor_limit();

class Session_admission : public Admission
{
public:
    using Descriptors = std::function<std::optional<Descriptor_use>()>;

private:
    Policy &_policy;     /* refers to the service's */
    Ram_budget &_budget; /* refers to the service's */
    Admission_limits const _limits;
    Descriptors const _descriptors;
    Session_slots _slots{_limits.max_sessions};
    std::atomic<bool> _confine_sessions{false};
    Session_rulesets _session_rulesets{};

    bool _label_allowed(std::string const &label) const;

public:
    /* `policy` and `budget` must outlive the admission */
    Session_admission(Policy &policy, Ram_budget &budget, Admission_limits limits,
                      Descriptors descriptors = descriptor_use);

    std::variant<Admitted, Refused> admit(Session_args const &args) override;

    Ram_budget &ram_budget() override { return _budget; }

    std::shared_ptr<Sandbox::Ruleset const>
    session_ruleset(std::shared_ptr<Source const> const &source) override;

    /* from now on every session's thread confines itself to what its source opens */
    void confine_sessions() { _confine_sessions = true; }

    unsigned sessions() { return _slots.taken(); }

    Admission_limits const &limits() const { return _limits; }
};

} /* namespace Capture::Service */
