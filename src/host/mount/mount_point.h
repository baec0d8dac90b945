// SPDX-License-Identifier: Apache-2.0
/*
 * What a directory must be to take the mount: an existing, empty directory
 * that is not a mount point already (a second FUSE mount would stack on the
 * first, and unmounting one would take the other's place).
 */
#pragma once

#include <string>

namespace Host {

/*
 * The absolute path of the mount point, free of symbolic links (a mount
 * that serves in the background leaves the caller's working directory, and
 * must unmount the very directory it mounted). Throws Vfs_error with one
 * line when `path` cannot take the mount.
 */
std::string check_mount_point(std::string const &path);

} /* namespace Host */
