/*
 * What host_compare and snapshot_compare share: the clock, medians, CPU
 * pinning, child processes, an Xvfb of their own, and the row lines that
 * bench/compare reads (bench/BENCH_ROWS.md in the notes: one ROW or SKIP
 * line per row on stdout, tab-separated, nothing else there).
 *
 * Header-only; every program includes it once.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace Bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t const n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/*
 * Every thread of `pid` (0: only the calling thread), and what they start
 * later, on CPUs first .. first + count - 1
 */
inline void pin(pid_t pid, int first, int count = 1)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = first; cpu < first + count; cpu++) CPU_SET(cpu, &set);
    if (pid == 0) {
        sched_setaffinity(0, sizeof(set), &set);
        return;
    }
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *const dir = opendir(tasks.c_str())) {
        while (dirent const *task = readdir(dir))
            if (task->d_name[0] != '.')
                sched_setaffinity(std::atoi(task->d_name), sizeof(set), &set);
        closedir(dir);
    }
}

/* the directory this program lies in: build/bin */
inline std::string bin_dir()
{
    char self[4096];
    ssize_t const n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return ".";
    std::string const path(self, (std::size_t)n);
    return path.substr(0, path.rfind('/'));
}

/* argv[0] run with stdin and stdout on /dev/null, stderr too unless kept */
inline pid_t spawn(std::vector<std::string> argv, bool keep_stderr = false)
{
    pid_t const pid = fork();
    if (pid == 0) {
        int const null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (!keep_stderr) dup2(null, STDERR_FILENO);
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

/* run to the end; whether it exited with 0 */
inline bool run(std::vector<std::string> argv)
{
    pid_t const pid = spawn(std::move(argv));
    int status      = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

inline void stop(pid_t pid)
{
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

/* an Xvfb of its own on a display number it picks; display empty when it did not start */
struct Xvfb
{
    pid_t pid = -1;
    std::string display{};

    Xvfb()
    {
        int fds[2];
        if (access("/usr/bin/Xvfb", X_OK) != 0 || pipe(fds) != 0) return;
        pid = spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     "1024x768x24", "-nolisten", "tcp", "-noreset"});
        close(fds[1]);
        std::string number;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }

    ~Xvfb() { stop(pid); }

    Xvfb(Xvfb const &)            = delete;
    Xvfb &operator=(Xvfb const &) = delete;
};

/*
 * `unit`: frames/s or GB/s (more is better), or ms, us or allocations/read
 * (less is better); compare turns the pair into a ratio by the unit
 */
inline void row(char const *name, double ours, char const *reference, double theirs,
                char const *unit)
{
    std::printf("ROW\t%s\t%.3f\t%s\t%.3f\t%s\n", name, ours, reference, theirs, unit);
    std::fflush(stdout);
}

inline void skip(char const *name, char const *why)
{
    std::printf("SKIP\t%s\t%s\n", name, why);
    std::fflush(stdout);
}

/* --quick and --pinned, the options every *_compare takes; exits 2 on others */
struct Bench_options
{
    bool quick = false, pinned = false;

    Bench_options(int argc, char **argv, char const *program)
    {
        for (int i = 1; i < argc; i++) {
            if (std::strcmp(argv[i], "--quick") == 0)
                quick = true;
            else if (std::strcmp(argv[i], "--pinned") == 0)
                pinned = true;
            else {
                std::fprintf(stderr, "usage: %s [--quick] [--pinned]\n", program);
                std::exit(2);
            }
        }
    }
};

} /* namespace Bench */
