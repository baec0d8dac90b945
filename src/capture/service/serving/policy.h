// SPDX-License-Identifier: Apache-2.0
/*
 * The service's policy: which source, seen through which view, serves a
 * session, chosen by the session's label.
 *
 * A policy file is XML, read with the project's reader:
 *
 *   <policy>
 *     <rule label="left" source="x11::0,output=DP-1" view="fit"/>
 *     <rule label_prefix="vm-" source="vnc:10.0.0.5:1"
 *           vnc_password_file="/etc/tarnic/vm.pass" view="fit"/>
 *     <rule source="pattern"/>
 *   </policy>
 *
 * A rule matches by exact `label`, by `label_prefix`, or, with neither,
 * every label; the first rule that matches serves, and a label that none
 * matches gets no session. `source` (required) and `view` (default
 * crop:0,0) take the values of the command-line options --source and
 * --view; `vnc_password_file` belongs to vnc sources and overrides the
 * service's --vnc-password-file.
 *
 * parse_policy checks the whole text before any of it is used, and refuses
 * it with one Policy_error naming the line and column of the first fault:
 * larger than MAX_POLICY_BYTES, nested deeper than MAX_POLICY_DEPTH (the
 * bounds of the host's configurations), not well-formed, a node other than
 * <rule> in <policy>, an unknown or repeated attribute, both `label` and
 * `label_prefix`, no `source`, an unknown source kind, a view that is none.
 *
 * Policy holds the rules in force, each with its source, which is opened
 * when the first session of the rule needs it, on that session's thread:
 * a policy of a thousand rules starts at once, and a source that cannot be
 * reached (an X display that is not there) refuses only its own rule's
 * sessions, with one line naming the source and the cause, and is tried
 * again for the next one. The one rule of the command line is opened at
 * start, so that a service started with a source that cannot be had says so
 * at once, and so are the sources that opens_at_start() picks (vnc's, which
 * fork their readers' broker, and the test card's, which costs nothing). A
 * view wholly beside the screen of a source opened at start is a
 * Policy_error; one of a source opened later refuses its sessions. Rules with the same source and
 * password file share one Rule_source, and so one Source object, as do all sessions of a rule. A
 * Source serves any number of sessions: where its connection cannot be
 * shared (vnc; wayland, whose damage is tracked per connection) it opens
 * one for each target, that is for each session buffer, so sharing the
 * Source object never shares such a connection. reload() rereads the file:
 * new sessions get the new rules, open sessions keep the rule and the
 * source they got, since they hold the source with them. A file that does
 * not parse keeps the old rules; the log gets one line.
 *
 * Threads: every operation may be called from any thread; the first
 * sessions of one rule wait for each other's opening of its source, those
 * of other rules do not.
 */
#pragma once

#include "capture/view/source.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Capture::Service {

enum : unsigned long { MAX_POLICY_BYTES = 1UL << 20 };
enum : unsigned { MAX_POLICY_DEPTH = 64 };

/* what is wrong with a policy text, "line L, column C: ..." where it has a place */
struct Policy_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Rule
{
    enum class Match { LABEL, PREFIX, ANY };

    Match match = Match::ANY;
    std::string label{}; /* the label, or the prefix, it matches */
    std::string source{};
    View_spec view{};
    std::string vnc_password_file{}; /* "": the service's own setting */

    bool matches(std::string_view session_label) const;

    /* how the log names what it matches: label "left", label_prefix "vm-", every label */
    std::string condition() const;
};

/* throws Policy_error */
std::vector<Rule> parse_policy(std::string const &text);

/* the text of a policy file, refused beyond MAX_POLICY_BYTES; throws Policy_error */
std::string read_policy_file(std::string const &path);

/* how the log names the rule at `index`: rule 2 (label_prefix "vm-") */
std::string rule_text(std::vector<Rule> const &rules, size_t index);

/* the index of the first rule that matches, if any */
std::optional<size_t> first_match(std::vector<Rule> const &rules, std::string_view label);

/* starts a source; throws Source_error */
using Make_source =
    std::function<std::unique_ptr<Source>(std::string const &, Source_settings const &)>;

/* a rule's source, opened when a session first needs it */
class Rule_source
{
private:
    std::string const _name;
    Source_settings const _settings;
    Make_source const _make;

    std::mutex _mutex{};
    std::shared_ptr<Source> _source{}; /* guarded by _mutex; none until opened */

public:
    Rule_source(std::string name, Source_settings settings, Make_source make)
        : _name(std::move(name)),
          _settings(std::move(settings)),
          _make(std::move(make))
    {}

    std::string const &name() const { return _name; }

    /*
     * the source, opened now if it is not yet; throws Source_error, and the
     * next call tries again
     */
    std::shared_ptr<Source> open();

    /* the source if it is open */
    std::shared_ptr<Source> opened();
};

/* the rule that serves a label, from the rules in force when it was chosen */
struct Chosen_rule
{
    std::shared_ptr<Rule_source> source;
    View_spec view;
    std::string rule; /* for the log: rule 2 (label_prefix "vm-") */
};

/* what a session is served with */
struct Served
{
    std::shared_ptr<Source> source;
    View_spec view;
    std::string rule; /* for the log: rule 2 (label_prefix "vm-") */
};

class Policy
{
private:
    struct Rule_set
    {
        std::vector<Rule> rules;
        std::vector<std::shared_ptr<Rule_source>>
            sources; /* one for each rule, shared where equal */
    };

    std::string const _file; /* "": the one rule of the command line, never reread */
    Source_settings const _defaults;
    Make_source const _make;

    mutable std::mutex _mutex{};
    std::shared_ptr<Rule_set const> _rules{}; /* guarded by _mutex */

    std::shared_ptr<Rule_set const> _rule_set(std::vector<Rule> rules) const;

    /*
     * open the sources that are best opened at start (opens_at_start): one
     * that fails is a warning, and its sessions try again; throws
     * Policy_error for a view that misses the screen of an opened source
     */
    void _open_at_start(Rule_set const &set) const;

public:
    /* what the command line's rule does with a source that is not there at start */
    enum class Unavailable_at_start {
        FAIL,             /* throws its Source_unavailable */
        SERVE_WHEN_THERE, /* a warning; each session opens it, and is refused while it is not */
    };

    /*
     * one rule for every label: `source` through `view`, opened now; throws
     * Source_error
     */
    Policy(std::string const &source, View_spec view, Source_settings defaults, Make_source make,
           Unavailable_at_start unavailable = Unavailable_at_start::FAIL);

    /* the rules of the policy file `file`; throws Policy_error */
    Policy(std::string file, Source_settings defaults, Make_source make);

    std::optional<Chosen_rule> choose(std::string_view label) const;

    /*
     * the rule's source, opened if it is not yet; throws Source_error, also
     * for a view that shows nothing of its screen
     */
    static Served open(Chosen_rule const &chosen);

    /* reread the file (nothing for the command line's rule); the log says how it went */
    void reload();

    /* what the service's start line says it serves */
    std::string description() const;
};

} /* namespace Capture::Service */
