// SPDX-License-Identifier: Apache-2.0
#include "host/capture_view.h"

#include "capture/service/serving/policy.h"

#include "xml/xml_node.h"

#include <vector>

using namespace Host;

namespace {

using Name = Tarnic::String<64>;

/* the label of the capture node at `names` below `node`, as the composition finds it */
std::optional<std::string> label_at(Tarnic::Xml_node const &node, std::vector<std::string> names,
                                    std::size_t i)
{
    // Each matching directory consumes one name, and only a capture node at the last name can
    // answer: for "/a/capture", the dir "a" matches at i = 0 and the capture node at i = 1. Once a
    // label is found, the remaining siblings are skipped, so the first match wins.
    std::optional<std::string> label;
    node.visit_sub_nodes([&](Tarnic::Xml_node const &sub) {
        if (label) return;
        if (sub.type_is("dir") && i + 1 < names.size() &&
            names[i] == sub.attribute_value("name", Name()).text())
            label = label_at(sub, names, i + 1);
        else if (sub.type_is("capture") && i + 1 == names.size() &&
                 names[i] == sub.attribute_value("name", Name("capture")).text())
            label = sub.attribute_value("label", Name()).text();
    });
    return label;
}

// Empty parts are dropped, so "//a/b/" gives "a" and "b". "/" gives no names, for which label_at
// finds nothing.
std::vector<std::string> names_of(std::string const &path)
{
    std::vector<std::string> names;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t const slash = path.find('/', at);
        std::size_t const end   = slash == std::string::npos ? path.size() : slash;
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

} /* namespace */

std::optional<std::string> Host::capture_view(Options const &options, std::string const &path)
{
    using namespace Capture::Service;
    if (options.service != Service_choice::EMBEDDED) return std::nullopt;

    std::optional<std::string> label;
    try {
        Tarnic::Xml_node const root(options.config.c_str(), options.config.size());
        label = label_at(root, names_of(path), 0);
    } catch (Tarnic::Exception const &) {}
    if (!label) return std::nullopt;

    if (options.policy_file.empty())
        return view_text(parse_view(options.view).value_or(View_spec{}));

    try {
        std::vector<Rule> const rules = parse_policy(read_policy_file(options.policy_file));
        std::optional<size_t> const i = first_match(rules, *label);
        if (!i) return "none: no rule of the policy serves the label \"" + *label + "\"";
        return view_text(rules[*i].view) + ", " + rule_text(rules, *i);
    } catch (Policy_error const &) {
        return std::nullopt;
    }
}
