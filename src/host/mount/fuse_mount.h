// SPDX-License-Identifier: Apache-2.0
/*
 * The VFS tree shown in Linux through FUSE, read-only.
 *
 * Directories list their merged entries; files can be opened for reading
 * only, each through a warm session and with a frame of its own
 * (host/mount/mount_files.h). A file whose VFS size is 0 (it has no stored
 * content, like the capture file) is a frame file of 1228800 bytes, or with
 * `stream` a stream of size 0; a file with a size keeps it and reads as a
 * frame file. Reads are direct, so the page cache never answers for the
 * file system. Entries and attributes may be cached for a second: the tree
 * does not change while it is mounted. Files carry the time of the mount
 * and the mounting user's uid and gid.
 *
 * Requests are served by several threads; the tree is driven by one of them
 * at a time, and an open, a read or a close waiting for its file's capture
 * service holds up nothing else.
 */
#pragma once

#include "host/failure_wording.h"
#include "host/vfs_tree.h"

#include <functional>
#include <string>
#include <vector>

namespace Host {

struct Mount_settings
{
    std::string point;
    bool stream       = false;
    unsigned linger_s = 0; /* how long a session stays open after its last close */
    std::vector<std::string> fuse_options{}; /* more -o options of FUSE (allow_other) */
};

/*
 * Check the mount point (host/mount/mount_point.h), mount the tree there and
 * serve it until the file system is unmounted (fusermount3 -u) or the
 * process gets SIGINT, SIGTERM or SIGHUP; a background mount (host/
 * mount_daemon.h) is told when it is ready. Returns 0 after a clean unmount;
 * throws Vfs_error when the mount point is refused or mounting fails.
 * `wording` words an exception that a request raised, for the one error
 * line the request writes; the request then fails with an errno. `refused`
 * tells why an open found nothing (a refused capture session), if it knows.
 */
int serve_fuse(Vfs_tree &tree, Mount_settings const &settings, Failure_wording const &wording,
               Refusal_check const &refused);

} /* namespace Host */
