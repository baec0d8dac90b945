// SPDX-License-Identifier: Apache-2.0
/*
 * The options every comparison program of bench/compare takes: --quick,
 * --pinned, --cpus LIST and --floors DIR. Anything else prints the usage
 * line and ends the program with status 2.
 *
 * --cpus names the CPUs that --pinned places the parts on, as a list of
 * numbers and ranges ("2,3", "4-7"); a program that pins to "its CPU n"
 * takes the list's n-th entry, counting round the list. Without a list,
 * CPU n is CPU n.
 *
 * --floors names a directory of floor programs (floors.h), built apart from
 * the project, that the programs run beside their references.
 *
 * Header-only, the standard library alone.
 */
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <vector>

namespace Capture_compare {

struct Options
{
    bool quick  = false;     /* a few seconds in all */
    bool pinned = false;     /* the program decides which parts share a CPU */
    std::vector<int> cpus{}; /* empty: CPU n is n */
    std::string floors{};    /* empty: no floor programs */

    /* the n-th CPU of the list, counting round it */
    int cpu(unsigned n) const { return cpus.empty() ? (int)n : cpus[n % cpus.size()]; }
};

/* "2,3" or "4-7" or a mix; empty when the text is no such list */
inline std::vector<int> cpu_list(char const *text)
{
    std::vector<int> cpus;
    for (char const *p = text; *p;) {
        char *end     = nullptr;
        long const lo = std::strtol(p, &end, 10);
        long hi       = lo;
        if (end == p || lo < 0) return {};
        if (*end == '-') {
            p  = end + 1;
            hi = std::strtol(p, &end, 10);
            if (end == p || hi < lo) return {};
        }
        if (hi >= CPU_SETSIZE) return {};
        for (long cpu = lo; cpu <= hi; cpu++) cpus.push_back((int)cpu);
        if (*end == ',')
            end++;
        else if (*end)
            return {};
        p = end;
    }
    return cpus;
}

inline Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0)
            o.quick = true;
        else if (std::strcmp(argv[i], "--pinned") == 0)
            o.pinned = true;
        else if (std::strcmp(argv[i], "--cpus") == 0 && i + 1 < argc &&
                 !(o.cpus = cpu_list(argv[++i])).empty())
            continue;
        else if (std::strcmp(argv[i], "--floors") == 0 && i + 1 < argc && *argv[i + 1])
            o.floors = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--pinned] [--cpus LIST] [--floors DIR]\n",
                         program_invocation_short_name);
            std::exit(2);
        }
    }
    return o;
}

} /* namespace Capture_compare */
