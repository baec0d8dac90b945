// SPDX-License-Identifier: Apache-2.0
/*
 * What host_compare, snapshot_compare and x11_compare add to
 * capture_compare.h: child processes, CPU sets for whole processes, readers
 * on threads at once, and ROW lines in any unit.
 *
 * Header-only; every program includes it once.
 */
#pragma once

#include "capture_compare.h"

#include <dirent.h>

#include <atomic>
#include <thread>

namespace Capture_compare {

inline double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/*
 * Every thread of `pid` (0: only the calling thread), and what they start
 * later, on the first `count` CPUs of the options' list
 */
inline void pin_all(pid_t pid, Options const &options, unsigned count)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned i = 0; i < count; i++) CPU_SET(options.cpu(i), &set);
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

/*
 * Frames a second in all of `hosts` threads reading for the same `seconds`;
 * `each`, if given, gets every thread's own rate. The threads share one
 * deadline: with a window each from its own start, a thread that the
 * scheduler starts late reads on while the others have stopped, and its
 * rate says nothing of how the threads share the CPUs.
 */
template <typename Make_reader>
double total_rate(unsigned hosts, double seconds, Make_reader const &make_reader,
                  std::vector<double> *each = nullptr)
{
    if (each) each->assign(hosts, 0);
    std::atomic<unsigned long> frames{0};
    std::atomic<unsigned> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    Clock::time_point start{}, deadline{}; /* set before go */
    for (unsigned i = 0; i < hosts; i++)
        threads.emplace_back([&, i] {
            auto read = make_reader(i);
            ready++;
            while (!go) std::this_thread::yield();
            unsigned long n = 0;
            for (; Clock::now() < deadline; n++) read();
            frames += n;
            if (each) (*each)[i] = (double)n / seconds;
        });
    while (ready < hosts) std::this_thread::yield();
    start = Clock::now();
    deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (std::thread &t : threads) t.join();
    return frames / seconds_since(start);
}

/* CPU seconds that process `pid` has used so far */
inline double cpu_seconds(pid_t pid)
{
    std::string const path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *const f          = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    size_t const n  = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    text[n] = 0;
    /* utime and stime are fields 14 and 15, counted after the name's closing parenthesis */
    char const *p       = std::strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                          &stime) != 2)
        return 0;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

/* run to the end; whether it exited with 0 */
inline bool run(std::vector<std::string> argv)
{
    pid_t const pid = spawn(argv);
    int status      = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

/*
 * `unit`: frames/s or GB/s (more is better), or ms, us or allocations/read
 * (less is better); compare turns the pair into a ratio by the unit
 */
inline void row(std::string const &name, double ours, std::string const &reference, double theirs,
                char const *unit)
{
    std::printf("ROW\t%s\t%.3f\t%s\t%.3f\t%s\n", name.c_str(), ours, reference.c_str(), theirs,
                unit);
    std::fflush(stdout);
}

inline void skip(char const *name, std::string const &why)
{
    std::printf("SKIP\t%s\t%s\n", name, why.c_str());
    std::fflush(stdout);
}

} /* namespace Capture_compare */
