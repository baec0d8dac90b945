// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/read_deadline.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <thread>

namespace Capture::Service {

struct Deadline_watch
{
    std::mutex mutex{};
    std::condition_variable changed{};
    std::multimap<Read_deadline::Clock::time_point, Read_deadline *> pending{}; /* by _mutex */

    Deadline_watch()
    {
        std::thread([this] { _run(); }).detach();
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
        for (;;) {
            if (pending.empty()) {
                changed.wait(lock);
                continue;
            }
            auto const first = pending.begin();
            if (Read_deadline::Clock::now() < first->first) {
                changed.wait_until(lock, first->first);
                continue;
            }
            Read_deadline &d = *first->second;
            d._passed        = true;
            shutdown(d._fd, SHUT_RDWR);
            pending.erase(first);
        }
    }
};

Read_deadline::Read_deadline(int fd, Clock::time_point when) : _fd(fd), _when(when)
{
    Deadline_watch &w = Deadline_watch::get();
    std::lock_guard<std::mutex> guard(w.mutex);
    bool const earliest = w.pending.empty() || when < w.pending.begin()->first;
    w.pending.emplace(when, this);
    if (earliest) w.changed.notify_one();
}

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
