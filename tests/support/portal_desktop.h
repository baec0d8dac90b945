// SPDX-License-Identifier: Apache-2.0
/*
 * A desktop with the ScreenCast portal, headless, for the portal and
 * pipewire suites and benchmarks.
 *
 * Portal_desktop starts a headless sway (Headless_sway: its own uid and
 * runtime directory) and, under the caller's uid (the portal refuses
 * callers whose /proc/PID/root it cannot open), a private D-Bus session
 * bus, PipeWire, WirePlumber (without which no stream is linked), the
 * permission store, xdg-desktop-portal-wlr and xdg-desktop-portal. The bus
 * activates nothing: every service is started here and stopped by its
 * process group. xdg-desktop-portal-wlr 0.7 runs with the test-only
 * xdpw_shm_shim.cc preloaded, since it refuses to cast from a compositor
 * without a GPU. It casts HEADLESS-1 without asking (chooser_type none),
 * or, with REFUSE, has the user refuse every cast. xdpw sends a frame only
 * when the output changed, so a test changes the background once a cast
 * runs.
 *
 * env() is the environment of the desktop's programs: the bus, the
 * runtime directory with PipeWire's socket, XDG_STATE_HOME for the restore
 * token, WAYLAND_DISPLAY. Everything lives in one temporary directory,
 * removed by the destructor once every process is gone. Every wait is
 * bounded. Sway needs root (it runs as uid 65534); skipped() says why the
 * desktop cannot run here, error() why it did not come up.
 */
#pragma once

#include "support/process.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Test {
class Headless_sway;
struct Rgb_image;
} // namespace Test

namespace Test {

class Headless_sway;

class Portal_desktop
{
public:
    enum class Portal {
        CASTS,       /* casts HEADLESS-1 */
        REFUSES,     /* the user refuses every cast */
        ASKS_SLOWLY, /* the user picks HEADLESS-1 after 12 s, where the cast has no token */
        NONE,        /* no portal on the bus */
    };

    struct Options
    {
        unsigned w = 640, h = 480;
        Portal portal = Portal::CASTS;
    };

private:
    Options const _options;
    Temp_dir _dir{};
    std::string _error{};
    std::unique_ptr<Headless_sway> _sway;
    std::vector<std::unique_ptr<Background>> _services{}; /* in the order they started */

    std::string _path(std::string const &name) const { return _dir / name; }
    bool _start(std::string const &name, std::vector<std::string> const &args,
                std::vector<std::string> const &extra_env = {});
    bool _wait_for_name(std::string const &name, std::string const &service);
    void _up();

public:
    explicit Portal_desktop(Options options);
    Portal_desktop() : Portal_desktop(Options{}) {}
    ~Portal_desktop();

    Portal_desktop(Portal_desktop const &)            = delete;
    Portal_desktop &operator=(Portal_desktop const &) = delete;

    /* why the desktop cannot run on this machine (a missing program, not root); "" if it can */
    static std::string skipped();

    /* empty when all runs, else why not (with the end of the log that tells) */
    std::string const &error() const { return _error; }

    /* the environment of the desktop's programs, as NAME=VALUE */
    std::vector<std::string> env() const;

    /* the log of a service started here: "xdpw", "xdp", "pipewire", ... */
    std::string log(std::string const &service) const;

    Headless_sway &sway() { return *_sway; }

    /* put `picture` on the output and wait until grim shows it */
    bool show(Rgb_image const &picture, std::string const &name);

    /*
     * While it lives, the output's background changes again and again.
     * xdpw sends a cast's first frame only once the output changes after
     * the cast is linked, which a test cannot see: a first capture waits
     * for it while one of these runs.
     */
    class Changing
    {
    private:
        std::atomic<bool> _done{false};
        std::thread _thread;

    public:
        explicit Changing(Portal_desktop &desktop);
        ~Changing();

        Changing(Changing const &)            = delete;
        Changing &operator=(Changing const &) = delete;
    };

    /* run a program of the desktop (its env) to its end, at most 10 s; true on exit 0 */
    bool run(std::vector<std::string> const &args, std::string *out = nullptr) const;

    /* start a program of the desktop that runs until the desktop stops */
    bool spawn(std::string const &name, std::vector<std::string> const &args);
};

} /* namespace Test */
