// SPDX-License-Identifier: Apache-2.0
#include "capture/service/serving/policy.h"

#include "platform/log.h"
#include "platform/regular_file.h"
#include "xml/xml_node.h"
#include "xml/xml_scan.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace Capture::Service {

using Token = Tarnic::Xml_attribute::Token;
using Tag   = Tarnic::Xml_node::Tag;

namespace {

// Turns a policy text into an ordered list of rules, pairs each rule with a source that opens on
// demand, and picks the pair that serves a session's label. The text passes through
// read_policy_file, parse_policy and _rule_set, and the finished Rule_set is published through
// _rules, which choose() and reload() touch only under _mutex. A session calls choose() first and
// then open() with the result, so a slow opening holds the lock of one Rule_source and not the
// policy's. Faults in the text travel as Policy_error, those of a source as Source_error.
std::string text_of(Token t) { return std::string(t.first(), t.length()); }

/* the start tag of a node, whose text may begin with blanks and comments */
Tag start_tag(Tarnic::Xml_node const &node)
{
    return Tarnic::Xml_node::Tags(node.text_base(), node.text_length()).start_tag();
}

class Policy_reader
{
private:
    // A reference, not a copy: the text must outlive the reader, and addresses inside it are what
    // _fault turns into a position.
    std::string const &_text;

    Policy_error _fault(char const *at, std::string const &what) const
    {
        return Policy_error(Tarnic::text_position(_text.c_str(), at) + ": " + what);
    }

    // The loop checks attributes one at a time; rules about several of them are checked after it,
    // since attributes may come in any order.
    Rule _rule(Tarnic::Xml_node const &node) const
    {
        Tag const tag = start_tag(node);
        if (!node.type_is("rule"))
            throw _fault(tag.begin().first(),
                         "<" + text_of(tag.name()) + "> is no <rule> (a <policy> holds rules)");
        if (node.sub_node_count() > 0) throw _fault(tag.begin().first(), "a <rule> holds no nodes");

        Rule rule;
        // An optional tells an absent attribute from an empty one: label="" becomes a LABEL rule
        // that matches only the empty label, while a missing label can end up as ANY.
        std::optional<std::string> label, prefix, source, view, password_file;
        for (Token t = tag.name().next(); Tarnic::Xml_attribute::starts_at(t);) {
            Tarnic::Xml_attribute const attribute(t);
            t = attribute.after();

            std::string const name                 = text_of(attribute.name());
            Token const v                          = attribute.value();
            std::optional<std::string> *const slot = name == "label"               ? &label
                                                     : name == "label_prefix"      ? &prefix
                                                     : name == "source"            ? &source
                                                     : name == "view"              ? &view
                                                     : name == "vnc_password_file" ? &password_file
                                                                                   : nullptr;
            char const *const at                   = attribute.name().first();
            if (!slot)
                throw _fault(at, "a <rule> has no attribute '" + name +
                                     "' (label, label_prefix, source, view, vnc_password_file)");
            if (*slot) throw _fault(at, "'" + name + "' is given twice");
            *slot = std::string(v.first() + 1, v.length() - 2);

            // Checked inside the loop while `at` still points at this attribute, so that the fault
            // gives its place and not just the tag's.
            if (name == "source" && !known_source(**slot))
                throw _fault(at, "unknown source '" + **slot + "' (" + source_kinds() + ")");
            if (name == "view") {
                std::optional<View_spec> const parsed = parse_view(**slot);
                if (!parsed) throw _fault(at, "unknown view '" + **slot + "' (" + view_kinds + ")");
                rule.view = *parsed;
            }
        }

        char const *const at = tag.begin().first();
        if (label && prefix) throw _fault(at, "a <rule> has label or label_prefix, not both");
        if (!source) throw _fault(at, "a <rule> needs a source");
        // rfind with position 0 tests only the start of the string: "vnc:host:1" gives 0 and
        // passes, "x11::0" gives npos and is refused.
        if (password_file && source->rfind("vnc:", 0) != 0)
            throw _fault(at, "vnc_password_file belongs to a vnc source");

        rule.match  = label ? Rule::Match::LABEL : prefix ? Rule::Match::PREFIX : Rule::Match::ANY;
        rule.label  = label ? *label : prefix.value_or("");
        rule.source = *source;
        // An empty string stands for "not given" from here on, so vnc_password_file="" has the
        // same effect as leaving it out.
        rule.vnc_password_file = password_file.value_or("");
        return rule;
    }

public:
    explicit Policy_reader(std::string const &text) : _text(text) {}

    std::vector<Rule> rules() const
    {
        // read_policy_file hands over at most 1048577 bytes, so a file that is too large arrives
        // one byte over the limit and is refused here, before anything scans it.
        if (_text.size() > MAX_POLICY_BYTES)
            throw Policy_error("larger than 1 MiB (" + std::to_string(MAX_POLICY_BYTES) +
                               " bytes)");

        // Depth and syntax are checked over the whole text before a node is built from it, and
        // each fault found comes with an address that _fault can place.
        Tarnic::Xml_scan const scan =
            Tarnic::scan_xml(_text.c_str(), _text.size(), MAX_POLICY_DEPTH);
        if (scan.too_deep)
            throw _fault(scan.too_deep, "nests deeper than " +
                                            std::to_string((unsigned)MAX_POLICY_DEPTH) + " levels");
        if (scan.fault) throw _fault(scan.fault->at, scan.fault->what);

        // An optional because the node is built inside the try block but used after it.
        std::optional<Tarnic::Xml_node> root;
        try {
            root.emplace(_text.c_str(), _text.size());
        } catch (Tarnic::Xml_attribute::Invalid_syntax const &) {
            throw _fault(_text.c_str(), "no well-formed XML node");
        }
        Tag const tag = start_tag(*root);
        if (!root->type_is("policy"))
            throw _fault(tag.begin().first(), "<" + text_of(tag.name()) + "> is no <policy>");
        if (Tarnic::Xml_attribute::starts_at(tag.name().next()))
            throw _fault(tag.name().next().skip_blank().first(), "a <policy> has no attributes");

        std::vector<Rule> rules;
        // Rules are kept in the order they are visited, which is the order first_match tries them.
        // A bad node throws out of the visit, and the rules gathered so far are dropped.
        root->visit_sub_nodes([&](Tarnic::Xml_node const &node) { rules.push_back(_rule(node)); });
        if (rules.empty()) throw _fault(tag.begin().first(), "a <policy> needs a <rule>");
        return rules;
    }
};

} /* anonymous namespace */

bool Rule::matches(std::string_view session_label) const
{
    switch (match) {
    case Match::LABEL:
        return session_label == label;
    case Match::PREFIX:
        // substr clips to what is there, so a label shorter than the prefix is no error: "vm"
        // against "vm-" compares unequal. An empty prefix matches every label.
        return session_label.substr(0, label.size()) == label;
    case Match::ANY:
        break;
    }
    return true;
}

std::string Rule::condition() const
{
    switch (match) {
    case Match::LABEL:
        return "label \"" + label + "\"";
    case Match::PREFIX:
        return "label_prefix \"" + label + "\"";
    case Match::ANY:
        break;
    }
    return "every label";
}

std::vector<Rule> parse_policy(std::string const &text) { return Policy_reader(text).rules(); }

std::string read_policy_file(std::string const &path)
{
    Tarnic::Opened_file const file = Tarnic::open_regular_file(path.c_str());
    if (!file.fd) throw Policy_error(file.problem);

    /* one byte more than allowed tells a file that is too large, also one that grows */
    std::string text(MAX_POLICY_BYTES + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t const n = read(file.fd.get(), text.data() + got, text.size() - got);
        // A signal interrupted the read before any byte came; `got` is unchanged, so the same
        // request is simply made again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Policy_error(std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0) break;
        got += (size_t)n;
    }
    // Cuts the zero bytes that were not filled. A text that fills the buffer keeps its extra byte,
    // by which Policy_reader::rules() recognises it as too large.
    text.resize(got);
    return text;
}

// `index` counts from 0 and the text from 1, so index 1 reads "rule 2". The index must be within
// `rules`; it is not checked.
std::string rule_text(std::vector<Rule> const &rules, size_t index)
{
    return "rule " + std::to_string(index + 1) + " (" + rules[index].condition() + ")";
}

// Order decides, not how exact a match is: with a rule for every label in front of one for "left",
// the label "left" gets index 0.
std::optional<size_t> first_match(std::vector<Rule> const &rules, std::string_view label)
{
    for (size_t i = 0; i < rules.size(); i++)
        if (rules[i].matches(label)) return i;
    return std::nullopt;
}

std::shared_ptr<Source> Rule_source::open()
{
    std::lock_guard<std::mutex> guard(_mutex);
    // _make runs with the lock held, so sessions arriving together wait and then share one source.
    // If it throws, _source stays empty, which is what lets a later call try again.
    if (!_source) _source = _make(_name, _settings);
    return _source;
}

std::shared_ptr<Source> Rule_source::opened()
{
    // The same lock as in open(), so this waits while another thread is opening the source.
    std::lock_guard<std::mutex> guard(_mutex);
    return _source;
}

std::shared_ptr<Policy::Rule_set const> Policy::_rule_set(std::vector<Rule> rules) const
{
    auto set = std::make_shared<Rule_set>();
    for (Rule const &rule : rules) {
        Source_settings settings = _defaults;
        if (!rule.vnc_password_file.empty()) settings.vnc_password_file = rule.vnc_password_file;

        /* a source that an earlier rule names already is shared */
        std::shared_ptr<Rule_source> source;
        // Compares the password file as written in the rule, not the setting in effect: a rule
        // that spells out the service's default path does not share with one that leaves it out.
        for (size_t i = 0; i < set->rules.size() && !source; i++)
            if (set->rules[i].source == rule.source &&
                set->rules[i].vnc_password_file == rule.vnc_password_file)
                source = set->sources[i];
        if (!source) source = std::make_shared<Rule_source>(rule.source, settings, _make);

        // Both vectors grow together, so that index i names a rule and its source in either;
        // choose() and _open_at_start rely on it.
        set->rules.push_back(rule);
        set->sources.push_back(std::move(source));
    }
    return set;
}

// _file stays empty in this form, by which reload() and description() recognise it.
Policy::Policy(std::string const &source, View_spec view, Source_settings defaults,
               Make_source make, Unavailable_at_start unavailable)
    : _defaults(std::move(defaults)),
      _make(std::move(make))
{
    Rule rule;
    rule.source = source;
    rule.view   = view;
    _rules      = _rule_set({rule});
    try {
        // Only Source_unavailable can become a warning; any other exception leaves the constructor
        // whatever `unavailable` says.
        _rules->sources.front()->open();
    } catch (Source_unavailable const &e) {
        if (unavailable == Unavailable_at_start::FAIL) throw;
        Tarnic::warning("capture: serving once it is there: ", e.what());
    }
    // A source opened above is found open here, so what remains is the check of its view against
    // the screen.
    _open_at_start(*_rules);
}

Policy::Policy(std::string file, Source_settings defaults, Make_source make)
    : _file(std::move(file)),
      _defaults(std::move(defaults)),
      _make(std::move(make))
{
    try {
        _rules = _rule_set(parse_policy(read_policy_file(_file)));
        _open_at_start(*_rules);
    } catch (Policy_error const &e) {
        throw Policy_error("the policy " + _file + ": " + e.what());
    }
}

namespace {

/* why `view` shows nothing of the source's screen, if it does not and the size is known */
std::optional<std::string> view_fault(View_spec const &view, Source const &source)
{
    std::optional<Screen_size> const screen = source.screen_size();
    if (!screen || !view_misses(view, screen->w, screen->h)) return std::nullopt;
    return "the view " + view_text(view) + " lies outside the " + std::to_string(screen->w) + "x" +
           std::to_string(screen->h) + " screen";
}

} /* anonymous namespace */

void Policy::_open_at_start(Rule_set const &set) const
{
    for (size_t i = 0; i < set.rules.size(); i++) {
        Rule_source &source = *set.sources[i];
        if (opens_at_start(source.name())) {
            try {
                source.open();
            } catch (Source_error const &e) {
                Tarnic::warning("capture: ", source.name().c_str(), ": ", e.what(),
                                "; its sessions try again");
            }
        }
        // opened() rather than open(), so that a source left for later stays closed. The check
        // runs for each rule even where the source is shared, since the views may differ.
        if (std::shared_ptr<Source> const opened = source.opened())
            if (std::optional<std::string> const fault = view_fault(set.rules[i].view, *opened))
                throw Policy_error(*fault);
    }
}

std::optional<Chosen_rule> Policy::choose(std::string_view label) const
{
    std::shared_ptr<Rule_set const> rules;
    {
        // The lock covers only the copy of the pointer. The copy keeps this set alive, so the
        // search below stays valid even if reload() swaps in another meanwhile.
        std::lock_guard<std::mutex> guard(_mutex);
        rules = _rules;
    }
    std::optional<size_t> const i = first_match(rules->rules, label);
    if (!i) return std::nullopt;
    return Chosen_rule{rules->sources[*i], rules->rules[*i].view, rule_text(rules->rules, *i)};
}

// Works on the chosen rule alone, so a reload between choose() and this call changes nothing for
// the session. The view is checked here because a source opened late was not open for the check at
// start.
Served Policy::open(Chosen_rule const &chosen)
{
    std::shared_ptr<Source> source = chosen.source->open();
    if (std::optional<std::string> const fault = view_fault(chosen.view, *source))
        throw Source_error(*fault);
    return Served{std::move(source), chosen.view, chosen.rule};
}

void Policy::reload()
{
    if (_file.empty()) return;
    try {
        // Everything that can throw Policy_error happens here, before the swap, so a bad file
        // leaves _rules untouched.
        std::shared_ptr<Rule_set const> rules = _rule_set(parse_policy(read_policy_file(_file)));
        // Counted now, because after the swap `rules` points to the old set.
        std::size_t const count               = rules->rules.size();
        {
            std::lock_guard<std::mutex> guard(_mutex);
            // A swap rather than an assignment: the old set moves into `rules` and is released
            // after the lock, so closing its sources does not hold up choose().
            _rules.swap(rules);
        }
        /* the old rules' sources go with their last session, here if they have none */
        rules.reset();
        Tarnic::log("capture: reread the policy ", _file.c_str(), ": ", (unsigned long)count,
                    count == 1 ? " rule" : " rules");
    } catch (Policy_error const &e) {
        Tarnic::error("capture: kept the old rules: the policy ", _file.c_str(), ": ", e.what());
    }
}

std::string Policy::description() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (_file.empty()) {
        // This form has exactly one rule, so front() exists, and reload() returns early for it, so
        // the set stays the same.
        Rule_source &source                  = *_rules->sources.front();
        std::shared_ptr<Source> const opened = source.opened();
        return opened ? opened->description() : source.name() + " once it is there";
    }
    std::size_t const count = _rules->rules.size();
    return "the " + std::to_string(count) + (count == 1 ? " rule of " : " rules of ") + _file;
}

} /* namespace Capture::Service */
