// SPDX-License-Identifier: Apache-2.0
/*
 * Admission in-process: each check of a session request against a policy
 * whose sources are test cards, or fail to open until told otherwise, and
 * the words of each refusal by a limit.
 */
#include "capture/card/pattern_source.h"
#include "capture/service/serving/session_admission.h"

#include "support/process.h"

#include <gtest/gtest.h>

using namespace Capture::Service;
using Capture::Protocol::Refusal;

namespace {

/* a policy of card rules, and "dead", whose source opens only once `alive` is set */
struct Card_policy
{
    bool alive      = false;
    unsigned opened = 0;
    Policy policy;

    explicit Card_policy(std::string const &file)
        : policy(file, Source_settings{}, [this](std::string const &name, Source_settings const &) {
              if (name == "pattern" || alive) {
                  opened++;
                  return std::unique_ptr<Source>(std::make_unique<Pattern_source>());
              }
              throw Source_error("x11 source: cannot open display ':9'");
          })
    {}
};

Session_args request(std::string const &label, uint64_t ram = 36 * 1024, uint64_t caps = 3)
{
    return Session_args{label, ram, caps};
}

/* the reason and words of a refusal; ADMITTED and the rule for an admission */
struct Outcome
{
    std::optional<Refusal> refusal;
    std::string words;
};

constexpr std::optional<Refusal> ADMITTED{};

Outcome outcome_of(std::variant<Admitted, Refused> const &v)
{
    if (Refused const *r = std::get_if<Refused>(&v)) return Outcome{r->reason, r->words};
    return Outcome{ADMITTED, std::get<Admitted>(v).served.rule};
}

} /* namespace */

TEST(Session_admission, each_check_refuses_with_its_reason_and_a_limit_names_what_raises_it)
{
    ::Test::Temp_dir dir;
    std::string const file = dir / "policy.xml";
    ::Test::write_file(file, R"(<policy>
        <rule label="card" source="pattern"/>
        <rule label_prefix="x-" source="pattern"/>
        <rule label="dead" source="x11::9"/>
    </policy>)");
    Card_policy cards(file);
    Ram_budget budget(1 << 20);
    std::optional<Ram_charge> filled; /* what others took of the budget */

    std::optional<Descriptor_use> descriptors = Descriptor_use{10, 1024};
    Admission_limits limits;
    limits.allow_label_prefixes = {"card", "x-", "dead", "other"};
    /* three sessions at most */
    limits.max_sessions = 3;
    Session_admission admission(cards.policy, budget, limits, [&] { return descriptors; });

    std::vector<std::variant<Admitted, Refused>> held;
    auto admit = [&](Session_args const &args) {
        held.push_back(admission.admit(args));
        return outcome_of(held.back());
    };
    auto release = [&] { held.clear(); };

    struct Row
    {
        char const *what;
        std::function<Outcome()> attempt;
        std::optional<Refusal> refusal;
        std::string words;
    } const rows[] = {
        {"a label beyond the prefixes", [&] { return admit(request("nope")); },
         Refusal::LABEL_NOT_ALLOWED, ""},
        {"a label no rule serves", [&] { return admit(request("other")); },
         Refusal::LABEL_NOT_ALLOWED, "no policy for it"},
        {"a donation short of the session", [&] { return admit(request("card", 1024)); },
         Refusal::INSUFFICIENT_RAM, ""},
        {"no capabilities donated", [&] { return admit(request("card", 36 * 1024, 0)); },
         Refusal::INSUFFICIENT_CAPS, ""},
        {"a source that cannot be opened", [&] { return admit(request("dead")); },
         Refusal::SOURCE_UNAVAILABLE, "x11::9: x11 source: cannot open display ':9'"},
        {"the first session of a rule", [&] { return admit(request("card")); }, ADMITTED,
         "rule 1 (label \"card\")"},
        {"another rule", [&] { return admit(request("x-1")); }, ADMITTED,
         "rule 2 (label_prefix \"x-\")"},
        {"a budget that others filled",
         [&] {
             filled.emplace(*budget.charge(budget.limit() - budget.used()));
             return admit(request("card"));
         },
         Refusal::SERVICE_OUT_OF_RAM, ""},
        {"the source that comes up is tried again",
         [&] {
             release();
             filled.reset();
             cards.alive = true;
             return admit(request("dead"));
         },
         ADMITTED, "rule 3 (label \"dead\")"},
        {"descriptors near the limit",
         [&] {
             descriptors = Descriptor_use{1021, 1024};
             return admit(request("card"));
         },
         Refusal::TOO_MANY_SESSIONS,
         "its limit of 1024 descriptors, 1021 of them open, leaves none for a session (ulimit "
         "-n, or LimitNOFILE= in its unit, raises it)"},
        {"descriptors that cannot be told do not refuse",
         [&] {
             descriptors.reset();
             return admit(request("card"));
         },
         ADMITTED, "rule 1 (label \"card\")"},
        {"a third session", [&] { return admit(request("x-2")); }, ADMITTED,
         "rule 2 (label_prefix \"x-\")"},
        {"the session limit", [&] { return admit(request("x-3")); }, Refusal::TOO_MANY_SESSIONS,
         "its limit of 3 sessions at once is reached (--max-sessions raises it)"},
    };
    for (Row const &row : rows) {
        Outcome const o = row.attempt();
        EXPECT_EQ(o.refusal, row.refusal) << row.what;
        EXPECT_EQ(o.words, row.words) << row.what;
    }
    /* the card rules share one source, opened by the first session; the dead one opened once */
    EXPECT_EQ(cards.opened, 2u);

    release();
    EXPECT_EQ(admission.sessions(), 0u);
    EXPECT_EQ(budget.used(), 0u);
}
