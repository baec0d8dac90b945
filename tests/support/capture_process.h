// SPDX-License-Identifier: Apache-2.0
/*
 * A real tarnic-capture process for the suites and the benchmarks.
 *
 * It listens on a socket in a fresh private directory (run/capture.sock),
 * with its output going to a file that log() reads; the constructor waits
 * until the socket accepts connections, and error() says why it did not.
 * stop() ends it with SIGTERM and says what was wrong with the end: no stop
 * within 10 s, a status other than 0, a sanitizer's report in the log. The
 * destructor kills what still runs and removes the directory.
 * Needs no test framework.
 */
#pragma once

#include "support/process.h"

#include <memory>
#include <string>
#include <vector>

namespace Test {

/* the tarnic-capture of the build */
std::string capture_binary();

class Capture_process
{
private:
    Temp_dir _dir{};
    std::string _socket = _dir / "run/capture.sock";
    std::unique_ptr<Background> _process{};
    std::string _error{};

public:
    /* with these options after --socket, and `extra_env` added to the environment */
    explicit Capture_process(std::vector<std::string> const &options   = {},
                             std::vector<std::string> const &extra_env = {});

    Capture_process(Capture_process const &)            = delete;
    Capture_process &operator=(Capture_process const &) = delete;

    /* empty once it serves, else why not */
    std::string const &error() const { return _error; }

    std::string const &socket_path() const { return _socket; }
    std::string const &dir() const { return _dir.path(); }
    pid_t pid() const { return _process ? _process->pid() : -1; }
    Background &process() { return *_process; }

    std::string log() const { return _process ? _process->log() : std::string(); }

    /* wait until the log holds `text` */
    bool log_shows(std::string const &text) const;

    /* SIGTERM; what was wrong with the end, or empty */
    std::string stop();

    /* SIGTERM and the exit status */
    int terminate();

    /* SIGKILL; the process is gone when this returns */
    void kill_hard();

    /* SIGSTOP; all its threads are stopped when this returns */
    void pause_process() { _process->pause(); }
};

} /* namespace Test */
