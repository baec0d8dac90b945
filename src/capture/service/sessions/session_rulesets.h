// SPDX-License-Identifier: Apache-2.0
/*
 * The Landlock rulesets that session threads confine themselves with: for
 * each source, Sandbox::Rules::base() and what the source opens
 * (Source::sandbox_needs), made on its first session and entered by every
 * later one, so that a session's confinement costs one system call rather
 * than opening and adding each path again.
 *
 * for_source() makes a source's ruleset anew when one of its paths names
 * another file than when it was made (a password file saved by an editor,
 * a token directory removed), so a later session is confined to the files
 * as they are, as if it had made its own. A source that goes (its policy
 * was reread) takes its ruleset with it. The caller must still be able to
 * open every path (an unconfined thread); for_source() throws
 * Sandbox::Sandbox_error when the kernel refuses.
 *
 * Threads: for_source() may be called from any thread.
 */
#pragma once

#include "capture/confinement/sandbox.h"
#include "capture/view/source.h"

#include <memory>
#include <mutex>
#include <vector>

namespace Capture::Service {

class Session_rulesets
{
private:
    struct Made
    {
        std::weak_ptr<Source const> source; /* refers to the policy's source */
        std::shared_ptr<Sandbox::Ruleset const> ruleset;
    };

    std::mutex _mutex{};
    std::vector<Made> _made{}; /* guarded by _mutex */

public:
    std::shared_ptr<Sandbox::Ruleset const> for_source(std::shared_ptr<Source const> const &source);
};

} /* namespace Capture::Service */
