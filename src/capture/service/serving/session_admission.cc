// SPDX-License-Identifier: Apache-2.0
#include "capture/service/serving/session_admission.h"

#include <dirent.h>
#include <sys/resource.h>

namespace Capture::Service {

using Protocol::Refusal;

std::optional<Descriptor_use> descriptor_use()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    DIR *const dir = opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    unsigned long entries = 0;
    while (dirent const *const entry = readdir(dir))
        if (entry->d_name[0] != '.') entries++;
    closedir(dir);
    /* the directory's own descriptor was listed too */
    return Descriptor_use{entries - 1, (unsigned long)limit.rlim_cur};
}

unsigned long raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised   = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return (unsigned long)limit.rlim_cur;
}

Session_admission::Session_admission(Policy &policy, Ram_budget &budget, Admission_limits limits,
                                     Descriptors descriptors)
    : _policy(policy),
      _budget(budget),
      _limits(std::move(limits)),
      _descriptors(std::move(descriptors))
{}

bool Session_admission::_label_allowed(std::string const &label) const
{
    if (_limits.allow_label_prefixes.empty()) return true;
    for (std::string const &prefix : _limits.allow_label_prefixes)
        if (label.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

std::variant<Admitted, Refused> Session_admission::admit(Session_args const &args)
{
    if (!_label_allowed(args.label)) return Refused{Refusal::LABEL_NOT_ALLOWED};
    std::optional<Chosen_rule> const chosen = _policy.choose(args.label);
    if (!chosen) return Refused{Refusal::LABEL_NOT_ALLOWED, "no policy for it"};
    if (!Session_component::ram_covers_session(args.ram_quota))
        return Refused{Refusal::INSUFFICIENT_RAM};
    if (!Session_component::caps_cover_session(args.cap_quota))
        return Refused{Refusal::INSUFFICIENT_CAPS};

    std::optional<Session_slot> slot = _slots.take();
    if (!slot)
        return Refused{Refusal::TOO_MANY_SESSIONS,
                       "its limit of " + std::to_string(_limits.max_sessions) +
                           " sessions at once is reached (--max-sessions raises it)"};

    if (std::optional<Descriptor_use> const use = _descriptors())
        if (use->open + DESCRIPTORS_PER_SESSION > use->limit)
            return Refused{Refusal::TOO_MANY_SESSIONS,
                           "its limit of " + std::to_string(use->limit) + " descriptors, " +
                               std::to_string(use->open) +
                               " of them open, leaves none for a session (ulimit -n, or "
                               "LimitNOFILE= in its unit, raises it)"};

    /* the peer connection words the budget, which buffers are refused by as well */
    std::optional<Ram_charge> charge = _budget.charge(Session_component::SESSION_RAM);
    if (!charge) return Refused{Refusal::SERVICE_OUT_OF_RAM};

    try {
        return Admitted{std::move(*slot), std::move(*charge), Policy::open(*chosen),
                        _limits.buffer_surcharge};
    } catch (Source_error const &e) {
        return Refused{Refusal::SOURCE_UNAVAILABLE, chosen->source->name() + ": " + e.what()};
    }
}

std::shared_ptr<Sandbox::Ruleset const>
Session_admission::session_ruleset(std::shared_ptr<Source const> const &source)
{
    return _confine_sessions ? _session_rulesets.for_source(source) : nullptr;
}

} /* namespace Capture::Service */
