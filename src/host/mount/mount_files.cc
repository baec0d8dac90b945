// SPDX-License-Identifier: Apache-2.0
/*
 * Open files of the mount and their warm sessions.
 */
#include "host/mount/mount_files.h"

#include "host/image/png.h"

#include <cstring>
#include <vector>

using namespace Host;
using Clock = std::chrono::steady_clock;

namespace {

unsigned long frame_size() { return Frame_format().bytes(); }

/* throws Tarnic::Out_of_ram */
Mount_files::Frame_block new_frame(Tarnic::Allocator &alloc)
{
    return Mount_files::Frame_block(alloc.alloc(frame_size()), {&alloc});
}

} /* namespace */

struct Mount_files::Session
{
    std::string const path;
    std::unique_ptr<File_reader> reader{}; /* null until set up, and once closed */
    std::mutex handle_mutex{};             /* the handle is opened, read and closed under it */
    bool failed    = false;                /* a read failed; under handle_mutex */
    unsigned users = 0;                    /* open files; under the tree's lock */
    bool closing   = false;                /* being closed; under the tree's lock */
    Clock::time_point idle_since{};
    std::vector<Frame_block> spares{}; /* the frames of closed files; under the tree's lock */

    explicit Session(std::string const &path) : path(path) {}
};

Mount_files::Open_file::Open_file(std::shared_ptr<Session> session, bool stream, Frame_block block)
    : _session(std::move(session)),
      _stream(stream),
      _block(std::move(block)),
      _frame(static_cast<unsigned char *>(_block.get()))
{}

Mount_files::Mount_files(Vfs_tree &tree, std::mutex &tree_mutex, unsigned linger_s,
                         Refusal_check refused)
    : _tree(tree),
      _tree_mutex(tree_mutex),
      _linger(linger_s),
      _refused(std::move(refused)),
      _closer([this] { _close_idle_sessions(); })
{}

Mount_files::~Mount_files()
{
    std::unique_lock<std::mutex> lock(_tree_mutex);
    _stopping = true;
    _closer_wake.notify_one();
    lock.unlock();
    _closer.join();

    lock.lock();
    for (Open_file *const file : _open_files) delete file;
    _open_files.clear();
    for (auto &entry : _sessions) entry.second->reader.reset();
    _sessions.clear();
}

/* the closer thread: wait for the earliest end of a linger time, close what is due */
void Mount_files::_close_idle_sessions()
{
    std::unique_lock<std::mutex> lock(_tree_mutex);
    while (!_stopping) {
        Clock::time_point const now = Clock::now();
        Clock::time_point next      = Clock::time_point::max();
        std::shared_ptr<Session> due{};

        for (auto const &entry : _sessions) {
            Session const &session = *entry.second;
            if (session.users || session.closing) continue;
            if (session.idle_since + _linger <= now) {
                due = entry.second;
                break;
            }
            next = std::min(next, session.idle_since + _linger);
        }

        if (due) {
            _close(lock, due);
        } else if (next == Clock::time_point::max()) {
            _closer_waiting = true;
            _closer_wake.wait(lock);
            _closer_waiting = false;
        } else {
            /* a session that goes idle meanwhile is due later than `next` */
            _closer_wake.wait_until(lock, next);
        }
    }
}

/*
 * Close a session that has no files and forget it. The handle is closed
 * outside the tree's lock, as closing may wait for the service; an open of
 * the same path waits until it is gone.
 */
void Mount_files::_close(std::unique_lock<std::mutex> &tree_lock, std::shared_ptr<Session> session)
{
    session->closing = true;
    tree_lock.unlock();
    {
        std::lock_guard<std::mutex> guard(session->handle_mutex);
        session->reader.reset();
    }
    tree_lock.lock();
    _forget(*session);
}

/* take a session out of the map, and wake the opens that wait for it; under the tree's lock */
void Mount_files::_forget(Session &session)
{
    auto const it = _sessions.find(session.path);
    if (it != _sessions.end() && it->second.get() == &session) _sessions.erase(it);
    _session_gone.notify_all();
}

std::unique_ptr<Mount_files::Open_file> Mount_files::open(std::string const &path, bool stream)
{
    std::unique_lock<std::mutex> lock(_tree_mutex);

    /* a session that is being closed goes first */
    auto closing = [&] {
        auto const it = _sessions.find(path);
        return it != _sessions.end() && it->second->closing;
    };
    _session_gone.wait(lock, [&] { return !closing(); });

    std::shared_ptr<Session> &slot = _sessions[path];
    if (!slot) slot = std::make_shared<Session>(path);
    std::shared_ptr<Session> const session = slot;

    std::unique_ptr<Open_file> file;
    try {
        file = std::make_unique<Open_file>(session, stream, _frame_for(*session));
        _open_files.insert(file.get());
    } catch (...) {
        _release(lock, *session);
        throw;
    }
    session->users++;
    lock.unlock();

    /* the set-up talks to the service: outside the tree's lock, holding up no other request */
    try {
        std::lock_guard<std::mutex> guard(session->handle_mutex);
        if (session->failed)
            throw Vfs_error("cannot open " + path + ": a read failed just now; open it again");
        if (!session->reader)
            session->reader = std::make_unique<File_reader>(_tree, path, _refused);
    } catch (...) {
        close(std::move(file));
        throw;
    }
    return file;
}

/* a session that lost a file: it lingers, or goes at once; under the tree's lock */
void Mount_files::_release(std::unique_lock<std::mutex> &tree_lock, Session &session)
{
    if (session.users) return;
    if (_linger.count() == 0) {
        auto const it = _sessions.find(session.path);
        if (it != _sessions.end() && it->second.get() == &session) _close(tree_lock, it->second);
        return;
    }
    session.idle_since = Clock::now();
    if (_closer_waiting) _closer_wake.notify_one();
}

void Mount_files::close(std::unique_ptr<Open_file> file)
{
    /*
     * The kernel asks for the close once the last read was answered, but
     * the thread that answered may still be sending from the frame, under
     * the file's lock: it goes first.
     */
    std::unique_lock<std::mutex> file_lock(file->_mutex);
    {
        std::unique_lock<std::mutex> lock(_tree_mutex);
        Session &session = *file->_session;
        _open_files.erase(file.get());
        session.users--;
        session.spares.push_back(std::move(file->_block));
        _release(lock, session);
    }
    file_lock.unlock();
    file.reset();
}

/*
 * A frame for a new file of `session`: a spare one, else a new one; when
 * the budget is spent, the spares of every session go back first. Under
 * the tree's lock.
 */
Mount_files::Frame_block Mount_files::_frame_for(Session &session)
{
    if (!session.spares.empty()) {
        Frame_block block = std::move(session.spares.back());
        session.spares.pop_back();
        return block;
    }
    try {
        return new_frame(_tree.alloc());
    } catch (Tarnic::Out_of_ram const &) {
        for (auto &entry : _sessions) entry.second->spares.clear();
        return new_frame(_tree.alloc());
    }
}

/* a fresh frame for `file`, as frame `index` of its stream */
void Mount_files::_take_frame(Open_file &file, unsigned long long index)
{
    Session &session = *file._session;
    std::lock_guard<std::mutex> guard(session.handle_mutex);

    file._index = -1;
    if (session.failed)
        throw Vfs_error("cannot read " + session.path + ": an earlier read failed; open it again");

    try {
        file._delivered = session.reader->read(file._frame, frame_size());
    } catch (...) {
        /* the session may be out of step with its service: the next open makes a new one */
        session.failed = true;
        session.reader.reset();
        std::lock_guard<std::mutex> tree_guard(_tree_mutex);
        _forget(session);
        throw;
    }
    file._index = (long long)index;
}

void Mount_files::reply(Open_file &file, unsigned long size, unsigned long long offset,
                        std::function<void(char const *, unsigned long)> const &reply)
{
    std::lock_guard<std::mutex> guard(file._mutex);
    unsigned long const frame = frame_size();

    /* a frame file takes a frame at offset 0, a stream where a read first enters one */
    unsigned long long const index = file._stream ? offset / frame : 0;
    unsigned long long const at    = file._stream ? offset % frame : offset;
    if (file._stream ? (long long)index != file._index : offset == 0 || file._index < 0)
        _take_frame(file, index);

    if (file._stream && file._delivered == frame && at + size > frame) {
        /* into the next frame, which takes this one's place: from a copy */
        std::vector<char> copy(size);
        unsigned long const n = _copy(file, copy.data(), size, offset);
        reply(copy.data(), n);
        return;
    }
    unsigned long const n =
        at >= file._delivered
            ? 0
            : (unsigned long)std::min<unsigned long long>(size, file._delivered - at);
    reply(reinterpret_cast<char const *>(file._frame) + at, n);
}

/* the bytes of a stream at `offset` copied to dst, the file locked: the number copied */
unsigned long Mount_files::_copy(Open_file &file, char *dst, unsigned long size,
                                 unsigned long long offset)
{
    unsigned long const frame = frame_size();
    unsigned long done        = 0;
    while (done < size) {
        unsigned long long const at    = offset + done;
        unsigned long long const index = at / frame;
        unsigned long const within     = (unsigned long)(at % frame);

        if ((long long)index != file._index) {
            try {
                _take_frame(file, index);
            } catch (...) {
                /* what was copied stays delivered; the next read meets the failure */
                if (done) return done;
                throw;
            }
        }
        if (within >= file._delivered) break;

        unsigned long const n = std::min(size - done, file._delivered - within);
        std::memcpy(dst + done, file._frame + within, n);
        done += n;
        if (file._delivered < frame) break;
    }
    return done;
}
