// SPDX-License-Identifier: Apache-2.0
/*
 * Real processes for the suites and the benchmarks: start one (spawn), run a
 * program to its end with its output captured, or keep one running in the
 * background.
 *
 * Every wait is bounded: a program that outlives its time is killed and the
 * result says so. Children are started in their own process group, inherit
 * no descriptor beyond stdin, stdout and stderr (and the one they are handed
 * as descriptor 3), and the group is killed when a Background object goes
 * away, so no test leaves a process behind. Needs no test framework.
 */
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Test {

/* where a child's stdin, stdout and stderr come from, and what else it gets */
struct Spawn_options
{
    int in = -1, out = -1, err = -1; /* descriptors given as 0, 1, 2; -1: see below */
    std::string out_file{};          /* stdout and stderr into these files (made anew) when */
    std::string err_file{};          /* `out`/`err` are -1; empty: /dev/null, as stdin is */
    int fd3 = -1;                    /* handed as descriptor 3, or -1 */
    std::optional<std::vector<std::string>> env{}; /* exactly this environment; none: ours */
    std::vector<std::string> extra_env{};          /* added, replacing those of the same name */
};

/* start `args` (args[0] a path or a name on PATH); its pid, or -1 with errno set */
pid_t spawn(std::vector<std::string> const &args, Spawn_options const &options = {});

/* the status of `pid` once it ended (the exit status, or 128 + signal), -1 after `timeout_s` */
int wait_for(pid_t pid, int timeout_s);

/* SIGTERM, at most `timeout_s` for the end, then SIGKILL; the status as wait_for gives it */
int stop(pid_t pid, int timeout_s = 10);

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
    Background(std::vector<std::string> const &args, std::string const &log_file,
               Spawn_options options = {});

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

    /* SIGSTOP; all its threads are stopped when this returns */
    void pause();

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

/* the directory of the running program: build/bin, where the build's programs lie */
std::string bin_dir();

/*
 * The build's `programs` (from bin_dir()) and its libraries (with the
 * plug-ins and source modules), copied into
 * `dir` as bin/ and lib/ and readable by every user: for the side of a test
 * that runs as another uid, which may not enter the build tree (a checkout
 * in a 0700 home). Their libraries come from the copy (RUNPATH $ORIGIN/../lib).
 * The copied bin directory; throws std::runtime_error when a copy fails.
 */
std::string copy_for_other_users(std::string const &dir, std::vector<std::string> const &programs);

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
