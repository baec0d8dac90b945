// SPDX-License-Identifier: Apache-2.0
/*
 * A deadline for everything read from a peer's socket while the object
 * lives. When it passes, the socket is shut down in both directions, so
 * that a read that waits, or a peer that trickles its bytes, ends at once
 * with the end of the stream; the reader then asks passed().
 *
 * One watch thread serves every deadline of the process; it starts with
 * the first one (or start_watch()) and stays. It looks every 50 ms, so a socket is shut at
 * most that much after its deadline. It touches a socket only while its deadline is
 * registered, and the destructor unregisters it, so the descriptor may be
 * closed right after.
 *
 * Threads: an object belongs to the thread that reads the socket.
 */
#pragma once

#include <atomic>
#include <chrono>

namespace Capture::Service {

class Read_deadline
{
public:
    using Clock = std::chrono::steady_clock;

private:
    int const _fd;
    Clock::time_point const _when;
    std::atomic<bool> _passed{false};

    friend struct Deadline_watch;

public:
    Read_deadline(int fd, Clock::time_point when);
    ~Read_deadline();

    Read_deadline(Read_deadline const &)            = delete;
    Read_deadline &operator=(Read_deadline const &) = delete;

    /* whether the deadline shut the socket */
    bool passed() const { return _passed; }

    /* start the watch thread now, e.g. before a sandbox refuses new threads */
    static void start_watch();
};

} /* namespace Capture::Service */
