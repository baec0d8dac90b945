// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: directory handles, opendir and the merged listing.
 */
#include "vfs/dir_file_system.h"

#include "util/memcpy_cpu.h"
#include "vfs/dir_rules.h"
#include "vfs/exhaustion.h"

using namespace Vfs;
using Vfs::Dir_rules::is_root;
using Vfs::Dir_rules::Search_outcome;

namespace {

/* write bytes 0 to 142 of an entry; the reader's byte 143 stays as it was */
void write_entry(char *dst, Dirent const &entry) { Tarnic::memcpy(dst, &entry, Dirent::WRITTEN); }

} /* anonymous namespace */

/*
 * Directory handle
 */

Dir_file_system::Dir_vfs_handle::Dir_vfs_handle(Directory_service &ds, File_io_service &fs,
                                                Allocator &alloc, char const *path)
    : Vfs_handle(ds, fs, alloc, 0),
      _path(path)
{}

Dir_file_system::Dir_vfs_handle::~Dir_vfs_handle()
{
    _sub_handles.for_each([&](Subdir_handle_element &element) {
        Vfs_handle &sub_handle = element._sub_handle;
        sub_handle.ds().close(&sub_handle);
        Tarnic::destroy(alloc(), &element);
    });
}

char const *Dir_file_system::Dir_vfs_handle::path() const { return _path.string(); }

/*
 * Opening
 */

template <typename RESULT>
RESULT Dir_file_system::_new_dir_handle(char const *path, Allocator &alloc, Dir_vfs_handle *&out,
                                        RESULT no_such_directory)
{
    /* a throwing constructor gives the storage back to 'alloc' on its way out */
    try {
        return exhaustion_as_result<RESULT>([&] {
            out = new (alloc) Dir_vfs_handle(*this, *this, alloc, path);
            return RESULT::OK;
        });
    } catch (Tarnic::Path_base::Path_too_long const &) {
        /* a path too long to be kept whole names no directory (kept_by_a_handle) */
        return no_such_directory;
    }
}

template Open_result Dir_file_system::_new_dir_handle(char const *, Allocator &, Dir_vfs_handle *&,
                                                      Open_result);

/*
 * Open 'path' in every sub-file-system and collect the handles of those that
 * have it. Exhaustion ends the walk at once with 4 or 5; the sub-handles
 * registered so far stay and go with the directory handle.
 */
Opendir_result Dir_file_system::_opendir_of_file_systems(char const *path,
                                                         Dir_vfs_handle &dir_handle)
{
    Allocator &alloc = dir_handle.alloc();

    return exhaustion_as_result<Opendir_result>([&] {
        Opendir_result result =
            is_root(path) ? Opendir_result::OK : Opendir_result::ERR_LOOKUP_FAILED;

        for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
            Vfs_handle *sub_handle = nullptr;

            Opendir_result const r = fs->opendir(path, false, &sub_handle, alloc);
            if (r == Opendir_result::ERR_OUT_OF_RAM || r == Opendir_result::ERR_OUT_OF_CAPS)
                return r;
            if (r != Opendir_result::OK) continue;

            /* a sub-handle that cannot be registered is closed again */
            try {
                new (alloc)
                    Dir_vfs_handle::Subdir_handle_element(dir_handle._sub_handles, *sub_handle);
            } catch (...) {
                sub_handle->ds().close(sub_handle);
                throw;
            }
            result = Opendir_result::OK;
        }
        return result;
    });
}

Opendir_result Dir_file_system::_open_dir_handle(char const *path, char const *rel,
                                                 Vfs_handle **out, Allocator &alloc)
{
    Dir_vfs_handle *handle = nullptr;

    /* the handle keeps the path as this composition sees it */
    Opendir_result result = _new_dir_handle(path, alloc, handle, Opendir_result::ERR_LOOKUP_FAILED);
    if (result != Opendir_result::OK) return result;

    /* a named composition lists only itself at its parent's root */
    if (!_top_level && is_root(path)) {
        *out = handle;
        return result;
    }

    result = _opendir_of_file_systems(*rel ? rel : "/", *handle);
    if (result == Opendir_result::OK) {
        *out = handle;
        return result;
    }

    close(handle);
    return result;
}

Opendir_result Dir_file_system::opendir(char const *path, bool create, Vfs_handle **out,
                                        Allocator &alloc)
{
    char const *rel = _relative_path(path);

    if (!create)
        return rel ? _open_dir_handle(path, rel, out, alloc) : Opendir_result::ERR_LOOKUP_FAILED;

    /* creation */

    if (is_root(path)) return Opendir_result::ERR_PERMISSION_DENIED;
    if (!rel) return Opendir_result::ERR_LOOKUP_FAILED;

    /* something exists at the path already, the directory itself included */
    if (leaf_path(path)) return Opendir_result::ERR_NODE_ALREADY_EXISTS;

    if (!_first_sub_fs) return Opendir_result::ERR_LOOKUP_FAILED;

    Search_outcome outcome(Opendir_result::ERR_LOOKUP_FAILED,
                           Opendir_result::ERR_PERMISSION_DENIED);
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        Vfs_handle *made       = nullptr;
        Opendir_result const r = fs->opendir(rel, true, &made, alloc);

        /* made: open it as it is now, in every sub-file-system that has it */
        if (r == Opendir_result::OK) {
            made->ds().close(made);
            return _open_dir_handle(path, rel, out, alloc);
        }
        outcome.note(r);
    }
    return outcome.result();
}

void Dir_file_system::close(Vfs_handle *handle)
{
    /* handles of other file systems are not ours to close */
    if (!handle || &handle->ds() != static_cast<Directory_service *>(this)) return;

    Tarnic::destroy(handle->alloc(), handle);
}

void Dir_file_system::_write_self_entry(char *dst) const
{
    Dirent entry{};
    entry.fileno     = 1;
    entry.type       = (unsigned)Node_type::DIRECTORY + 1;
    entry.readable   = 1;
    entry.writeable  = 1;
    entry.executable = 1;

    char const *name = _dir_name.text();
    for (unsigned long i = 0; i < Dirent::MAX_NAME_LEN && name[i]; i++) entry.name[i] = name[i];

    write_entry(dst, entry);
}

/*
 * Select the sub-handle that holds the entry at the handle's seek offset.
 *
 * The entries of the sub-handles follow one another in registry order; each
 * sub-handle counts num_dirent entries. The selected sub-handle gets the
 * entry's index within its own listing as seek offset and queues its read.
 */
bool Dir_file_system::queue_read(Vfs_handle *handle, unsigned long)
{
    Dir_vfs_handle *dir_handle = dynamic_cast<Dir_vfs_handle *>(handle);

    /* no listing behind it: complete_read answers by itself */
    if (!dir_handle) return true;

    /* complete_read answers with the self entry */
    if (!_top_level && is_root(dir_handle->path())) return true;

    dir_handle->_read_sub_handle = nullptr;

    long long index = (long long)(dir_handle->seek() / Dirent::SIZE);
    int base        = 0;
    bool result     = true;

    char const *path = _relative_path(dir_handle->path());
    if (!path || !*path) path = "/";

    dir_handle->_sub_handles.for_each([&](Dir_vfs_handle::Subdir_handle_element &element) {
        if (dir_handle->_read_sub_handle) return;

        Vfs_handle &sub_handle = element._sub_handle;

        int const count = (int)sub_handle.ds().num_dirent(path);

        if (index - base < count) {
            dir_handle->_read_sub_handle = &sub_handle;

            index -= base;
            sub_handle.seek((unsigned long long)index * Dirent::SIZE);

            if (Read_ready_response_handler *h = dir_handle->read_ready_handler())
                sub_handle.handler(h);

            result = sub_handle.fs().queue_read(&sub_handle, Dirent::SIZE);
        }

        /* a running count of 32 bits, wrapping instead of overflowing */
        base = (int)((unsigned)base + (unsigned)count);
    });

    return result;
}

Read_result Dir_file_system::complete_read(Vfs_handle *handle, Byte_range_ptr const &dst,
                                           unsigned long &out_count)
{
    out_count = 0;

    if (!handle || dst.num_bytes < Dirent::SIZE) return Read_result::READ_ERR_INVALID;

    Dir_vfs_handle *dir_handle = dynamic_cast<Dir_vfs_handle *>(handle);

    /* a named composition at its parent's root: itself, then the end */
    if (dir_handle && !_top_level && is_root(dir_handle->path())) {
        if (dir_handle->seek() < Dirent::SIZE)
            _write_self_entry(dst.start);
        else
            write_entry(dst.start, Dirent{});

        out_count = Dirent::SIZE;
        return Read_result::READ_OK;
    }

    /* nobody holds an entry at this offset: the end of the listing */
    if (!dir_handle || !dir_handle->_read_sub_handle) {
        write_entry(dst.start, Dirent{});
        out_count = Dirent::SIZE;
        return Read_result::READ_OK;
    }

    Vfs_handle &sub_handle = *dir_handle->_read_sub_handle;

    Read_result const r = sub_handle.fs().complete_read(&sub_handle, dst, out_count);

    /* a sub-file-system that has not finished is asked again next time */
    if (r != Read_result::READ_QUEUED) dir_handle->_read_sub_handle = nullptr;

    return r;
}

bool Dir_file_system::read_ready(Vfs_handle const &handle) const
{
    if (&handle.fs() == static_cast<File_io_service const *>(this)) return true;

    return handle.fs().read_ready(handle);
}

bool Dir_file_system::write_ready(Vfs_handle const &handle) const
{
    if (&handle.fs() == static_cast<File_io_service const *>(this)) return false;

    return handle.fs().write_ready(handle);
}

bool Dir_file_system::notify_read_ready(Vfs_handle *handle)
{
    if (!handle) return false;

    if (&handle->fs() == static_cast<File_io_service *>(this)) return true;

    return handle->fs().notify_read_ready(handle);
}
