// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/read_deadline.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace Capture::Service {

/*
 * The watch thread looks at the deadlines every TICK, so a deadline may be
 * passed by up to a TICK before the socket is shut. While reads go on it
 * is never woken for them (a wake-up for each message would cost a
 * capture a context switch); only after IDLE_TICKS without any deadline
 * does it sleep until the next one comes.
 */
constexpr std::chrono::milliseconds TICK{50};
enum : unsigned { IDLE_TICKS = 20 };

struct Deadline_watch
{
    std::mutex mutex{};
    std::condition_variable changed{};
    std::multimap<Read_deadline::Clock::time_point, Read_deadline *> pending{}; /* by mutex */
    bool asleep  = false;                                                       /* by mutex */
    bool started = false;                                                       /* by mutex */

    /* returns once the thread runs, so that it made every system call of its start */
    Deadline_watch()
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::thread([this] { _run(); }).detach();
        changed.wait(lock, [this] { return started; });
    }

    /* made once and never destroyed: its thread may still wait while the process exits */
    static Deadline_watch &get()
    {
        static Deadline_watch *const watch = new Deadline_watch;
        return *watch;
    }

    void _run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        unsigned idle = 0;
        for (;;) {
            auto const now = Read_deadline::Clock::now();
            while (!pending.empty() && pending.begin()->first <= now) {
                Read_deadline &d = *pending.begin()->second;
                d._passed        = true;
                shutdown(d._fd, SHUT_RDWR);
                pending.erase(pending.begin());
            }
            idle = pending.empty() ? idle + 1 : 0;
            if (idle > IDLE_TICKS) {
                asleep = true;
                changed.wait(lock, [this] { return !pending.empty(); });
                asleep = false;
                idle   = 0;
            } else {
                changed.wait_for(lock, TICK);
            }
        }
    }
};

Read_deadline::Read_deadline(int fd, Clock::time_point when) : _fd(fd), _when(when)
{
    Deadline_watch &w = Deadline_watch::get();
    std::lock_guard<std::mutex> guard(w.mutex);
    w.pending.emplace(when, this);
    if (w.asleep) w.changed.notify_one();
}

void Read_deadline::start_watch() { Deadline_watch::get(); }

Read_deadline::~Read_deadline()
{
    Deadline_watch &w = Deadline_watch::get();
    std::lock_guard<std::mutex> guard(w.mutex);
    auto const [first, last] = w.pending.equal_range(_when);
    for (auto i = first; i != last; ++i)
        if (i->second == this) {
            w.pending.erase(i);
            break;
        }
}

} /* namespace Capture::Service */
