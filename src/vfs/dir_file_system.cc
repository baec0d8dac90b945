/*
 * Directory composition: construction, path dispatch, merged listing,
 * watching and sync.
 */
#include "vfs/dir_file_system.h"

#include "platform/log.h"
#include "util/memcpy_cpu.h"

using namespace Vfs;
using Tarnic::strings_equal;

namespace {

bool is_root(char const *path) { return strings_equal(path, "/"); }

/* write bytes 0 to 142 of an entry; the reader's byte 143 stays as it was */
void write_entry(char *dst, Dirent const &entry) { Tarnic::memcpy(dst, &entry, Dirent::WRITTEN); }

/*
 * The combination rule of unlink, openlink and the creation of a directory,
 * fed with every answer but success (which ends the search at once): "not
 * found" lets the next sub-file-system try, "refused" is noted, and any
 * other answer becomes the pending failure, a later one replacing an earlier
 * one. After the last: the pending failure, else "refused" if noted, else
 * "not found".
 */
template <typename RESULT>
class Search_outcome
{
private:
    RESULT const _not_found;
    RESULT const _refused;
    bool _refused_seen = false;
    bool _failed       = false;
    RESULT _pending;

public:
    Search_outcome(RESULT not_found, RESULT refused)
        : _not_found(not_found),
          _refused(refused),
          _pending(not_found)
    {}

    void note(RESULT r)
    {
        if (r == _refused)
            _refused_seen = true;
        else if (r != _not_found)
            _failed = true, _pending = r;
    }

    RESULT result() const { return _failed ? _pending : _refused_seen ? _refused : _not_found; }
};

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
 * Construction, reconfiguration, destruction
 */

Dir_file_system::Dir_file_system(Env &env, Xml_node const &node, File_system_factory &factory)
    : _vfs_env(env),
      _top_level(!node.type_is("dir"))
{
    if (!_top_level) _dir_name = node.attribute_value("name", Tarnic::String<128>());

    /* the destructor does not run for a half-built object: undo the nested ones here */
    try {
        node.visit_sub_nodes([&](Xml_node const &sub_node) {
            /* a nested composition is built completely before its next sibling */
            if (sub_node.type_is("dir")) {
                Dir_file_system *nested =
                    new (_vfs_env.alloc()) Dir_file_system(_vfs_env, sub_node, factory);

                nested->_next_nested = _first_nested;
                _first_nested        = nested;
                _append(*nested);
                return;
            }

            File_system *fs = factory.create(_vfs_env, sub_node);
            if (fs)
                _append(*fs);
            else
                Tarnic::error("failed to create VFS node: ", sub_node);
        });
    } catch (...) {
        _destroy_nested();
        throw;
    }
}

Dir_file_system::~Dir_file_system() { _destroy_nested(); }

void Dir_file_system::_append(File_system &fs)
{
    if (!_first_sub_fs) {
        _first_sub_fs = &fs;
        return;
    }

    File_system *last = _first_sub_fs;
    while (last->next_fs) last = last->next_fs;
    last->next_fs = &fs;
}

void Dir_file_system::_destroy_nested()
{
    while (Dir_file_system *nested = _first_nested) {
        _first_nested = nested->_next_nested;
        Tarnic::destroy(_vfs_env.alloc(), nested);
    }
}

void Dir_file_system::apply_config(Xml_node const &node)
{
    File_system *fs = _first_sub_fs;

    /* children and entries are paired by position */
    for (unsigned i = 0; (long)i < (long)node.sub_node_count(); i++) {
        Xml_node const sub_node = node.sub_node(i);

        if (!fs) {
            Tarnic::error("VFS config update missed file system for ", sub_node);
            return;
        }

        if (!sub_node.type_is(fs->type())) {
            Tarnic::error("VFS config update failed (node type '", sub_node.tag_name(),
                          "' != fs type '", fs->type(), "')");
            return;
        }

        fs->apply_config(node.sub_node(i));
        fs = fs->next_fs;
    }
}

/*
 * The path as the sub-file-systems see it.
 *
 * A top-level composition passes every path on. A named one accepts "/"
 * (its parent's root counts as inside) and paths that, after one optional
 * leading '/', begin with its name followed by the end or a '/'; the rest
 * behind the name is the result. The result points into the given path.
 */
char const *Dir_file_system::_relative_path(char const *path) const
{
    if (_top_level) return path;
    if (!path) return nullptr;

    if (is_root(path)) return path;

    if (*path == '/') path++;

    /* a path that ends before the name does not match at its NUL */
    char const *name      = _dir_name.text();
    unsigned long const n = _dir_name.length();
    for (unsigned long i = 0; i < n; i++)
        if (path[i] != name[i]) return nullptr;

    char const *rest = path + n;

    /* /mediax does not lie inside media */
    if (*rest && *rest != '/') return nullptr;

    return rest;
}

/*
 * Path dispatch
 */

char const *Dir_file_system::leaf_path(char const *path)
{
    char const *rel = _relative_path(path);
    if (!rel) return nullptr;
    if (!*rel) return rel;

    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs)
        if (char const *leaf = fs->leaf_path(rel)) return leaf;

    return nullptr;
}

bool Dir_file_system::directory(char const *path)
{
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
        out        = Stat{};
        out.rwx    = Node_rwx{true, true, true};
        out.inode  = 1;
        out.device = (unsigned long long)(unsigned long)this;
        return Stat_result::OK;
    }

    /* what a refusing sub-file-system wrote into 'out' stays */
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        Stat_result const r = fs->stat(rel, out);
        if (r != Stat_result::ERR_NO_ENTRY) return r;
    }

    return Stat_result::ERR_NO_ENTRY;
}

unsigned long long Dir_file_system::num_dirent(char const *path)
{
    char const *rel = nullptr;

    if (_top_level) {
        rel = path;
        if (!rel) return 0;
    } else {
        /* the one entry under which this directory shows up in its parent */
        if (is_root(path)) return 1;

        rel = _relative_path(path);
        if (!rel) return 0;
        if (!*rel) rel = "/";
    }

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

    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) fs->release(rel, ds);
}

Unlink_result Dir_file_system::unlink(char const *path)
{
    char const *rel = _relative_path(path);
    if (!rel) return Unlink_result::ERR_NO_ENTRY;

    /* a directory made by configuration cannot be removed */
    if (!*rel) return Unlink_result::ERR_NO_PERM;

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
    /* allocate a handle; exhaustion becomes a result and leaves *out alone */
    auto new_handle = [&](auto const &construct) {
        try {
            *out = construct();
        } catch (Tarnic::Out_of_ram const &) {
            return Open_result::ERR_OUT_OF_RAM;
        } catch (Tarnic::Out_of_caps const &) {
            return Open_result::ERR_OUT_OF_CAPS;
        }
        return Open_result::OK;
    };

    /* a directory opens as a directory handle, whatever the mode */
    if (directory(path))
        return new_handle([&] { return new (alloc) Dir_vfs_handle(*this, *this, alloc, path); });

    char const *rel = _relative_path(path);
    if (!rel) return Open_result::ERR_NO_ENTRY;

    /* the directory itself, denied as directory by a derived class */
    if (!*rel) return new_handle([&] { return new (alloc) Vfs_handle(*this, *this, alloc, 0); });

    /* the first answer other than "no entry" decides */
    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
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
        Openlink_result const r = fs->openlink(rel, create, out, alloc);
        if (r == Openlink_result::OK) return r;
        outcome.note(r);
    }
    return outcome.result();
}

Write_result Dir_file_system::write(Vfs_handle *, Const_byte_range_ptr const &, unsigned long &)
{
    return Write_result::WRITE_ERR_INVALID;
}

Ftruncate_result Dir_file_system::ftruncate(Vfs_handle *, unsigned long long)
{
    return Ftruncate_result::FTRUNCATE_ERR_NO_PERM;
}

/*
 * Directory handles
 */

Opendir_result Dir_file_system::_new_dir_handle(char const *path, Allocator &alloc,
                                                Dir_vfs_handle *&out)
{
    /* a throwing constructor gives the storage back to 'alloc' on its way out */
    try {
        out = new (alloc) Dir_vfs_handle(*this, *this, alloc, path);
    } catch (Tarnic::Out_of_ram const &) {
        return Opendir_result::ERR_OUT_OF_RAM;
    } catch (Tarnic::Out_of_caps const &) {
        return Opendir_result::ERR_OUT_OF_CAPS;
    }
    return Opendir_result::OK;
}

/*
 * Open 'path' in every sub-file-system and collect the handles of those that
 * have it. Exhaustion ends the walk at once with 4 or 5; the sub-handles
 * registered so far stay and go with the directory handle.
 */
Opendir_result Dir_file_system::_opendir_of_file_systems(char const *path,
                                                         Dir_vfs_handle &dir_handle)
{
    Opendir_result result = is_root(path) ? Opendir_result::OK : Opendir_result::ERR_LOOKUP_FAILED;

    Allocator &alloc = dir_handle.alloc();

    for (File_system *fs = _first_sub_fs; fs; fs = fs->next_fs) {
        Vfs_handle *sub_handle = nullptr;
        Opendir_result r       = Opendir_result::ERR_LOOKUP_FAILED;

        try {
            r = fs->opendir(path, false, &sub_handle, alloc);
        } catch (Tarnic::Out_of_ram const &) {
            return Opendir_result::ERR_OUT_OF_RAM;
        } catch (Tarnic::Out_of_caps const &) {
            return Opendir_result::ERR_OUT_OF_CAPS;
        }

        switch (r) {
        case Opendir_result::OK:
            /* a sub-handle that cannot be registered is closed again */
            try {
                new (alloc)
                    Dir_vfs_handle::Subdir_handle_element(dir_handle._sub_handles, *sub_handle);
            } catch (Tarnic::Out_of_ram const &) {
                sub_handle->ds().close(sub_handle);
                return Opendir_result::ERR_OUT_OF_RAM;
            } catch (Tarnic::Out_of_caps const &) {
                sub_handle->ds().close(sub_handle);
                return Opendir_result::ERR_OUT_OF_CAPS;
            } catch (...) {
                sub_handle->ds().close(sub_handle);
                throw;
            }
            result = Opendir_result::OK;
            break;

        case Opendir_result::ERR_OUT_OF_RAM:
        case Opendir_result::ERR_OUT_OF_CAPS:
            return r;

        default:
            break;
        }
    }

    return result;
}

Opendir_result Dir_file_system::_open_dir_handle(char const *path, char const *rel,
                                                 Vfs_handle **out, Allocator &alloc)
{
    Dir_vfs_handle *handle = nullptr;

    /* the handle keeps the path as this composition sees it */
    Opendir_result result = _new_dir_handle(path, alloc, handle);
    if (result != Opendir_result::OK) return result;

    char const *sub_path = *rel ? rel : "/";

    result = _opendir_of_file_systems(sub_path, *handle);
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
    if (!create) {
        if (is_root(path)) {
            Dir_vfs_handle *handle = nullptr;

            Opendir_result result = _new_dir_handle(path, alloc, handle);
            if (result != Opendir_result::OK) return result;

            /* a named composition lists only itself at its parent's root */
            if (!_top_level) {
                *out = handle;
                return Opendir_result::OK;
            }

            result = _opendir_of_file_systems("/", *handle);
            if (result == Opendir_result::OK) {
                *out = handle;
                return result;
            }

            close(handle);
            return result;
        }

        char const *rel = _relative_path(path);
        if (!rel) return Opendir_result::ERR_LOOKUP_FAILED;

        return _open_dir_handle(path, rel, out, alloc);
    }

    /* creation */

    if (is_root(path)) return Opendir_result::ERR_PERMISSION_DENIED;

    char const *rel = _relative_path(path);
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
