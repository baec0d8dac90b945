// SPDX-License-Identifier: Apache-2.0
/*
 * Fixture of the end-to-end suites: the real tarnic-vfs and tarnic-capture
 * binaries of the build, the real plug-in, and what their output is
 * compared against (the test card's pure rendering, libpng decoding).
 */
#pragma once

#include "support/capture_process.h"
#include "support/process.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Test {

enum : unsigned { WIDTH = 640, HEIGHT = 480 };
enum : unsigned long { FRAME_BYTES = WIDTH * HEIGHT * 4 };

std::string vfs_binary();

/* run tarnic-vfs with `args` */
Result vfs(std::vector<std::string> const &args, int timeout_s = 60);

/* the first `frame`'s 640x480 region of the test card at (0, 0), XRGB values */
std::vector<uint32_t> test_card(uint64_t frame);

/* raw bgr0 bytes of a frame, as the capture file delivers them */
std::string frame_bytes(std::vector<uint32_t> const &pixels);

struct Png
{
    unsigned width = 0, height = 0;
    int bit_depth = 0, color_type = -1;
    std::vector<uint8_t> rgb; /* width * height * 3, when 8-bit RGB */
    std::string error;        /* why it did not decode, or empty */

    /* the pixel at (x, y) as 0x00RRGGBB */
    uint32_t at(unsigned x, unsigned y) const;
};

Png decode_png(std::string const &file);

/* where the decoded picture differs from `pixels` (640x480 XRGB): "" when equal */
std::string difference(Png const &png, std::vector<uint32_t> const &pixels);

/*
 * Two screens in one tree: the capture files /dev/card and /dev/picture of
 * the labels "card" and "pic-1", and a policy file (written to dir/policy.xml,
 * its path returned) that serves the first with the test card and labels
 * pic-* with the picture tests/data/capture_rgb_37x23.png at crop:0,0.
 */
extern char const two_screens_config[];
std::string two_screens_policy(Temp_dir const &dir);

/* the frame of the picture's rule: the picture at the top-left corner, black around it */
std::vector<uint32_t> picture_frame();

/* the first ```sh block of the README after the text `after`, or "" */
std::string readme_block(std::string const &after);

/* `dir`/build: this build, so that the README's build/bin/... lines run in `dir` */
bool link_build(Temp_dir const &dir);

/* whether `text` has the line `line` */
bool has_line(std::string const &text, std::string const &line);

unsigned count_lines(std::string const &text);

/* a tarnic-capture process; throws when it does not come up */
struct Service : Capture_process
{
    explicit Service(std::vector<std::string> const &options = {}) : Capture_process(options)
    {
        if (!error().empty()) throw std::runtime_error(error());
    }
};

} /* namespace Test */
