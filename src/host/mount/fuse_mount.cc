// SPDX-License-Identifier: Apache-2.0
/*
 * The VFS tree shown in Linux through FUSE, read-only.
 */
#define FUSE_USE_VERSION 312
#include "host/mount/fuse_mount.h"

#include "host/image/png.h"
#include "host/mount/mount_files.h"
#include "host/mount/mount_point.h"

#include "platform/escape.h"
#include "platform/exception.h"
#include "util/background.h"

#include <fuse_lowlevel.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

using namespace Host;

namespace {

/* entries and attributes of the tree, which does not change while it is mounted */
constexpr double CACHE_S = 1;

struct Bridge
{
    Vfs_tree &tree;
    Mount_settings const &settings;
    Failure_wording const &wording;
    struct timespec mounted_at
    {};
    std::mutex tree_mutex{}; /* the tree is driven by one request at a time */
    Mount_files files;

    /* node numbers of the paths looked up so far; the tree is finite, they are kept */
    std::mutex nodes_mutex{};
    std::vector<std::string> paths{"", "/"}; /* by node number; FUSE_ROOT_ID is 1 */
    std::map<std::string, fuse_ino_t> numbers{{"/", FUSE_ROOT_ID}};

    Bridge(Vfs_tree &tree, Mount_settings const &settings, Failure_wording const &wording,
           Refusal_check refused)
        : tree(tree),
          settings(settings),
          wording(wording),
          files(tree, tree_mutex, settings.linger_s, std::move(refused))
    {
        clock_gettime(CLOCK_REALTIME, &mounted_at);
    }

    /* the path of a node number; empty for a number never given out */
    std::string path(fuse_ino_t ino)
    {
        std::lock_guard<std::mutex> guard(nodes_mutex);
        return ino < paths.size() ? paths[ino] : std::string();
    }

    fuse_ino_t number(std::string const &path)
    {
        std::lock_guard<std::mutex> guard(nodes_mutex);
        auto const [it, added] = numbers.try_emplace(path, paths.size());
        if (added) paths.push_back(path);
        return it->second;
    }
};

Bridge &bridge(fuse_req_t req) { return *static_cast<Bridge *>(fuse_req_userdata(req)); }

/*
 * Run a request on the path of `ino`: fn answers it and returns 0, or
 * returns an errno for the error reply. Every exception becomes one error
 * line and an errno.
 */
template <typename FN>
void guarded(fuse_req_t req, char const *what, fuse_ino_t ino, FN const &fn)
{
    Bridge &b              = bridge(req);
    std::string const path = b.path(ino);
    if (path.empty()) {
        fuse_reply_err(req, ESTALE);
        return;
    }
    int error = 0;
    try {
        error = fn(b, path);
    } catch (...) {
        Failure_wording::Worded const why = b.wording.word(std::current_exception());
        std::fprintf(stderr, "tarnic-vfs: %s %s: %s\n", what, Tarnic::escaped(path).c_str(),
                     Tarnic::escaped(why.line).c_str());
        error = why.error;
    }
    if (error) fuse_reply_err(req, error);
}

/* a file without stored content: a frame, or with --stream a stream */
bool stream_file(Bridge &b, Vfs::Directory_service::Stat const &vfs)
{
    return b.settings.stream && vfs.size == 0;
}

void fill_stat(Bridge &b, Vfs::Directory_service::Stat const &vfs, fuse_ino_t ino, struct stat &st)
{
    std::memset(&st, 0, sizeof(st));

    mode_t const r = vfs.rwx.readable ? 0444 : 0;
    mode_t const x = vfs.rwx.executable ? 0111 : 0;

    st.st_ino = ino;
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
        st.st_size  = vfs.size              ? (off_t)vfs.size
                      : stream_file(b, vfs) ? 0
                                            : (off_t)Frame_format().bytes();
    }
    st.st_uid  = getuid();
    st.st_gid  = getgid();
    st.st_atim = st.st_mtim = st.st_ctim = b.mounted_at;
}

/* the directory that holds `path` */
std::string parent(std::string const &path)
{
    std::size_t const slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

/* `name` in the directory `dir` */
std::string child(std::string const &dir, char const *name)
{
    std::string path = dir;
    if (path != "/") path += '/';
    return path += name;
}

bool tree_stat(Bridge &b, std::string const &path, Vfs::Directory_service::Stat &vfs)
{
    std::lock_guard<std::mutex> guard(b.tree_mutex);
    return b.tree.stat(path, vfs);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, char const *name)
{
    guarded(req, "stat", parent, [&](Bridge &b, std::string const &dir) {
        std::string const path = child(dir, name);
        Vfs::Directory_service::Stat vfs{};
        if (!tree_stat(b, path, vfs)) return ENOENT;
        struct fuse_entry_param entry
        {};
        entry.ino           = b.number(path);
        entry.attr_timeout  = CACHE_S;
        entry.entry_timeout = CACHE_S;
        fill_stat(b, vfs, entry.ino, entry.attr);
        fuse_reply_entry(req, &entry);
        return 0;
    });
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *)
{
    guarded(req, "stat", ino, [&](Bridge &b, std::string const &path) {
        Vfs::Directory_service::Stat vfs{};
        if (!tree_stat(b, path, vfs)) return ENOENT;
        struct stat st;
        fill_stat(b, vfs, ino, st);
        fuse_reply_attr(req, &st, CACHE_S);
        return 0;
    });
}

/* an open directory: its listing, taken when it is opened */
struct Listing
{
    struct Entry
    {
        std::string name;
        fuse_ino_t ino;
        mode_t type;
    };
    std::vector<Entry> entries{};
};

mode_t type_bits(Vfs::Node_type type)
{
    return type == Vfs::Node_type::DIRECTORY ? S_IFDIR
           : type == Vfs::Node_type::SYMLINK ? S_IFLNK
                                             : S_IFREG;
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    guarded(req, "list", ino, [&](Bridge &b, std::string const &path) {
        std::vector<Dir_entry> entries;
        {
            std::lock_guard<std::mutex> guard(b.tree_mutex);
            if (!b.tree.directory(path)) return ENOTDIR;
            entries = b.tree.list(path);
        }
        auto listing = std::make_unique<Listing>();
        listing->entries.push_back({".", ino, S_IFDIR});
        listing->entries.push_back(
            {"..", ino == FUSE_ROOT_ID ? ino : b.number(parent(path)), S_IFDIR});
        for (Dir_entry const &entry : entries) {
            /* Linux has no names for these: an empty one, and the two it makes itself */
            if (entry.name.empty() || entry.name == "." || entry.name == "..") continue;
            listing->entries.push_back(
                {entry.name, b.number(child(path, entry.name.c_str())), type_bits(entry.type)});
        }
        fi->fh = reinterpret_cast<uint64_t>(listing.get());
        if (fuse_reply_open(req, fi) == 0) listing.release();
        return 0;
    });
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, struct fuse_file_info *fi)
{
    Listing const &listing = *reinterpret_cast<Listing *>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = offset < 0 ? 0 : (size_t)offset; i < listing.entries.size(); i++) {
        Listing::Entry const &entry = listing.entries[i];
        struct stat st
        {};
        st.st_ino      = entry.ino;
        st.st_mode     = entry.type;
        size_t const n = fuse_add_direntry(req, buf.data() + used, size - used, entry.name.c_str(),
                                           &st, (off_t)i + 1);
        if (n > size - used) break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi)
{
    delete reinterpret_cast<Listing *>(fi->fh);
    fuse_reply_err(req, 0);
}

Mount_files::Open_file &open_file(struct fuse_file_info *fi)
{
    return *reinterpret_cast<Mount_files::Open_file *>(fi->fh);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    guarded(req, "open", ino, [&](Bridge &b, std::string const &path) {
        Vfs::Directory_service::Stat vfs{};
        if (!tree_stat(b, path, vfs)) return ENOENT;
        if (vfs.type == Vfs::Node_type::DIRECTORY) return EISDIR;

        std::unique_ptr<Mount_files::Open_file> file;
        try {
            file = b.files.open(path, stream_file(b, vfs));
        } catch (Vfs_error const &) {
            /* the open found nothing, e.g. a capture session that was refused */
            Failure_wording::Worded const why = b.wording.word(std::current_exception());
            std::fprintf(stderr, "tarnic-vfs: %s\n", Tarnic::escaped(why.line).c_str());
            return why.error;
        }
        /* the page cache must not answer: every read at offset 0 is a new frame */
        fi->fh          = reinterpret_cast<uint64_t>(file.get());
        fi->direct_io   = 1;
        fi->keep_cache  = 0;
        fi->nonseekable = stream_file(b, vfs);
        /* an open whose reader went away meanwhile is closed here */
        if (fuse_reply_open(req, fi) == 0)
            file.release();
        else
            b.files.close(std::move(file));
        return 0;
    });
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info *fi)
{
    guarded(req, "read", ino, [&](Bridge &b, std::string const &) {
        if (offset < 0) return EINVAL;
        b.files.reply(open_file(fi), size, (unsigned long long)offset,
                      [req](char const *bytes, unsigned long n) { fuse_reply_buf(req, bytes, n); });
        return 0;
    });
}

void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi)
{
    guarded(req, "close", ino, [&](Bridge &b, std::string const &) {
        b.files.close(std::unique_ptr<Mount_files::Open_file>(&open_file(fi)));
        fuse_reply_err(req, 0);
        return 0;
    });
}

void op_access(fuse_req_t req, fuse_ino_t ino, int mask)
{
    if (mask & W_OK) {
        fuse_reply_err(req, EROFS);
        return;
    }
    guarded(req, "stat", ino, [&](Bridge &b, std::string const &path) {
        Vfs::Directory_service::Stat vfs{};
        if (!tree_stat(b, path, vfs)) return ENOENT;
        fuse_reply_err(req, 0);
        return 0;
    });
}

void op_init(void *, struct fuse_conn_info *conn)
{
    /* the parts of one read come one after the other, so that offset 0 comes first */
    conn->want &= ~FUSE_CAP_ASYNC_DIO;

    /*
     * A close reaches us as a release in the background, and the kernel
     * lets only max_background of those wait for an answer at once (12 by
     * default). Readers that open and close without pause would queue
     * releases faster than that lets them through, and each file waiting
     * for its release keeps its frame: memory would grow until the budget
     * refused opens. The kernel bounds this by its own limit for the user.
     */
    conn->max_background = 1024;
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
    static struct fuse_lowlevel_ops const operations = [] {
        struct fuse_lowlevel_ops ops
        {};
        ops.init       = op_init;
        ops.lookup     = op_lookup;
        ops.getattr    = op_getattr;
        ops.open       = op_open;
        ops.read       = op_read;
        ops.release    = op_release;
        ops.opendir    = op_opendir;
        ops.readdir    = op_readdir;
        ops.releasedir = op_releasedir;
        ops.access     = op_access;
        return ops;
    }();

    std::string const point = check_mount_point(settings.point);

    Bridge bridge_state(tree, settings, wording, refused);

    /* the user's options after ours; the tree stays read-only whatever they say */
    std::vector<std::string> words{"tarnic-vfs", "-o",
                                   "ro,fsname=tarnic-vfs,subtype=tarnic,default_permissions"};
    for (std::string const &option : settings.fuse_options) {
        words.push_back("-o");
        words.push_back(option);
    }
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    struct fuse_args args = FUSE_ARGS_INIT((int)words.size(), argv.data());

    struct fuse_session *session =
        fuse_session_new(&args, &operations, sizeof(operations), &bridge_state);
    fuse_opt_free_args(&args);
    if (!session)
        throw Vfs_error(
            "cannot set up FUSE for " + settings.point +
            (settings.fuse_options.empty() ? std::string() : " with the options given to -o"));

    /* before the mount: a signal that comes as soon as it is there ends it cleanly */
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_session_destroy(session);
        throw Vfs_error("cannot set up the signal handlers for the mount at " + settings.point);
    }
    exit_signals(session);

    if (fuse_session_mount(session, point.c_str()) != 0) {
        exit_signals(nullptr);
        fuse_remove_signal_handlers(session);
        fuse_session_destroy(session);
        throw Vfs_error("cannot mount at " + settings.point +
                        " (is /dev/fuse usable, and may this user mount?)");
    }

    Tarnic::background_ready();
    /* a loop configuration of our own: the older call leaks the one it makes */
    fuse_loop_config *const loop = fuse_loop_cfg_create();
    int const result             = loop ? fuse_session_loop_mt(session, loop) : -ENOMEM;
    if (loop) fuse_loop_cfg_destroy(loop);

    /* after the unmount, so that a late signal cannot leave the mount behind */
    fuse_session_unmount(session);
    exit_signals(nullptr);
    fuse_remove_signal_handlers(session);
    fuse_session_destroy(session);

    return result < 0 ? 1 : 0;
}
