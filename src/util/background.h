// SPDX-License-Identifier: Apache-2.0
/*
 * A program that goes to the background once it is ready, as daemons and
 * FUSE file systems do: fork, and a pipe on which the child says so.
 *
 * start_in_background() forks before anything else is set up (threads do
 * not survive a fork). The parent waits until the child reports itself ready
 * or ends, and gets the exit status for the command: 0 once ready, else the
 * child's own. The child gets nullopt and goes on to set itself up. It runs
 * in a session of its own, so the terminal's signals do not reach it, and
 * keeps the caller's stdin, stdout and stderr until it is ready, so a
 * failure to start is the program's usual one line; from then on they are
 * /dev/null. Call both from the main thread only.
 */
#pragma once

#include <optional>
#include <sys/types.h>

namespace Tarnic {

/*
 * A fork that fails is the line "`failure`: REASON" on stderr and exit
 * status 1. `child` (unless null) receives the child's pid in the parent.
 */
std::optional<int> start_in_background(char const *failure, pid_t *child = nullptr);

/* in the background process: tell the parent it is ready; elsewhere nothing */
void background_ready();

} /* namespace Tarnic */
