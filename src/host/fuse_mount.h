/*
 * The VFS tree shown in Linux through FUSE, read-only.
 *
 * Directories list their merged entries; files can be opened for reading
 * only. The first read of an open file takes one VFS read with a buffer of
 * one frame (1228800 bytes) and every read of that open file is served from
 * those bytes, so `cat MOUNT/dev/capture` gives exactly one frame and each
 * open sees a new one. A file whose VFS size is 0 (it has no stored content,
 * like the capture file) is shown with the size of that one read, 1228800
 * bytes; reads are direct, so a file that delivers less ends where its
 * bytes end. Everything runs on the calling thread, one request at a time.
 */
#pragma once

#include "host/failure_wording.h"
#include "host/vfs_tree.h"

#include <functional>
#include <string>

namespace Host {

/*
 * Mount the tree at `mount_point` and serve it until the file system is
 * unmounted (fusermount3 -u) or the process gets SIGINT, SIGTERM or SIGHUP.
 * Returns 0 after a clean unmount; throws Vfs_error when mounting fails.
 * `wording` words an exception that a request raised, for the one error
 * line the request writes; the request then fails with EIO. `refused`
 * tells why an open found nothing (a refused capture session), if it knows.
 */
int serve_fuse(Vfs_tree &tree, std::string const &mount_point, Failure_wording const &wording,
               std::function<std::string()> const &refused);

} /* namespace Host */
