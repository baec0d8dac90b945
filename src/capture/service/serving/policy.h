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
 * Policy holds the rules in force, each with its started source. Rules
 * with the same source and password file share one Source object, and so
 * do all sessions of a rule. A Source serves any number of sessions: where
 * its connection cannot be shared (vnc; wayland, whose damage is tracked
 * per connection) it opens one for each target, that is for each session
 * buffer, so sharing the Source object never shares such a connection.
 * reload() rereads the file: new sessions get the new rules and freshly
 * started sources, open sessions keep the rule and the source they got,
 * since they hold the source with them. A file that does not parse, or
 * whose sources do not start, keeps the old rules; the log gets one line.
 *
 * Threads: serve() and reload() may be called from any thread.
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

/* what a session is served with */
struct Served
{
    std::shared_ptr<Source> source;
    View_spec view;
    std::string rule; /* for the log: rule 2 (label_prefix "vm-") */
};

class Policy
{
public:
    /* starts a source; throws Source_error */
    using Make_source =
        std::function<std::unique_ptr<Source>(std::string const &, Source_settings const &)>;

private:
    struct Rule_set
    {
        std::vector<Rule> rules;
        std::vector<std::shared_ptr<Source>> sources; /* one for each rule, shared where equal */
    };

    std::string const _file; /* "": the one rule of the command line, never reread */
    Source_settings const _defaults;
    Make_source const _make;

    mutable std::mutex _mutex{};
    std::shared_ptr<Rule_set const> _rules{}; /* guarded by _mutex */

    std::shared_ptr<Rule_set const> _start(std::vector<Rule> rules) const;

public:
    /* one rule for every label: `source` through `view`; throws Source_error */
    Policy(std::string const &source, View_spec view, Source_settings defaults, Make_source make);

    /* the rules of the policy file `file`; throws Policy_error, Source_error */
    Policy(std::string file, Source_settings defaults, Make_source make);

    std::optional<Served> serve(std::string_view label) const;

    /* reread the file (nothing for the command line's rule); the log says how it went */
    void reload();

    /* what the service's start line says it serves */
    std::string description() const;
};

} /* namespace Capture::Service */
