// SPDX-License-Identifier: Apache-2.0
#include "capture/service/sessions/session_rulesets.h"

#include <algorithm>

namespace Capture::Service {

std::shared_ptr<Sandbox::Ruleset const>
Session_rulesets::for_source(std::shared_ptr<Source const> const &source)
{
    std::lock_guard<std::mutex> guard(_mutex);
    std::erase_if(_made, [](Made const &m) { return m.source.expired(); });

    auto const same = [&](Made const &m) {
        return !m.source.owner_before(source) && !source.owner_before(m.source);
    };
    auto made = std::find_if(_made.begin(), _made.end(), same);
    if (made != _made.end() && made->ruleset->names_same_files()) return made->ruleset;

    /* rare (a source's first session, or its files changed): made under the lock, once */
    Sandbox::Rules rules = Sandbox::Rules::base();
    source->sandbox_needs(rules);
    auto ruleset = std::make_shared<Sandbox::Ruleset const>(rules);
    if (made != _made.end())
        made->ruleset = ruleset;
    else
        _made.push_back(Made{source, ruleset});
    return ruleset;
}

} /* namespace Capture::Service */
