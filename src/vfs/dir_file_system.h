// SPDX-License-Identifier: Apache-2.0
/*
 * File system made of other file systems, built from one configuration node.
 *
 * Each `dir` child of the node becomes a nested composition that shows up as
 * a directory under the child's `name`; every other child is handed to the
 * factory. The sub-file-systems are chained through `next_fs` in document
 * order, the list is fixed once the constructor returns, and every path
 * operation maps the path to the sub-file-systems' view and asks them in
 * that order.
 *
 * Ownership: the composition owns the nested compositions it allocates and
 * destroys them with itself; factory-made file systems stay with their
 * factory and are never destroyed here. A file system stands in the list of
 * at most one living composition: one that a factory hands out again while
 * it is linked is skipped, and a composition that ends unlinks its entries
 * (next_fs null), so that they can be linked anew. Directory and watch handles live in
 * the allocator given to opendir/open/watch and own the sub-handles they
 * collected; those are closed through the file system that made them.
 *
 * A merged listing gives the entries of the sub-handles one after another in
 * the order of the handle's registry (the order in which they were opened,
 * which is the configuration order); a named composition asked for its
 * parent's root lists one entry, itself. The plain handle that open() makes
 * for a directory that a derived class denies counts as an empty directory:
 * its listing ends at once and it syncs at once. A path too long for a
 * directory handle to keep (Dir_rules::kept_by_a_handle) names no directory
 * in any operation.
 *
 * No locks of its own: a caller drives one operation at a time, and a handle
 * is driven by one caller at a time. Expected outcomes are result numbers;
 * exhaustion and failed calls of sub-file-systems pass through as exceptions,
 * except where a handle is made (out of RAM / capabilities become results).
 */
#pragma once

#include "platform/registry.h"
#include "util/path.h"
#include "util/string.h"
#include "vfs/file_system.h"

namespace Vfs {
class Dir_file_system;
}

class Vfs::Dir_file_system : public File_system
{
public:
    /* the name a composition keeps from its configuration */
    using Dir_name = Tarnic::String<128>;

    /* directory handle: the union of the directory in each sub-file-system */
    class Dir_vfs_handle : public Vfs_handle
    {
    private:
        friend class Dir_file_system;

        struct Subdir_handle_element;

        using Subdir_handle_registry = Tarnic::Registry<Subdir_handle_element>;

        /* one directory handle that a sub-file-system's opendir returned */
        struct Subdir_handle_element : Subdir_handle_registry::Element
        {
            bool _sync_done = false; /* sync of this sub-handle completed in this cycle */
            Vfs_handle &_sub_handle; /* belongs to the sub-file-system that made it */

            Subdir_handle_element(Subdir_handle_registry &registry, Vfs_handle &sub_handle)
                : Subdir_handle_registry::Element(registry, *this),
                  _sub_handle(sub_handle)
            {}
        };

        Tarnic::Path_buffer<512> _path;         /* the opened path, normalised (Handle_path) */
        Vfs_handle *_read_sub_handle = nullptr; /* serves the read under way */
        Subdir_handle_registry _sub_handles{};

    public:
        /*
         * \throw Tarnic::Path_base::Path_invalid   path is null
         * \throw Tarnic::Path_base::Path_too_long  relative path too long
         */
        Dir_vfs_handle(Directory_service &ds, File_io_service &fs, Allocator &alloc,
                       char const *path);

        /* closes every sub-handle through its own file system */
        ~Dir_vfs_handle() override;

        /* the stored path */
        char const *path() const;
    };

    /* watch handle collecting the watch handles of the sub-file-systems that agreed */
    class Dir_watch_handle : public Vfs_watch_handle
    {
    private:
        friend class Dir_file_system;

        struct Watch_handle_element;

        using Watch_handle_registry = Tarnic::Registry<Watch_handle_element>;

        struct Watch_handle_element : Watch_handle_registry::Element
        {
            /* belongs to the sub-file-system that made it */
            Vfs_watch_handle &_sub_watch_handle;

            Watch_handle_element(Watch_handle_registry &registry, Vfs_watch_handle &handle)
                : Watch_handle_registry::Element(registry, *this),
                  _sub_watch_handle(handle)
            {}
        };

        Watch_handle_registry _sub_watch_handles{};

    public:
        Dir_watch_handle(Directory_service &ds, Allocator &alloc) : Vfs_watch_handle(ds, alloc) {}

        /* closes every sub-watch-handle through its own file system */
        ~Dir_watch_handle() override;

        /* hands the handler to every sub-watch-handle; keeps none itself */
        void handler(Watch_response_handler *handler) override;
    };

private:
    Env &_vfs_env;
    bool _top_level;
    File_system *_first_sub_fs = nullptr;
    Dir_name _dir_name{};

    /*
     * The nested compositions this one allocated (and destroys), chained
     * through `_next_nested`; they are in the `next_fs` list as well.
     */
    Dir_file_system *_first_nested = nullptr;
    Dir_file_system *_next_nested  = nullptr;

    /* every living composition, also while it is being built */
    static Tarnic::Registry<Dir_file_system> &_living();

    /*
     * Guards every composition's list while it is linked or given up, and
     * the walk over all of them that tells whether a file system is linked
     * already: compositions may be built and destroyed on several threads.
     */
    static Tarnic::Mutex &_linking();
    Tarnic::Registry<Dir_file_system>::Element const _living_element{_living(), *this};

    /* whether 'fs' stands in the list of any living composition */
    static bool _linked(File_system const &fs);

    /* give up every entry: each one's next_fs becomes null */
    void _unlink_all();

    /* whether 'path' is a directory here, whether or not a handle could keep it */
    bool _names_directory(char const *path);

    /* the path as the sub-file-systems see it, null outside this directory */
    char const *_relative_path(char const *path) const;

    /* link 'fs' behind the last entry; false if it is linked already */
    bool _append(File_system &fs);

    /* destroy the nested compositions this one allocated */
    void _destroy_nested();

    Opendir_result _opendir_of_file_systems(char const *path, Dir_vfs_handle &dir_handle);

    /* steps of opendir that open an existing directory below the root */
    Opendir_result _open_dir_handle(char const *path, char const *rel, Vfs_handle **out,
                                    Allocator &alloc);

    /*
     * Allocate a directory handle for 'path', with exhaustion as a result and
     * an absolute path too long for the handle as 'no_such_directory'
     * (RESULT is Open_result or Opendir_result)
     */
    template <typename RESULT>
    RESULT _new_dir_handle(char const *path, Allocator &alloc, Dir_vfs_handle *&out,
                           RESULT no_such_directory);

    void _write_self_entry(char *dst) const;

    template <typename FN>
    void _for_each_sub_fs(FN const &fn) const
    {
        for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) fn(*fs);
    }

public:
    /*
     * Build the composition and its whole subtree from 'node'
     *
     * \throw Tarnic::Out_of_ram, Tarnic::Out_of_caps  allocating a nested composition
     *        failed; nested compositions made so far are destroyed again
     */
    Dir_file_system(Env &env, Xml_node const &node, File_system_factory &factory);

    /* unlinks its entries and destroys the nested compositions; factory-made entries are left alone
     */
    ~Dir_file_system() override;

    Dir_file_system(Dir_file_system const &)            = delete;
    Dir_file_system &operator=(Dir_file_system const &) = delete;

    /* Directory_service */

    Dataspace_capability dataspace(char const *path) override;
    void release(char const *path, Dataspace_capability ds) override;
    Open_result open(char const *path, unsigned mode, Vfs_handle **out, Allocator &alloc) override;
    Opendir_result opendir(char const *path, bool create, Vfs_handle **out,
                           Allocator &alloc) override;
    Openlink_result openlink(char const *path, bool create, Vfs_handle **out,
                             Allocator &alloc) override;
    void close(Vfs_handle *handle) override;
    Watch_result watch(char const *path, Vfs_watch_handle **out, Allocator &alloc) override;
    void close(Vfs_watch_handle *handle) override;
    Stat_result stat(char const *path, Stat &out) override;
    Unlink_result unlink(char const *path) override;
    Rename_result rename(char const *from, char const *to) override;
    unsigned long long num_dirent(char const *path) override;
    bool directory(char const *path) override;
    char const *leaf_path(char const *path) override;

    /* File_system */

    /* pairs the children of 'node' with the entries by position */
    void apply_config(Xml_node const &node) override;

    char const *type() override { return "dir"; }

    /* File_io_service */

    Write_result write(Vfs_handle *handle, Const_byte_range_ptr const &src,
                       unsigned long &out_count) override;
    bool queue_read(Vfs_handle *handle, unsigned long size) override;
    Read_result complete_read(Vfs_handle *handle, Byte_range_ptr const &dst,
                              unsigned long &out_count) override;
    Ftruncate_result ftruncate(Vfs_handle *handle, unsigned long long length) override;
    bool read_ready(Vfs_handle const &handle) const override;
    bool write_ready(Vfs_handle const &handle) const override;
    bool notify_read_ready(Vfs_handle *handle) override;
    bool queue_sync(Vfs_handle *handle) override;
    Sync_result complete_sync(Vfs_handle *handle) override;
};
