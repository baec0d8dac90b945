// SPDX-License-Identifier: Apache-2.0
/*
 * The options every comparison program of bench/compare takes: --quick and
 * --pinned. Anything else prints the usage line and ends the program with
 * status 2.
 *
 * Header-only, the standard library alone.
 */
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Capture_compare {

struct Options
{
    bool quick  = false; /* a few seconds in all */
    bool pinned = false; /* the program decides which parts share a CPU */
};

inline Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0)
            o.quick = true;
        else if (std::strcmp(argv[i], "--pinned") == 0)
            o.pinned = true;
        else {
            std::fprintf(stderr, "usage: %s [--quick] [--pinned]\n", program_invocation_short_name);
            std::exit(2);
        }
    }
    return o;
}

} /* namespace Capture_compare */
