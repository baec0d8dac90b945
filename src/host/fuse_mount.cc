// SPDX-License-Identifier: Apache-2.0
/*
 * The VFS tree shown in Linux through FUSE, read-only.
 */
#define FUSE_USE_VERSION 31
#include "host/fuse_mount.h"

#include "host/mount_files.h"
#include "host/mount_point.h"
#include "host/png.h"

#include "platform/escape.h"
#include "platform/exception.h"
#include "util/background.h"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

using namespace Host;

namespace {

struct Bridge
{
    Vfs_tree &tree;
    Mount_settings const &settings;
    Failure_wording const &wording;
    struct timespec mounted_at
    {};
    std::mutex tree_mutex{}; /* the tree is driven by one request at a time */
    Mount_files files;

    Bridge(Vfs_tree &tree, Mount_settings const &settings, Failure_wording const &wording,
           Refusal_check refused)
        : tree(tree),
          settings(settings),
          wording(wording),
          files(tree, tree_mutex, settings.linger_s, std::move(refused))
    {
        clock_gettime(CLOCK_REALTIME, &mounted_at);
    }
};

Bridge &bridge() { return *static_cast<Bridge *>(fuse_get_context()->private_data); }

/* run a request, turning every exception into one error line and an errno */
template <typename FN>
int guarded(char const *what, char const *path, FN const &fn)
{
    try {
        return fn();
    } catch (...) {
        std::string const why = bridge().wording.describe(std::current_exception());
        std::fprintf(stderr, "tarnic-vfs: %s %s: %s\n", what, Tarnic::escaped(path).c_str(),
                     Tarnic::escaped(why).c_str());
        return -bridge().wording.fuse_errno(std::current_exception());
    }
}

/* a file without stored content: a frame, or with --stream a stream */
bool stream_file(Vfs::Directory_service::Stat const &vfs)
{
    return bridge().settings.stream && vfs.size == 0;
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
        st.st_size  = vfs.size           ? (off_t)vfs.size
                      : stream_file(vfs) ? 0
                                         : (off_t)Frame_format().bytes();
    }
    st.st_uid  = getuid();
    st.st_gid  = getgid();
    st.st_atim = st.st_mtim = st.st_ctim = bridge().mounted_at;
}

bool tree_stat(char const *path, Vfs::Directory_service::Stat &vfs)
{
    std::lock_guard<std::mutex> guard(bridge().tree_mutex);
    return bridge().tree.stat(path, vfs);
}

int op_getattr(char const *path, struct stat *st, struct fuse_file_info *)
{
    return guarded("stat", path, [&] {
        Vfs::Directory_service::Stat vfs{};
        if (!tree_stat(path, vfs)) return -ENOENT;
        fill_stat(vfs, *st);
        return 0;
    });
}

int op_readdir(char const *path, void *buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    return guarded("list", path, [&] {
        std::vector<Dir_entry> entries;
        {
            std::lock_guard<std::mutex> guard(bridge().tree_mutex);
            if (!bridge().tree.directory(path)) return -ENOTDIR;
            entries = bridge().tree.list(path);
        }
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
        if (!tree_stat(path, vfs)) return -ENOENT;
        if (vfs.type == Vfs::Node_type::DIRECTORY) return -EISDIR;

        try {
            fi->fh =
                reinterpret_cast<uint64_t>(bridge().files.open(path, stream_file(vfs)).release());
        } catch (Vfs_error const &) {
            /* the open found nothing, e.g. a capture session that was refused */
            std::string const why = bridge().wording.describe(std::current_exception());
            std::fprintf(stderr, "tarnic-vfs: %s\n", Tarnic::escaped(why).c_str());
            return -bridge().wording.fuse_errno(std::current_exception());
        }
        /* the page cache must not answer: every read at offset 0 is a new frame */
        fi->direct_io   = 1;
        fi->keep_cache  = 0;
        fi->nonseekable = stream_file(vfs);
        return 0;
    });
}

Mount_files::Open_file &open_file(struct fuse_file_info *fi)
{
    return *reinterpret_cast<Mount_files::Open_file *>(fi->fh);
}

int op_read(char const *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    return guarded("read", path, [&] {
        if (offset < 0) return -EINVAL;
        return (int)bridge().files.read(open_file(fi), buf, size, (unsigned long long)offset);
    });
}

int op_release(char const *path, struct fuse_file_info *fi)
{
    return guarded("close", path, [&] {
        bridge().files.close(std::unique_ptr<Mount_files::Open_file>(&open_file(fi)));
        return 0;
    });
}

int op_opendir(char const *path, struct fuse_file_info *)
{
    return guarded("list", path, [&] {
        std::lock_guard<std::mutex> guard(bridge().tree_mutex);
        return bridge().tree.directory(path) ? 0 : -ENOTDIR;
    });
}

int op_access(char const *path, int mask)
{
    if (mask & W_OK) return -EROFS;
    return guarded("stat", path, [&] {
        Vfs::Directory_service::Stat vfs{};
        return tree_stat(path, vfs) ? 0 : -ENOENT;
    });
}

void *op_init(struct fuse_conn_info *conn, struct fuse_config *config)
{
    /* the tree does not change while it is mounted; a second of caching saves lookups */
    config->entry_timeout    = 1;
    config->attr_timeout     = 1;
    config->negative_timeout = 0;
    config->direct_io        = 1;

    /* the parts of one read come one after the other, so that offset 0 comes first */
    conn->want &= ~FUSE_CAP_ASYNC_DIO;
    return fuse_get_context()->private_data;
}

std::atomic<struct fuse_session *> exiting_session{nullptr};
pthread_t loop_thread{};

/*
 * SIGINT, SIGTERM and SIGHUP end the loop. The loop's thread only notices
 * when the signal interrupts it, but the kernel may hand the signal to any
 * thread that does not block it (the closer, the embedded service's), so
 * another thread passes it on.
 */
void on_exit_signal(int signal)
{
    int const saved_errno = errno;
    if (struct fuse_session *const session = exiting_session) fuse_session_exit(session);
    if (!pthread_equal(pthread_self(), loop_thread)) pthread_kill(loop_thread, signal);
    errno = saved_errno;
}

/* these signals end the loop of `session` (called on the loop's thread); null: their default */
void exit_signals(struct fuse_session *session)
{
    exiting_session = session;
    loop_thread     = pthread_self();

    struct sigaction action
    {};
    action.sa_handler = session ? on_exit_signal : SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int const signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

} /* namespace */

int Host::serve_fuse(Vfs_tree &tree, Mount_settings const &settings, Failure_wording const &wording,
                     Refusal_check const &refused)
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

    std::string const point = check_mount_point(settings.point);

    Bridge bridge_state(tree, settings, wording, refused);

    char arg0[]           = "tarnic-vfs";
    char arg1[]           = "-o";
    char arg2[]           = "ro,fsname=tarnic-vfs,subtype=tarnic,default_permissions";
    char *argv[]          = {arg0, arg1, arg2, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);

    struct fuse *fuse = fuse_new(&args, &operations, sizeof(operations), &bridge_state);
    fuse_opt_free_args(&args);
    if (!fuse) throw Vfs_error("cannot set up FUSE for " + settings.point);

    /* before the mount: a signal that comes as soon as it is there ends it cleanly */
    struct fuse_session *session = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_destroy(fuse);
        throw Vfs_error("cannot set up the signal handlers for the mount at " + settings.point);
    }
    exit_signals(session);

    if (fuse_mount(fuse, point.c_str()) != 0) {
        exit_signals(nullptr);
        fuse_remove_signal_handlers(session);
        fuse_destroy(fuse);
        throw Vfs_error("cannot mount at " + settings.point +
                        " (is /dev/fuse usable, and may this user mount?)");
    }

    Tarnic::background_ready();
    int const result = fuse_loop_mt(fuse, 0);

    /* after the unmount, so that a late signal cannot leave the mount behind */
    fuse_unmount(fuse);
    exit_signals(nullptr);
    fuse_remove_signal_handlers(session);
    fuse_destroy(fuse);

    return result < 0 ? 1 : 0;
}
