// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: path dispatch of the directory-service operations.
 */
#include "vfs/dir_file_system.h"

#include "vfs/dir_rules.h"
#include "vfs/exhaustion.h"

using namespace Vfs;
using Vfs::Dir_rules::is_root;
using Vfs::Dir_rules::kept_by_a_handle;
using Vfs::Dir_rules::Search_outcome;

/*
 * Path dispatch
 */

char const *Dir_file_system::leaf_path(char const *path)
{
    char const *rel = _relative_path(path);
    if (!rel) return nullptr;
    // An empty rest means the path names this directory itself. The result is then a pointer to
    // the NUL, not null, and opendir relies on that to refuse creating the directory a second
    // time.
    if (!*rel) return rel;

    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs)
        if (char const *leaf = fs->leaf_path(rel)) return leaf;

    return nullptr;
}

bool Dir_file_system::directory(char const *path)
{
    // The length is checked on the whole path as this composition got it. A nested composition
    // checks only its own shorter rest, so a path may pass there and still fail here.
    return _names_directory(path) && kept_by_a_handle(path);
}

bool Dir_file_system::_names_directory(char const *path)
{
    // Without this case a composition with no entries would deny its own root, because the loop
    // below would find nobody to ask.
    if (is_root(path)) return true;

    char const *rel = _relative_path(path);
    if (!rel) return false;
    if (!*rel) return true;

    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs)
        if (fs->directory(rel)) return true;

    return false;
}

Stat_result Dir_file_system::stat(char const *path, Stat &out)
{
    char const *rel = _relative_path(path);
    if (!rel) return Stat_result::ERR_NO_ENTRY;

    /* the directory itself */
    if (!*rel || is_root(rel)) {
        // Resetting first keeps stale fields of the caller out of the answer.
        out        = Stat{};
        out.rwx    = Node_rwx{true, true, true};
        out.inode  = 1;
        // The object's address tells living compositions apart, since all of them report inode 1.
        out.device = (unsigned long long)(unsigned long)this;
        return Stat_result::OK;
    }

    /* what a refusing sub-file-system wrote into 'out' stays */
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        // Configuration order is precedence: the first answer other than "no entry" is final, even
        // if it is an error and a later entry has the path.
        Stat_result const r = fs->stat(rel, out);
        if (r == Stat_result::ERR_NO_ENTRY) continue;

        /* a directory that no handle could keep is not there */
        if (r == Stat_result::OK && out.type == Node_type::DIRECTORY && !kept_by_a_handle(path))
            return Stat_result::ERR_NO_ENTRY;
        return r;
    }

    return Stat_result::ERR_NO_ENTRY;
}

unsigned long long Dir_file_system::num_dirent(char const *path)
{
    char const *rel = nullptr;
    if (!kept_by_a_handle(path)) return 0;

    if (_top_level) {
        rel = path;
        if (!rel) return 0;
    } else {
        /* the one entry under which this directory shows up in its parent */
        if (is_root(path)) return 1;

        // For a directory named "media", "/media/x" becomes "/x", while "/media" leaves an empty
        // rest, which is passed on as "/" below.
        rel = _relative_path(path);
        if (!rel) return 0;
        if (!*rel) rel = "/";
    }

    // Names are not merged: sub-file-systems with 3 and 2 entries give 5, even if a name occurs in
    // both. queue_read adds up the same counts to find the sub-handle for an offset.
    unsigned long long sum = 0;
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) sum += fs->num_dirent(rel);

    return sum;
}

Dataspace_capability Dir_file_system::dataspace(char const *path)
{
    char const *rel = _relative_path(path);
    if (!rel) return Dataspace_capability();

    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        Dataspace_capability ds = fs->dataspace(rel);
        if (ds.valid()) return ds;
    }

    return Dataspace_capability();
}

void Dir_file_system::release(char const *path, Dataspace_capability ds)
{
    char const *rel = _relative_path(path);
    if (!rel) return;

    // Nothing records which sub-file-system handed out the dataspace, so each one is told,
    // including those that never saw it.
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) fs->release(rel, ds);
}

Unlink_result Dir_file_system::unlink(char const *path)
{
    char const *rel = _relative_path(path);
    if (!rel) return Unlink_result::ERR_NO_ENTRY;

    /* a directory made by configuration cannot be removed */
    if (!*rel) return Unlink_result::ERR_NO_PERM;

    // A refusal does not end the walk, as a later sub-file-system may still succeed. The first
    // success does, so an entry of the same name further down the list is untouched.
    Search_outcome outcome(Unlink_result::ERR_NO_ENTRY, Unlink_result::ERR_NO_PERM);
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        Unlink_result const r = fs->unlink(rel);
        if (r == Unlink_result::OK) return r;
        outcome.note(r);
    }
    return outcome.result();
}

Rename_result Dir_file_system::rename(char const *from, char const *to)
{
    char const *from_rel = _relative_path(from);
    char const *to_rel   = _relative_path(to);

    /* the source decides first */
    if (!from_rel) return Rename_result::ERR_NO_ENTRY;
    if (!*from_rel) return Rename_result::ERR_NO_PERM;

    /* a rename never leaves the composition that holds the source */
    if (!to_rel) return Rename_result::ERR_CROSS_FS;

    // ERR_CROSS_FS is only remembered, because a later sub-file-system may hold both paths. If one
    // answers ERR_CROSS_FS and the rest ERR_NO_ENTRY, the result is ERR_CROSS_FS.
    bool cross_fs = false;
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        Rename_result const r = fs->rename(from_rel, to_rel);
        if (r == Rename_result::OK || r == Rename_result::ERR_NO_PERM) return r;
        if (r == Rename_result::ERR_CROSS_FS) cross_fs = true;
    }

    return cross_fs ? Rename_result::ERR_CROSS_FS : Rename_result::ERR_NO_ENTRY;
}

Open_result Dir_file_system::open(char const *path, unsigned mode, Vfs_handle **out,
                                  Allocator &alloc)
{
    /* a directory opens as a directory handle, whatever the mode */
    if (directory(path)) {
        Dir_vfs_handle *handle = nullptr;
        Open_result const r    = _new_dir_handle(path, alloc, handle, Open_result::ERR_NO_ENTRY);
        // The caller's pointer is written only on success. Sub-handles are collected by opendir,
        // not here.
        if (r == Open_result::OK) *out = handle;
        return r;
    }

    /* a directory whose path no handle could keep is not there */
    if (_names_directory(path) && !kept_by_a_handle(path)) return Open_result::ERR_NO_ENTRY;

    // Reached for paths that are no directory, and for directories that an overriding directory()
    // denies.
    char const *rel = _relative_path(path);
    if (!rel) return Open_result::ERR_NO_ENTRY;

    /* the directory itself, denied as directory by a derived class */
    if (!*rel)
        return exhaustion_as_result<Open_result>([&] {
            *out = new (alloc) Vfs_handle(*this, *this, alloc, 0);
            return Open_result::OK;
        });

    /* the first answer other than "no entry" decides */
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        // The sub-file-system's handle is passed on unwrapped. close() of this composition ignores
        // handles whose ds() is another object.
        Open_result const r = fs->open(rel, mode, out, alloc);
        if (r != Open_result::ERR_NO_ENTRY) return r;
    }

    return Open_result::ERR_NO_ENTRY;
}

Openlink_result Dir_file_system::openlink(char const *path, bool create, Vfs_handle **out,
                                          Allocator &alloc)
{
    char const *rel = _relative_path(path);
    if (!rel) return Openlink_result::ERR_LOOKUP_FAILED;
    if (!*rel) return Openlink_result::ERR_PERMISSION_DENIED;

    Search_outcome outcome(Openlink_result::ERR_LOOKUP_FAILED,
                           Openlink_result::ERR_PERMISSION_DENIED);
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        // Unlike in open, a refusal lets the walk go on. With create set, the first
        // sub-file-system that accepts decides where the link lives.
        Openlink_result const r = fs->openlink(rel, create, out, alloc);
        if (r == Openlink_result::OK) return r;
        outcome.note(r);
    }
    return outcome.result();
}

Write_result Dir_file_system::write(Vfs_handle *, Const_byte_range_ptr const &, unsigned long &)
{
    // Handles made here stand for directories, which take no data; write_ready answers false for
    // them to match. The count stays as the caller set it.
    return Write_result::WRITE_ERR_INVALID;
}

Ftruncate_result Dir_file_system::ftruncate(Vfs_handle *, unsigned long long)
{
    return Ftruncate_result::FTRUNCATE_ERR_NO_PERM;
}
