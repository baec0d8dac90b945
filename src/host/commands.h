// SPDX-License-Identifier: Apache-2.0
/*
 * The commands of tarnic-vfs, on a VFS tree that is already built.
 *
 * Each returns the exit status (0) or throws; the caller turns exceptions
 * into the one error line. Output goes to stdout (listings, status records,
 * raw bytes without -o); progress goes to stderr when it is a terminal.
 */
#pragma once

#include "host/failure_wording.h"
#include "host/host_env.h"
#include "host/options.h"
#include "host/vfs_tree.h"

namespace Host {

struct Command_context
{
    Options const &options;
    Vfs_tree &tree;
    Host_env &env;

    /* words a failure for the user, for requests that fail one by one (mount) */
    Failure_wording const &wording;
};

int run_ls(Command_context &);
int run_stat(Command_context &);
int run_read(Command_context &);
int run_snapshot(Command_context &);
int run_record(Command_context &);
int run_mount(Command_context &);

} /* namespace Host */
