/*
 * The VFS tree shown in Linux through FUSE, read-only.
 */
#define FUSE_USE_VERSION 31
#include "host/fuse_mount.h"

#include "host/png.h"

#include <fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <vector>

using namespace Host;

namespace {

struct Bridge
{
    Vfs_tree &tree;
    Failure_wording const &wording;
    std::function<std::string()> const &refused;
};

Bridge &bridge() { return *static_cast<Bridge *>(fuse_get_context()->private_data); }

/* an open file: its reader and the bytes of its one read */
struct Open_file
{
    File_reader reader;
    std::vector<unsigned char> bytes{};
    bool read_done = false;

    Open_file(Bridge &bridge, std::string const &path) : reader(bridge.tree, path, bridge.refused)
    {}
};

/* run a request, turning every exception into one error line and EIO */
template <typename FN>
int guarded(char const *what, char const *path, FN const &fn)
{
    try {
        return fn();
    } catch (...) {
        std::string const why = bridge().wording.describe(std::current_exception());
        std::fprintf(stderr, "tarnic-vfs: %s %s: %s\n", what, path, why.c_str());
        return -EIO;
    }
}

void fill_stat(Vfs::Directory_service::Stat const &vfs, struct stat &st)
{
    std::memset(&st, 0, sizeof(st));

    mode_t const r = vfs.rwx.readable ? 0444 : 0;
    mode_t const x = vfs.rwx.executable ? 0111 : 0;

    if (vfs.type == Vfs::Node_type::DIRECTORY) {
        /* a directory of the VFS can always be listed */
        st.st_mode  = S_IFDIR | 0555;
        st.st_nlink = 2;
    } else if (vfs.type == Vfs::Node_type::SYMLINK) {
        st.st_mode  = S_IFLNK | 0444;
        st.st_nlink = 1;
    } else {
        st.st_mode  = S_IFREG | r | x;
        st.st_nlink = 1;
        st.st_size  = vfs.size ? (off_t)vfs.size : (off_t)Frame_format().bytes();
    }
    st.st_uid = getuid();
    st.st_gid = getgid();
}

int op_getattr(char const *path, struct stat *st, struct fuse_file_info *)
{
    return guarded("stat", path, [&] {
        Vfs::Directory_service::Stat vfs{};
        if (!bridge().tree.stat(path, vfs)) return -ENOENT;
        fill_stat(vfs, *st);
        return 0;
    });
}

int op_readdir(char const *path, void *buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    return guarded("list", path, [&] {
        if (!bridge().tree.directory(path)) return -ENOTDIR;
        std::vector<Dir_entry> const entries = bridge().tree.list(path);
        filler(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
        filler(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
        for (Dir_entry const &entry : entries) {
            /* Linux has no names for these: an empty one, and the two it makes itself */
            if (entry.name.empty() || entry.name == "." || entry.name == "..") continue;
            if (filler(buf, entry.name.c_str(), nullptr, 0, fuse_fill_dir_flags(0))) break;
        }
        return 0;
    });
}

int op_open(char const *path, struct fuse_file_info *fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;

    return guarded("open", path, [&] {
        Vfs::Directory_service::Stat vfs{};
        if (!bridge().tree.stat(path, vfs)) return -ENOENT;
        if (vfs.type == Vfs::Node_type::DIRECTORY) return -EISDIR;

        try {
            auto file = std::make_unique<Open_file>(bridge(), path);
            fi->fh    = reinterpret_cast<uint64_t>(file.release());
        } catch (Vfs_error const &) {
            /* the open found nothing, e.g. a capture session that was refused */
            std::string const why = bridge().wording.describe(std::current_exception());
            std::fprintf(stderr, "tarnic-vfs: %s\n", why.c_str());
            return -EACCES;
        }
        /* the kernel must not cache what a read delivered: every open reads anew */
        fi->direct_io  = 1;
        fi->keep_cache = 0;
        return 0;
    });
}

int op_read(char const *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    auto *file = reinterpret_cast<Open_file *>(fi->fh);
    return guarded("read", path, [&] {
        if (!file->read_done) {
            file->bytes.resize(Frame_format().bytes());
            unsigned long const n = file->reader.read(file->bytes.data(), file->bytes.size());
            file->bytes.resize(n);
            file->read_done = true;
        }
        if (offset < 0 || (unsigned long long)offset >= file->bytes.size()) return 0;
        size_t const n = std::min(size, file->bytes.size() - (size_t)offset);
        std::memcpy(buf, file->bytes.data() + offset, n);
        return (int)n;
    });
}

int op_release(char const *path, struct fuse_file_info *fi)
{
    auto *file = reinterpret_cast<Open_file *>(fi->fh);
    return guarded("close", path, [&] {
        delete file;
        return 0;
    });
}

int op_opendir(char const *path, struct fuse_file_info *)
{
    return guarded("list", path, [&] { return bridge().tree.directory(path) ? 0 : -ENOTDIR; });
}

int op_access(char const *path, int mask)
{
    if (mask & W_OK) return -EROFS;
    return guarded("stat", path, [&] {
        Vfs::Directory_service::Stat vfs{};
        return bridge().tree.stat(path, vfs) ? 0 : -ENOENT;
    });
}

void *op_init(struct fuse_conn_info *, struct fuse_config *config)
{
    /* no caching of attributes or names: the tree answers every question itself */
    config->entry_timeout    = 0;
    config->attr_timeout     = 0;
    config->negative_timeout = 0;
    config->direct_io        = 1;
    return fuse_get_context()->private_data;
}

} /* namespace */

int Host::serve_fuse(Vfs_tree &tree, std::string const &mount_point, Failure_wording const &wording,
                     std::function<std::string()> const &refused)
{
    static struct fuse_operations const operations = [] {
        struct fuse_operations ops
        {};
        ops.getattr = op_getattr;
        ops.open    = op_open;
        ops.read    = op_read;
        ops.release = op_release;
        ops.opendir = op_opendir;
        ops.readdir = op_readdir;
        ops.access  = op_access;
        ops.init    = op_init;
        return ops;
    }();

    Bridge bridge_state{tree, wording, refused};

    char arg0[]           = "tarnic-vfs";
    char arg1[]           = "-o";
    char arg2[]           = "ro,fsname=tarnic-vfs,subtype=tarnic,default_permissions";
    char *argv[]          = {arg0, arg1, arg2, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);

    struct fuse *fuse = fuse_new(&args, &operations, sizeof(operations), &bridge_state);
    fuse_opt_free_args(&args);
    if (!fuse) throw Vfs_error("cannot set up FUSE for " + mount_point);

    if (fuse_mount(fuse, mount_point.c_str()) != 0) {
        fuse_destroy(fuse);
        throw Vfs_error("cannot mount at " + mount_point +
                        " (is it an existing directory, and is /dev/fuse usable?)");
    }

    struct fuse_session *session = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_unmount(fuse);
        fuse_destroy(fuse);
        throw Vfs_error("cannot set up the signal handlers for the mount at " + mount_point);
    }

    /* one request at a time, on this thread: the VFS is driven by one caller */
    int const result = fuse_loop(fuse);

    fuse_remove_signal_handlers(session);
    fuse_unmount(fuse);
    fuse_destroy(fuse);

    return result < 0 ? 1 : 0;
}
