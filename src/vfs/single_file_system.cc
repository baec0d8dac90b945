// SPDX-License-Identifier: Apache-2.0
/*
 * Single-file file system: path answers, directory handle, forwarding.
 */
#include "vfs/single_file_system.h"

#include "util/memcpy_cpu.h"
#include "vfs/exhaustion.h"

using namespace Vfs;

using Single_vfs_handle     = Single_file_system::Single_vfs_handle;
using Single_vfs_dir_handle = Single_file_system::Single_vfs_dir_handle;

// Presents a directory holding one file, named by the config's "name" attribute or else by the
// type name. Path operations rest on two tests, one for the root and one for the file, and refuse
// to create, remove or rename anything. Opening the root allocates a listing handle, whose read()
// yields directory entries according to its seek offset. The I/O operations hand over to the
// handle they are given, and close() destroys it through the allocator recorded in it.
Single_file_system::Single_file_system(Node_type node_type, char const *type_name, Node_rwx rwx,
                                       Xml_node const &config)
    : _node_type(node_type),
      _rwx(rwx),
      _file_name(config.attribute_value("name", File_name(type_name ? type_name : "")))
{
    next_fs = nullptr;
}

bool Single_file_system::_is_root(char const *path)
{
    // The empty path counts as the root just like "/", while null does not.
    return path && (path[0] == 0 || (path[0] == '/' && path[1] == 0));
}

bool Single_file_system::_is_file(char const *path) const
{
    // With the name "log", "/log" passes: its length 4 is 3 + 1, and the text after the first
    // character matches. The length test comes first, so path + 1 stays within the string.
    return Tarnic::strlen(path) == _file_name.length() + 1 &&
           Tarnic::strings_equal(path + 1, _file_name.text());
}

Dataspace_capability Single_file_system::dataspace(char const *) { return {}; }

void Single_file_system::release(char const *, Dataspace_capability) {}

Opendir_result Single_file_system::opendir(char const *path, bool create, Vfs_handle **out,
                                           Allocator &alloc)
{
    // Testing the path before `create` makes creation elsewhere "not found" rather than "refused",
    // which Search_outcome in a directory composition tells apart.
    if (!_is_root(path)) return Opendir_result::ERR_LOOKUP_FAILED;

    if (create) return Opendir_result::ERR_PERMISSION_DENIED;

    // *out is assigned only once the handle is constructed, so running out of RAM or capabilities
    // leaves it untouched.
    return exhaustion_as_result<Opendir_result>([&] {
        *out = new (alloc) Single_vfs_dir_handle(*this, *this, alloc, _node_type, _rwx, _file_name);
        return Opendir_result::OK;
    });
}

void Single_file_system::close(Vfs_handle *handle)
{
    if (!handle || &handle->ds() != static_cast<Directory_service *>(this)) return;

    Tarnic::destroy(handle->alloc(), handle);
}

Stat_result Single_file_system::stat(char const *path, Stat &out)
{
    // Cleared before any test, so a failed lookup still overwrites the caller's structure.
    out        = Stat{};
    out.device = reinterpret_cast<unsigned long>(this);

    /* the root test comes first: an empty file name would match "/" as well */
    if (_is_root(path)) {
        out.type = Node_type::DIRECTORY;
        return Stat_result::OK;
    }

    if (_is_file(path)) {
        // The size stays 0 here; inode 1 sets the file apart from the root, which keeps 0.
        out.type  = _node_type;
        out.rwx   = _rwx;
        out.inode = 1;
        return Stat_result::OK;
    }

    return Stat_result::ERR_NO_ENTRY;
}

Unlink_result Single_file_system::unlink(char const *path)
{
    return _is_file(path) ? Unlink_result::ERR_NO_PERM : Unlink_result::ERR_NO_ENTRY;
}

Rename_result Single_file_system::rename(char const *from, char const *to)
{
    // Touching the file on either side is enough for a refusal.
    return (_is_file(from) || _is_file(to)) ? Rename_result::ERR_NO_PERM
                                            : Rename_result::ERR_NO_ENTRY;
}

unsigned long long Single_file_system::num_dirent(char const *path)
{
    // Must agree with the single entry read() produces: a composition adds up these counts to find
    // which sub-handle owns an offset.
    return _is_root(path) ? 1 : 0;
}

bool Single_file_system::directory(char const *path) { return _is_root(path); }

char const *Single_file_system::leaf_path(char const *path)
{
    // Returns the caller's own pointer, valid only as long as the argument.
    return _is_file(path) ? path : nullptr;
}

Read_result Single_file_system::complete_read(Vfs_handle *handle, Byte_range_ptr const &dst,
                                              unsigned long &out_count)
{
    if (!handle) return Read_result::READ_ERR_INVALID;

    // The cast is unchecked, so the handle must be a Single_vfs_handle.
    return static_cast<Single_vfs_handle *>(handle)->read(dst, out_count);
}

Write_result Single_file_system::write(Vfs_handle *handle, Const_byte_range_ptr const &src,
                                       unsigned long &out_count)
{
    if (!handle) return Write_result::WRITE_ERR_INVALID;

    return static_cast<Single_vfs_handle *>(handle)->write(src, out_count);
}

bool Single_file_system::read_ready(Vfs_handle const &handle) const
{
    return static_cast<Single_vfs_handle const &>(handle).read_ready();
}

bool Single_file_system::write_ready(Vfs_handle const &handle) const
{
    return static_cast<Single_vfs_handle const &>(handle).write_ready();
}

bool Single_file_system::notify_read_ready(Vfs_handle *handle)
{
    if (!handle) return false;

    return static_cast<Single_vfs_handle *>(handle)->notify_read_ready();
}

Ftruncate_result Single_file_system::ftruncate(Vfs_handle *, unsigned long long)
{
    return Ftruncate_result::FTRUNCATE_ERR_NO_PERM;
}

Sync_result Single_file_system::complete_sync(Vfs_handle *handle)
{
    if (!handle) return Sync_result::SYNC_ERR_INVALID;

    return static_cast<Single_vfs_handle *>(handle)->sync();
}

/*
 * The listing has one entry, at seek offsets 0 to 143, and an end entry at
 * every offset from 144 on. Byte 143 of the reader's entry is not written.
 */
Read_result Single_vfs_dir_handle::read(Byte_range_ptr const &dst, unsigned long &out_count)
{
    out_count = 0;

    if (dst.num_bytes < Dirent::SIZE) return Read_result::READ_ERR_INVALID;

    Dirent entry{};
    // Set before the offset test, so the end entry carries this number too.
    entry.fileno = reinterpret_cast<unsigned long>(this);

    if (seek() < Dirent::SIZE) {
        // Shifted by one when stored: node type 3 becomes 4, while 4 and above become 0.
        unsigned const node_type = static_cast<unsigned>(_node_type);

        /* entry types exist for node types 0 to 3 only */
        entry.type       = node_type < 4 ? node_type + 1 : 0;
        entry.readable   = _rwx.readable;
        entry.writeable  = _rwx.writeable;
        entry.executable = _rwx.executable;

        char const *const name = _file_name.text();
        // Longer names are cut at MAX_NAME_LEN characters.
        for (unsigned long i = 0; i < Dirent::MAX_NAME_LEN && name[i]; i++) entry.name[i] = name[i];
    }

    Tarnic::memcpy(dst.start, &entry, Dirent::WRITTEN);
    // Reports the full entry size although fewer bytes are copied. The seek offset is not advanced
    // here, so repeating the call yields the same entry.
    out_count = Dirent::SIZE;
    return Read_result::READ_OK;
}
