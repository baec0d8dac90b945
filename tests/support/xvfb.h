// SPDX-License-Identifier: Apache-2.0
/*
 * A real X server for the suites: Xvfb on a display number of its own
 * choosing (-displayfd), so that concurrent suites never collide, started
 * with -noreset (a bare Xvfb resets its screen when its last client leaves,
 * which would undo what a test drew). The server ends with the object.
 *
 * read_xwd() decodes what `xwd -root` dumps of a 24-bit TrueColor screen:
 * the reference the capture tests compare against.
 */
#pragma once

#include "support/process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Test {

class Xvfb
{
private:
    Temp_dir _dir{};
    std::unique_ptr<Background> _server{};
    std::string _display{};

public:
    /*
     * A screen of w x h at 24 bits, with `extra` arguments for Xvfb;
     * display() is empty when the server did not come up.
     */
    Xvfb(unsigned w, unsigned h, std::vector<std::string> const &extra = {});

    /* ":N", or empty */
    std::string const &display() const { return _display; }

    /* a private directory for the test's files */
    std::string const &dir() const { return _dir.path(); }

    std::string log() const { return _server ? _server->log() : std::string(); }

    /* run an X client against this server (args[0] a path or a name on PATH); its exit status */
    int run(std::vector<std::string> args) const;

    /* SIGKILL; the server is gone when this returns */
    void kill_hard();
};

/* the /usr/bin/Xvfb binary exists */
bool xvfb_installed();

/* a screen as xwd reports it: XRGB values, rows packed */
struct Xwd_image
{
    unsigned w = 0, h = 0;
    std::vector<uint32_t> pixels{};
    std::string error{}; /* why the dump did not decode, or empty */

    /* the pixel at (x, y), black outside the image */
    uint32_t at(int x, int y) const
    {
        if (x < 0 || y < 0 || x >= (int)w || y >= (int)h) return 0;
        return pixels[(size_t)y * w + x];
    }
};

Xwd_image read_xwd(std::string const &path);

} /* namespace Test */
