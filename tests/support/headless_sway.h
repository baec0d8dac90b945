// SPDX-License-Identifier: Apache-2.0
/*
 * A real headless sway for the wayland tests and benchmarks.
 *
 * Headless_sway starts sway with the headless backend and the pixman
 * renderer, one output HEADLESS-1 of the size asked for, no Xwayland and
 * no input devices, with a private XDG_RUNTIME_DIR (mode 0700). Sway
 * refuses to run as root, so under root it runs as the unprivileged uid
 * 65534, which then owns that directory; root reaches the sockets in it all
 * the same. swaymsg and grim run as the caller against those sockets.
 *
 * Every wait is bounded; a child that overstays is killed. The destructor
 * stops sway and removes the directory; a test killed before that takes
 * sway with it. Needs no test framework.
 */
#pragma once

#include "support/process.h"
#include "support/rgb_image.h"

#include <functional>
#include <string>
#include <vector>

namespace Test {

/* sway, swaybg, swaymsg and grim (and setpriv, which starts sway under root) are installed */
bool sway_installed();

/* wait up to `ms` for `done`, looking every 10 ms */
bool within(int ms, std::function<bool()> const &done);

class Headless_sway
{
private:
    std::string _dir{};
    pid_t _pid = -1;
    std::string _socket{}; /* the name of the wayland socket in _dir */
    std::string _ipc{};    /* the path of sway's IPC socket */
    std::string _error{};

    std::vector<std::string> _client_env() const;
    void _find_sockets();
    bool _write(std::string const &name, std::string const &bytes) const;

public:
    explicit Headless_sway(unsigned w = 1024, unsigned h = 768);
    ~Headless_sway();

    Headless_sway(Headless_sway const &)            = delete;
    Headless_sway &operator=(Headless_sway const &) = delete;

    /* empty when sway runs, else why not */
    std::string const &error() const { return _error; }

    std::string const &runtime_dir() const { return _dir; }
    std::string const &socket_name() const { return _socket; }
    std::string socket_path() const { return _dir + "/" + _socket; }

    std::string log() const { return read_file(_dir + "/sway.log"); }

    /* run a client of this sway for at most 10 s; true when it exits with 0 */
    bool run(std::vector<std::string> const &args) const;

    /*
     * the whole layout as `grim -t ppm` sees it; with `cursor`, as `grim -c`
     * does; with `output`, that output alone (`grim -o`); with `scale`, at
     * that scale (`grim -s`)
     */
    bool grim(Rgb_image &image, bool cursor = false, std::string const &output = "",
              std::string const &scale = "") const;

    /* `swaymsg output NAME WORDS...` */
    bool output(std::string const &name, std::vector<std::string> const &words) const;

    /* put the PNG `png` on the output, stretched, as its background */
    bool background(std::string const &name, std::string const &png,
                    std::string const &output = "HEADLESS-1") const;

    /* SIGKILL; sway is gone when this returns */
    void kill_hard();
};

} /* namespace Test */
