// SPDX-License-Identifier: Apache-2.0
/*
 * Floor programs for bench/compare --floors DIR: small programs built apart
 * from the project, each the least work of one of its paths. A comparison
 * program runs them as processes in the same rounds as its own reference
 * for that work, so that a reference weaker than the plain work shows:
 * Row::print (capture_compare.h) reports a reference below WEAK of its
 * floor and compares ours with the floor in its place.
 *
 * A floor prints one line with its figure after a key word (figure_after)
 * or before its unit (figure_before). A floor that fails ends the program
 * with one line naming it.
 *
 * Header-only.
 */
#pragma once

#include "compare_options.h"
#include "compare_process.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace Capture_compare {

/* a reference below this share of its floor's figure is weak */
constexpr double WEAK = 0.95;

/*
 * What floor programs print on stdout, run at once to their ends: one for
 * each of `runs` (args[0] a name in the floors directory), each with `env`
 * added to ours, run i on CPU cpus[i] where given (-1 or none: where the
 * scheduler puts it)
 */
inline std::vector<std::string> floor_outputs(Options const &options,
                                              std::vector<std::vector<std::string>> runs,
                                              std::vector<std::string> const &env,
                                              std::vector<int> const &cpus = {})
{
    std::vector<pid_t> pids;
    std::vector<int> fds;
    for (size_t i = 0; i < runs.size(); i++) {
        runs[i][0] = options.floors + "/" + runs[i][0];
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) std::exit(1);
        Test::Spawn_options spawn_options;
        spawn_options.out       = out[1];
        spawn_options.extra_env = env;
        pids.push_back(spawn(runs[i], spawn_options));
        close(out[1]);
        fds.push_back(out[0]);
        if (pids.back() > 0 && i < cpus.size() && cpus[i] >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpus[i], &set);
            sched_setaffinity(pids.back(), sizeof(set), &set);
        }
    }
    std::vector<std::string> texts(runs.size());
    bool failed = false;
    for (size_t i = 0; i < runs.size(); i++) {
        char buf[4096];
        for (ssize_t n; (n = read(fds[i], buf, sizeof(buf))) > 0;) texts[i].append(buf, (size_t)n);
        close(fds[i]);
        failed |= pids[i] < 0 || Test::wait_for(pids[i], 120) != 0 || texts[i].empty();
    }
    if (failed) {
        std::fprintf(stderr, "%s: the floor %s failed (is --floors %s built?)\n",
                     program_invocation_short_name, runs[0][0].c_str(), options.floors.c_str());
        std::exit(1);
    }
    return texts;
}

/* what one floor program prints, as floor_outputs runs it */
inline std::string floor_output(Options const &options, std::vector<std::string> const &args,
                                std::vector<std::string> const &env = {}, int cpu = -1)
{
    return floor_outputs(options, {args}, env, {cpu})[0];
}

/* the number that follows `key` in `text`, 0 without one */
inline double figure_after(std::string const &text, char const *key)
{
    size_t const at = text.find(key);
    return at == std::string::npos ? 0 : std::atof(text.c_str() + at + std::strlen(key));
}

/* the number just before `unit` in `text` ("1234.5 frames/s"), 0 without one */
inline double figure_before(std::string const &text, char const *unit)
{
    size_t end = text.find(unit);
    if (end == std::string::npos) return 0;
    while (end > 0 && text[end - 1] == ' ') end--;
    size_t start = end;
    while (start > 0 && (std::isdigit((unsigned char)text[start - 1]) || text[start - 1] == '.'))
        start--;
    return std::atof(text.substr(start, end - start).c_str());
}

} /* namespace Capture_compare */
