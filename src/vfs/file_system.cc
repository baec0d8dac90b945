// SPDX-License-Identifier: Apache-2.0
/*
 * Defaults of the file-system interfaces.
 */
#include "vfs/file_system.h"

#include "platform/log.h"

using namespace Vfs;

// Gives the fallback behaviour of operations a file system does not override: links are refused,
// and queued reads and syncs report success at once, so the caller can go straight to the
// completing call.
Openlink_result Directory_service::openlink(char const *, bool, Vfs_handle **, Allocator &)
{
    return Openlink_result::ERR_PERMISSION_DENIED;
}

Watch_result Directory_service::watch(char const *path, Vfs_watch_handle **, Allocator &)
{
    return leaf_path(path) ? Watch_result::ERR_STATIC : Watch_result::ERR_UNACCESSIBLE;
}

void Directory_service::close(Vfs_watch_handle *)
{
    // A file system that overrides watch() to hand out handles must override this too.
    Tarnic::error("watch handle closed at invalid file-system");
    throw -1;
}

bool File_io_service::queue_read(Vfs_handle *, unsigned long) { return true; }

bool File_io_service::queue_sync(Vfs_handle *) { return true; }

bool File_io_service::update_modification_timestamp(Vfs_handle *, Timestamp) { return true; }

void File_system::apply_config(Xml_node const &) {}
