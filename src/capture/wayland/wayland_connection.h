// SPDX-License-Identifier: Apache-2.0
/*
 * One client connection to a Wayland compositor, with the globals that
 * screen copies need: wl_shm, one wl_output and zwlr_screencopy_manager_v1.
 *
 * The constructor connects to the compositor's socket, binds the globals
 * and waits until the output has told its mode. It throws Source_error with
 * one line for the user when there is no compositor, when it lacks one of
 * the globals, or when it does not answer in time, and Source_unavailable
 * when the named output is not there (it may be plugged in later). An
 * output that the compositor removes is marked gone.
 * Events keep the output's description current for as long as the
 * connection lives. Every wait is bounded, and so is what a compositor can
 * make it hold: it looks at no more than the first 64 outputs announced,
 * keeps only the chosen one and binds nothing announced later.
 * libwayland-client's own lines go to the log (escaped there), not to
 * stderr.
 *
 * Threads: a connection belongs to one thread at a time.
 */
#pragma once

#include "capture/view/source.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct wl_shm;
struct wl_output;
struct zwlr_screencopy_manager_v1;
struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace Capture::Service {

/* what every message of the wayland source starts with */
inline char const wayland_message_prefix[] = "wayland source: ";

struct Wayland_address
{
    std::string socket; /* absolute path of the compositor's socket */
    std::string output; /* the output's name, or "" for the first one */
};

/* how an output shows pictures */
struct Output_state
{
    int x = 0, y = 0;    /* its place in the compositor's layout */
    int w = 0, h = 0;    /* the current mode: the buffer the compositor renders, unturned */
    int refresh_mhz = 0; /* its refresh rate in mHz, 0 when unknown */
    int scale = 1, transform = 0; /* as wl_output tells them, transform as Output_transform */

    bool operator==(Output_state const &) const = default;
};

/*
 * what the compositor tells about an output; a change takes effect as a
 * whole, at the event that ends it (wl_output.done)
 */
struct Wayland_output
{
    wl_output *proxy = nullptr;
    std::string name{}; /* "" when the compositor names no outputs (wl_output before 4) */
    Output_state now{}, pending{};
    uint32_t global     = 0;       /* its name in the registry */
    zxdg_output_v1 *xdg = nullptr; /* when listing, where the compositor has xdg-output */
    Protocol::Rect logical{};      /* from xdg-output: its place in the layout, its drawn size */
    bool done = false;             /* the first description is complete */
    bool gone = false;             /* the compositor removed it */
};

class Wayland_connection
{
public:
    enum class Wait { DONE, TIMEOUT, LOST };

    enum : int { ANSWER_TIMEOUT_MS = 5000 }; /* for answers that need no new picture */

    /* the output asked for, first in outputs(), or every output, to list them */
    enum class Outputs { CHOSEN, ALL };

private:
    std::string const _socket;
    wl_display *_display                 = nullptr;
    wl_registry *_registry               = nullptr;
    wl_shm *_shm                         = nullptr;
    zwlr_screencopy_manager_v1 *_manager = nullptr;
    zxdg_output_manager_v1 *_xdg_outputs = nullptr; /* bound only to list outputs */
    bool const _listing;
    unsigned _manager_version = 0;
    std::vector<std::unique_ptr<Wayland_output>> _outputs{}; /* the chosen one is first */
    bool _started = false; /* the chosen output is known; no other is bound */

    friend struct Registry_events;

    void _close();
    [[noreturn]] void _fail(std::string const &why);

public:
    explicit Wayland_connection(Wayland_address const &address, Outputs = Outputs::CHOSEN);
    ~Wayland_connection() { _close(); }

    Wayland_connection(Wayland_connection const &)            = delete;
    Wayland_connection &operator=(Wayland_connection const &) = delete;

    wl_display *display() const { return _display; }
    wl_shm *shm() const { return _shm; }
    zwlr_screencopy_manager_v1 *manager() const { return _manager; }
    unsigned manager_version() const { return _manager_version; }
    Wayland_output const &output() const { return *_outputs.front(); }
    std::vector<std::unique_ptr<Wayland_output>> const &outputs() const { return _outputs; }
    std::string const &socket() const { return _socket; }

    /* send what is queued and dispatch events until `done` holds */
    Wait wait(std::function<bool()> const &done, int timeout_ms);

    /* a round trip: every event the compositor sent before it is dispatched */
    Wait sync(int timeout_ms = ANSWER_TIMEOUT_MS);

    /* why the connection is lost, for a message after Wait::LOST */
    std::string lost_reason() const;
};

} /* namespace Capture::Service */
