// SPDX-License-Identifier: Apache-2.0
/*
 * The open files of the mount and the warm sessions behind them.
 *
 * A session is the VFS handle of one file of the tree (for the capture
 * file: its capture session and pixel buffer). The mount keeps it open while
 * any open file refers to it and for the linger time after the last of them
 * closed, so a loop of opens pays no set-up; linger 0 closes it with the
 * last file. The plug-in's own rules for its handles are unchanged. A read
 * that fails drops its session at once: that read fails, the other files on
 * the session fail when they next need a frame, and the next open makes a
 * new session (so it reaches a service that was restarted).
 *
 * Every open file holds a frame of its own, from the tree's allocator, so it
 * counts against the component's RAM budget. A session keeps the frames of
 * its closed files for the next opens, so that loops of opens reuse memory
 * that is already mapped and in the cache, and the process's memory stays
 * at what the most files open at once needed; an open that finds the
 * budget spent gives every session's spares back first.
 *
 * A frame file reads like /dev/fb0: a read at offset 0 takes a fresh
 * frame, reads at other offsets are served from the file's frame, so a
 * frame is never torn. A stream file is frame after frame: the bytes at
 * offset o belong to frame o / frame size, taken fresh when a read first
 * enters it. A frame that delivers less than a frame's size ends a stream
 * where its bytes end.
 *
 * Threads: every operation may be called from any thread. The map of
 * sessions is kept under `tree_mutex` (the caller guards its requests to
 * the tree with it too). A session's handle is set up, read and closed by
 * one thread at a time, under a lock of its own and never under the tree's
 * lock, as each of these may wait for the service; so a stalled service
 * holds up the opens and reads of that file only, and an open waits for a
 * lingering session of its path that is being closed. The closer thread is
 * woken only when it has no end of a linger time to wait for. Locks are
 * taken in this order: a file's, its session's handle lock, the tree's.
 *
 * Who may free what, and when:
 * - An open file is freed by close(), on the thread of the kernel's
 *   release; its frame becomes a spare of its session. The kernel
 *   asks for it only once every read of the file was answered, but the
 *   thread that answered may still be inside reply(), sending from the
 *   frame; close() takes the file's lock first, so it waits for that.
 *   Nothing touches a file after close().
 * - A session's spare frames pass to the next opens, or are freed by an
 *   open that finds the budget spent, under the tree's lock; they are free
 *   of any reply, as their files were closed. The rest go with the session.
 * - A session's handle is closed under its handle lock: by the closer
 *   thread or the last close (with linger 0) once no file is open on it,
 *   by the read that failed on it, or by the destructor.
 * - A session itself lives while the map or an open file holds it; the map
 *   lets go of it when it is closed or a read on it failed.
 * - Everything goes in the destructor, once the FUSE loop's threads and the
 *   closer have ended, also the files whose release never came.
 * The mount's other replies (entries, attributes, listings) are sent from
 * memory of the request's own, so a release of a directory needs no wait.
 */
#pragma once

#include "host/vfs_tree.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace Host {

class Mount_files
{
public:
    class Open_file;

    /* a frame's memory, from the tree's allocator */
    struct Frame_free
    {
        Tarnic::Allocator *alloc;

        void operator()(void *block) const { alloc->free(block); }
    };
    using Frame_block = std::unique_ptr<void, Frame_free>;

private:
    struct Session;

    Vfs_tree &_tree;
    std::mutex &_tree_mutex; /* refers to the caller's lock of the tree */
    std::chrono::seconds const _linger;
    Refusal_check const _refused;

    std::map<std::string, std::shared_ptr<Session>> _sessions{}; /* under _tree_mutex */
    std::set<Open_file *> _open_files{};                         /* under _tree_mutex */
    bool _stopping       = false;                                /* under _tree_mutex */
    bool _closer_waiting = false; /* it waits for no end of a linger time; under _tree_mutex */
    std::condition_variable _closer_wake{};
    std::condition_variable _session_gone{};
    std::thread _closer; /* closes sessions whose linger time is over */

    void _close_idle_sessions();
    void _close(std::unique_lock<std::mutex> &tree_lock, std::shared_ptr<Session>);
    void _forget(Session &);
    void _release(std::unique_lock<std::mutex> &tree_lock, Session &);
    Frame_block _frame_for(Session &);
    void _take_frame(Open_file &, unsigned long long index);
    unsigned long _copy(Open_file &, char *dst, unsigned long size, unsigned long long offset);

public:
    /* `refused` words why an open found nothing (a refused session), if it knows */
    Mount_files(Vfs_tree &tree, std::mutex &tree_mutex, unsigned linger_s, Refusal_check refused);

    /*
     * Closes every session, and frees the files still open: an unmount
     * drops the releases that were still on their way. No file may be
     * read any more.
     */
    ~Mount_files();

    Mount_files(Mount_files const &)            = delete;
    Mount_files &operator=(Mount_files const &) = delete;

    /*
     * Open the file at the normalised `path`, as a stream or a frame file.
     * Throws Vfs_error (no such file, a refused session), Tarnic::Out_of_ram
     * (no RAM left for the frame) and what the file system throws.
     */
    std::unique_ptr<Open_file> open(std::string const &path, bool stream);

    void close(std::unique_ptr<Open_file> file);

    /*
     * The bytes at `offset`, at most `size` of them (none at the end),
     * handed to `reply` where they lie in the file's frame, while the file
     * is locked, so that neither the next frame nor a close can overwrite
     * or free them before the reply is sent: the reader's copy is then the
     * only one after the plug-in's. A read of a stream that runs into the next frame is the
     * one case served from a copy. Throws what the file system throws when
     * a frame cannot be taken and nothing was read yet; `reply` is then not
     * called.
     */
    void reply(Open_file &file, unsigned long size, unsigned long long offset,
               std::function<void(char const *bytes, unsigned long n)> const &reply);
};

class Mount_files::Open_file
{
private:
    friend class Mount_files;

    std::shared_ptr<Session> const _session;
    bool const _stream;
    Frame_block _block;            /* handed on to the session when the file closes */
    unsigned char *const _frame;   /* one frame's bytes, in _block */
    unsigned long _delivered = 0;  /* what the last read of the file gave */
    long long _index         = -1; /* the frame's number in the stream; -1: none taken yet */
    std::mutex _mutex{};           /* one read of this file at a time */

public:
    Open_file(std::shared_ptr<Session> session, bool stream, Frame_block block);

    Open_file(Open_file const &)            = delete;
    Open_file &operator=(Open_file const &) = delete;
};

} /* namespace Host */
