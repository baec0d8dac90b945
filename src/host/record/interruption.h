// SPDX-License-Identifier: Apache-2.0
/*
 * SIGINT and SIGTERM while a recording runs: they ask it to stop after the
 * frame at hand, so that the file keeps every whole frame and is ended
 * properly, and they end the wait between frames at once. The handler
 * writes to a pipe that the wait polls, so the signal ends the wait
 * whichever thread it is delivered to and however long the wait is. The
 * old handlers come back when the object goes. One at a time.
 */
#pragma once

#include <chrono>
#include <csignal>

namespace Host {

class Interruption
{
private:
    static inline volatile sig_atomic_t _signal = 0;
    static inline int _wake                     = -1; /* write end of _pipe */
    int _pipe[2]{-1, -1};
    struct sigaction _old_int
    {};
    struct sigaction _old_term
    {};

    static void _handler(int signal);

public:
    Interruption();
    ~Interruption();

    Interruption(Interruption const &)            = delete;
    Interruption &operator=(Interruption const &) = delete;

    /* the signal that asked to stop, or 0 */
    int requested() const { return _signal; }

    /* wait until `deadline` unless a stop is asked for; false if it was */
    bool wait_until(std::chrono::steady_clock::time_point deadline) const;
};

} /* namespace Host */
