// SPDX-License-Identifier: Apache-2.0
/*
 * The X server of the x11 tests: support/x_server.h's Xvfb, whose screen
 * is SCREEN_W x SCREEN_H, and the bitmap the tests tile its root window with. Tests skip
 * when Xvfb is not installed.
 */
#pragma once

#include "client_fixture.h"

#include "support/x_server.h"
#include "support/xwd.h"

namespace Test {

/* the screen of the tests' Xvfb */
enum { SCREEN_W = Xvfb::DEFAULT_W, SCREEN_H = Xvfb::DEFAULT_H };

/*
 * A 16 x 16 bitmap without symmetry: a diagonal, a frame on two sides and a
 * block in one corner, so that any shift or flip shows.
 */
inline void write_bitmap(std::string const &path)
{
    std::string text = "#define t_width 16\n#define t_height 16\nstatic char t_bits[] = {\n";
    for (int y = 0; y < 16; y++) {
        unsigned row = 0;
        for (int x = 0; x < 16; x++) {
            bool const on = x == y || y == 0 || x == 15 || (x < 4 && y > 10);
            if (on) row |= 1u << x; /* XBM: the first pixel in the lowest bit */
        }
        char buf[32];
        snprintf(buf, sizeof(buf), "0x%02x, 0x%02x,%s", row & 0xff, row >> 8,
                 y == 15 ? "};\n" : "\n");
        text += buf;
    }
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
}

} /* namespace Test */
