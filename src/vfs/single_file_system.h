// SPDX-License-Identifier: Apache-2.0
/*
 * Base of file systems that show exactly one file in an otherwise empty
 * directory.
 *
 * Three facts fixed at construction answer every path operation but open:
 * the file's node type, its readable/writeable/executable flags and its
 * name (the configuration node's `name` attribute, else the type name).
 * Paths are relative to the file system's own directory: "" and "/" name the
 * directory, "/" followed by the file name names the file, nothing else
 * exists. A derived class gives `open`, `type` and its own handle class,
 * which must derive from Single_vfs_handle: handle operations are forwarded
 * to the handle.
 *
 * Directory handles are made from the allocator given to opendir and refer
 * to the file system's name, so they must not outlive it. No locks and no
 * state beyond the construction facts.
 */
#pragma once

#include "util/string.h"
#include "vfs/file_system.h"

namespace Vfs {
class Single_file_system;
}

class Vfs::Single_file_system : public File_system
{
public:
    using File_name = Tarnic::String<64>;

    /* every handle a single-file file system hands out is one of these */
    class Single_vfs_handle : public Vfs_handle
    {
    public:
        Single_vfs_handle(Directory_service &ds, File_io_service &fs, Allocator &alloc,
                          int status_flags)
            : Vfs_handle(ds, fs, alloc, status_flags)
        {}

        virtual Read_result read(Byte_range_ptr const &dst, unsigned long &out_count) = 0;

        virtual Write_result write(Const_byte_range_ptr const &src, unsigned long &out_count) = 0;

        /* done at once, nothing to do */
        virtual Sync_result sync() { return Sync_result::SYNC_OK; }

        virtual bool read_ready() const  = 0;
        virtual bool write_ready() const = 0;

        /* always ready: nothing to notify later */
        virtual bool notify_read_ready() { return true; }
    };

    /* handle for reading the directory: one entry for the file, then end entries */
    class Single_vfs_dir_handle : public Single_vfs_handle
    {
    private:
        Node_type const _node_type;
        Node_rwx const _rwx;
        File_name const &_file_name; /* refers to the file system's name */

    public:
        Single_vfs_dir_handle(Directory_service &ds, File_io_service &fs, Allocator &alloc,
                              Node_type node_type, Node_rwx rwx, File_name const &file_name)
            : Single_vfs_handle(ds, fs, alloc, 0),
              _node_type(node_type),
              _rwx(rwx),
              _file_name(file_name)
        {}

        /*
         * Write one 144-byte entry (bytes 0 to 142) chosen by the seek offset.
         * READ_ERR_INVALID with out_count 0 if dst holds less than one entry.
         */
        Read_result read(Byte_range_ptr const &dst, unsigned long &out_count) override;

        /* WRITE_ERR_INVALID; out_count is left alone */
        Write_result write(Const_byte_range_ptr const &, unsigned long &) override
        {
            return Write_result::WRITE_ERR_INVALID;
        }

        bool read_ready() const override { return true; }
        bool write_ready() const override { return true; }
    };

private:
    Node_type const _node_type;
    Node_rwx const _rwx;
    File_name const _file_name;

protected:
    /* "" or "/" */
    static bool _is_root(char const *path);

    /* one character, not examined, followed by exactly the file name */
    bool _is_file(char const *path) const;

public:
    /* the name is the node's `name` attribute, or `type_name` when it has none */
    Single_file_system(Node_type node_type, char const *type_name, Node_rwx rwx,
                       Xml_node const &config);

    ~Single_file_system() override {}

    /*
     * Directory service
     */

    /* the invalid capability, for every path */
    Dataspace_capability dataspace(char const *path) override;

    void release(char const *path, Dataspace_capability ds) override;

    /* OK, ERR_LOOKUP_FAILED, ERR_PERMISSION_DENIED (create), ERR_OUT_OF_RAM/_CAPS */
    Opendir_result opendir(char const *path, bool create, Vfs_handle **out,
                           Allocator &alloc) override;

    /* destroys handles of this file system; others and null are ignored */
    void close(Vfs_handle *handle) override;

    using Directory_service::close; /* of watch handles: the interface default */

    /* OK for the directory and the file, ERR_NO_ENTRY otherwise */
    Stat_result stat(char const *path, Stat &out) override;

    /* ERR_NO_PERM for the file, ERR_NO_ENTRY otherwise */
    Unlink_result unlink(char const *path) override;

    /* ERR_NO_PERM if either path is the file, ERR_NO_ENTRY otherwise */
    Rename_result rename(char const *from, char const *to) override;

    unsigned long long num_dirent(char const *path) override;
    bool directory(char const *path) override;

    /* `path` itself if it names the file, else null */
    char const *leaf_path(char const *path) override;

    /*
     * File I/O service: forwarded to the handle, a null handle is refused
     */

    Read_result complete_read(Vfs_handle *handle, Byte_range_ptr const &dst,
                              unsigned long &out_count) override;

    Write_result write(Vfs_handle *handle, Const_byte_range_ptr const &src,
                       unsigned long &out_count) override;

    bool read_ready(Vfs_handle const &handle) const override;
    bool write_ready(Vfs_handle const &handle) const override;
    bool notify_read_ready(Vfs_handle *handle) override;

    /* FTRUNCATE_ERR_NO_PERM: the base refuses truncation */
    Ftruncate_result ftruncate(Vfs_handle *handle, unsigned long long length) override;

    Sync_result complete_sync(Vfs_handle *handle) override;
};
