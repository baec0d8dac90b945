// SPDX-License-Identifier: Apache-2.0
/*
 * Real processes for the suites that run programs: run a program to its end with
 * its output captured, or keep one running in the background.
 *
 * Every wait is bounded: a program that outlives its time is killed and the
 * result says so. Children are started in their own process group and the
 * group is killed when a Background object goes away, so no test leaves a
 * process behind.
 */
#pragma once

#include <string>
#include <vector>

namespace Test {

struct Result
{
    int status     = -1; /* exit status, or 128 + signal */
    bool timed_out = false;
    std::string out, err;

    /* for failure messages */
    std::string shown() const;
};

/* run `args` (args[0] a path), feed `input` to its stdin, wait at most `timeout_s` */
Result run(std::vector<std::string> const &args, std::string const &input = "", int timeout_s = 60);

/* run a shell command line (for pipes), as run() does */
Result shell(std::string const &command_line, int timeout_s = 60);

/* run `args` with a pseudo terminal as stdin, stdout and stderr; `out` gets all it wrote */
Result run_in_terminal(std::vector<std::string> const &args, int timeout_s = 60);

class Background
{
private:
    int _pid    = -1;
    int _status = -1;
    std::string _err_file;

public:
    /* stdout and stderr go to the file `log_file` (both) */
    Background(std::vector<std::string> const &args, std::string const &log_file);

    ~Background();

    Background(Background const &)            = delete;
    Background &operator=(Background const &) = delete;

    int pid() const { return _pid; }

    /* whether it still runs */
    bool running();

    /* send `signal` to the process (not its group) */
    void signal(int signal);

    /* wait at most `timeout_s` for the end; its status, or -1 if it still runs */
    int wait(int timeout_s);

    /* what it wrote so far */
    std::string log() const;
};

/* a fresh directory below $TMPDIR, removed with everything in it */
class Temp_dir
{
private:
    std::string _path;

public:
    Temp_dir();
    ~Temp_dir();

    Temp_dir(Temp_dir const &)            = delete;
    Temp_dir &operator=(Temp_dir const &) = delete;

    std::string const &path() const { return _path; }
    std::string operator/(std::string const &name) const { return _path + "/" + name; }
};

/* poll `condition` every 20 ms for at most `timeout_s` */
template <typename FN>
bool eventually(FN const &condition, int timeout_s = 20);

std::string read_file(std::string const &path);
void write_file(std::string const &path, std::string const &content);

/* whether the program is on PATH */
bool have_program(std::string const &name);

} /* namespace Test */

#include <chrono>
#include <thread>

template <typename FN>
bool Test::eventually(FN const &condition, int timeout_s)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
