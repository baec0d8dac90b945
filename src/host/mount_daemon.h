// SPDX-License-Identifier: Apache-2.0
/*
 * A mount that serves in the background, as FUSE file systems do.
 *
 * serve_in_background() forks before anything else is set up (threads do not
 * survive a fork). The parent waits until the child reports its mount ready
 * or ends, and gets the command's exit status: 0 once mounted, else the
 * child's own. The child gets nullopt and goes on to build the component and
 * mount. It runs in a session of its own, so the terminal's signals do not
 * reach it, and keeps the caller's stderr until it is ready, so a failure to
 * mount is the usual one line; from then on stdin, stdout and stderr are
 * /dev/null. Call both from the main thread only.
 */
#pragma once

#include <optional>

namespace Host {

/* a fork that fails is one line on stderr and exit status 1 */
std::optional<int> serve_in_background();

/* in the background process: tell the parent the mount is usable; elsewhere nothing */
void mount_ready();

} /* namespace Host */
