// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: watch handles and sync across the sub-handles.
 */
#include "vfs/dir_file_system.h"

using namespace Vfs;

/*
 * Watch handle
 */

Dir_file_system::Dir_watch_handle::~Dir_watch_handle()
{
    _sub_watch_handles.for_each([&](Watch_handle_element &element) {
        Vfs_watch_handle &sub_handle = element._sub_watch_handle;
        sub_handle.ds().close(&sub_handle);
        Tarnic::destroy(alloc(), &element);
    });
}

void Dir_file_system::Dir_watch_handle::handler(Watch_response_handler *handler)
{
    _sub_watch_handles.for_each(
        [&](Watch_handle_element &element) { element._sub_watch_handle.handler(handler); });
}

/*
 * Watching
 */

Watch_result Dir_file_system::watch(char const *path, Vfs_watch_handle **out, Allocator &alloc)
{
    /* unlike opendir, the directory itself is asked about as the empty path */
    char const *rel = _relative_path(path);
    if (!rel || !_first_sub_fs) return Watch_result::ERR_UNACCESSIBLE;

    Dir_watch_handle *dir_handle = nullptr;

    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        Vfs_watch_handle *sub_handle = nullptr;

        if (fs->watch(rel, &sub_handle, alloc) != Watch_result::OK) continue;

        /*
         * A sub-watch-handle that cannot be collected is closed again; the
         * directory watch handle, once stored in *out, stays with what it holds.
         */
        try {
            if (!dir_handle) {
                dir_handle = new (alloc) Dir_watch_handle(*this, alloc);
                *out       = dir_handle;
            }
            new (alloc)
                Dir_watch_handle::Watch_handle_element(dir_handle->_sub_watch_handles, *sub_handle);
        } catch (...) {
            sub_handle->ds().close(sub_handle);
            throw;
        }
    }

    return dir_handle ? Watch_result::OK : Watch_result::ERR_UNACCESSIBLE;
}

void Dir_file_system::close(Vfs_watch_handle *handle)
{
    if (!handle || &handle->ds() != static_cast<Directory_service *>(this)) return;

    Tarnic::destroy(handle->alloc(), handle);
}

/*
 * Sync across the sub-handles of a directory handle
 */

bool Dir_file_system::queue_sync(Vfs_handle *handle)
{
    Dir_vfs_handle *dir_handle = dynamic_cast<Dir_vfs_handle *>(handle);
    if (!dir_handle) return true;

    bool result = true;

    /* a new cycle for every sub-handle; a refusal does not stop the walk */
    dir_handle->_sub_handles.for_each([&](Dir_vfs_handle::Subdir_handle_element &element) {
        Vfs_handle &sub_handle = element._sub_handle;

        if (Read_ready_response_handler *h = dir_handle->read_ready_handler())
            sub_handle.handler(h);

        element._sync_done = false;

        if (!sub_handle.fs().queue_sync(&sub_handle)) result = false;
    });

    return result;
}

Sync_result Dir_file_system::complete_sync(Vfs_handle *handle)
{
    if (!handle) return Sync_result::SYNC_ERR_INVALID;

    Dir_vfs_handle *dir_handle = dynamic_cast<Dir_vfs_handle *>(handle);
    if (!dir_handle) return Sync_result::SYNC_OK;

    Sync_result result = Sync_result::SYNC_OK;

    /* only the sub-handles that have not finished in this cycle are asked */
    dir_handle->_sub_handles.for_each([&](Dir_vfs_handle::Subdir_handle_element &element) {
        if (element._sync_done) return;

        Vfs_handle &sub_handle = element._sub_handle;

        Sync_result const r = sub_handle.fs().complete_sync(&sub_handle);
        if (r == Sync_result::SYNC_OK)
            element._sync_done = true;
        else
            result = r;
    });

    return result;
}
