// SPDX-License-Identifier: Apache-2.0
#include "capture/wayland/wayland_connection.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

#include "platform/unix_socket.h"

#include "platform/log.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

namespace Capture::Service {

namespace {

/* the highest versions whose requests and events this code knows */
enum : uint32_t {
    // The registry handler binds at the lower of this and the compositor's version. Raising a
    // number lets newer events arrive, so the listener tables below need a handler for each of
    // them first: libwayland aborts on an event whose handler is null.
    SHM_VERSION        = 1,
    OUTPUT_VERSION     = 4,
    SCREENCOPY_VERSION = 3,
    XDG_OUTPUT_VERSION = 3
};

/*
 * The outputs a connection binds while it starts, to find the one asked
 * for; a compositor that announces more gets its first ones looked at.
 * Real desktops have a handful.
 */
enum : size_t { MAX_OUTPUTS = 64 };

/* the longest line of libwayland's that the log takes */
enum : size_t { MAX_LIBRARY_LINE = 512 };

/*
 * libwayland-client's own lines (a compositor's error text among them) go
 * to the service's log, which escapes them, never raw to stderr.
 */
void library_line(char const *format, va_list args)
{
    char line[MAX_LIBRARY_LINE];
    vsnprintf(line, sizeof(line), format, args);
    // The length is measured in the buffer because vsnprintf returns the untruncated length: a
    // 600-character message returns 600 but leaves 511 characters and the terminator here.
    size_t len = strlen(line);
    while (len && line[len - 1] == '\n') line[--len] = 0;
    Tarnic::warning(wayland_message_prefix, "libwayland: ", (char const *)line);
}

void route_library_log()
{
    // The handler is global to the process, not to a connection, so the first connection installs
    // it and later ones, on whichever thread, find it done.
    static std::once_flag once;
    std::call_once(once, [] { wl_log_set_handler_client(library_line); });
}

// `data` is the pointer given to add_listener; both wl_output and xdg-output register the
// Wayland_output itself, so the two listener tables can share this cast.
Wayland_output &output_of(void *data) { return *static_cast<Wayland_output *>(data); }

/* before version 2 there is no done event: each event takes effect at once */
void settle(Wayland_output &o, wl_output *proxy)
{
    if (wl_output_get_version(proxy) < 2) o.now = o.pending;
}

void output_geometry(void *data, wl_output *proxy, int32_t x, int32_t y, int32_t, int32_t, int32_t,
                     char const *, char const *, int32_t transform)
{
    Wayland_output &o   = output_of(data);
    o.pending.x         = x;
    o.pending.y         = y;
    o.pending.transform = transform;
    settle(o, proxy);
}

void output_mode(void *data, wl_output *proxy, uint32_t flags, int32_t w, int32_t h,
                 int32_t refresh)
{
    // A compositor may list modes that are not in use; without this test the last one listed would
    // overwrite the size of the current one.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    Wayland_output &o     = output_of(data);
    o.pending.w           = w;
    o.pending.h           = h;
    o.pending.refresh_mhz = refresh;
    settle(o, proxy);
}

// Publishes what geometry, mode and scale gathered, so a reader of `now` never sees a new size
// with an old transform. `done` stays set after the first description, while later changes still
// pass through here.
void output_done(void *data, wl_output *)
{
    Wayland_output &o = output_of(data);
    o.now             = o.pending;
    o.done            = true;
}

void output_scale(void *data, wl_output *proxy, int32_t factor)
{
    Wayland_output &o = output_of(data);
    o.pending.scale   = factor;
    settle(o, proxy);
}

// The name bypasses `pending` since it is not part of Output_state. The protocol sends it before
// the done event, so it is in place once `done` holds.
void output_name(void *data, wl_output *, char const *name) { output_of(data).name = name; }

// Nothing uses the description, but the slot must be filled because libwayland aborts on a null
// handler.
void output_description(void *, wl_output *, char const *) {}

wl_output_listener const output_events = {output_geometry, output_mode, output_done,
                                          output_scale,    output_name, output_description};

/* where xdg-output places an output in the layout and how large it is drawn there */
void logical_position(void *data, zxdg_output_v1 *, int32_t x, int32_t y)
{
    // Position and size are written straight to `logical`, without a pending copy; the constructor
    // reads them in with a full round trip before it returns.
    Wayland_output &o = output_of(data);
    o.logical.x       = x;
    o.logical.y       = y;
}

void logical_size(void *data, zxdg_output_v1 *, int32_t w, int32_t h)
{
    Wayland_output &o = output_of(data);
    o.logical.w       = w;
    o.logical.h       = h;
}

void xdg_ignored(void *, zxdg_output_v1 *) {}
void xdg_text_ignored(void *, zxdg_output_v1 *, char const *) {}

zxdg_output_v1_listener const xdg_output_events = {logical_position, logical_size, xdg_ignored,
                                                   xdg_text_ignored, xdg_text_ignored};

} /* anonymous namespace */

// Stands outside the anonymous namespace so that it is the very type Wayland_connection names as
// its friend; inside, it would be another type without access to the private members.
struct Registry_events
{
    static void global(void *data, wl_registry *registry, uint32_t name, char const *interface,
                       uint32_t version)
    {
        auto &c   = *static_cast<Wayland_connection *>(data);
        auto bind = [&](wl_interface const &type, uint32_t highest) {
            // Binding above the announced version is a protocol error that ends the connection.
            // With a highest of 4, an output announced at 3 is bound at 3 and one announced at 6
            // at 4.
            return wl_registry_bind(registry, name, &type, version < highest ? version : highest);
        };

        // The null tests here and below keep the first global of each kind; a second announcement
        // would otherwise overwrite the pointer and leak the earlier proxy.
        if (strcmp(interface, wl_shm_interface.name) == 0 && !c._shm) {
            c._shm = static_cast<wl_shm *>(bind(wl_shm_interface, SHM_VERSION));
        } else if (strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
                   !c._manager) {
            c._manager = static_cast<zwlr_screencopy_manager_v1 *>(
                bind(zwlr_screencopy_manager_v1_interface, SCREENCOPY_VERSION));
            c._manager_version = version < SCREENCOPY_VERSION ? version : SCREENCOPY_VERSION;
        } else if (strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 &&
                   !c._xdg_outputs && c._listing) {
            c._xdg_outputs = static_cast<zxdg_output_manager_v1 *>(
                bind(zxdg_output_manager_v1_interface, XDG_OUTPUT_VERSION));
        } else if (strcmp(interface, wl_output_interface.name) == 0 && !c._started &&
                   c._outputs.size() < MAX_OUTPUTS) {
            // Each output is its own heap object because the listener keeps its address: the
            // vector may grow or be reordered without moving what the events write to.
            auto &o  = *c._outputs.emplace_back(std::make_unique<Wayland_output>());
            o.proxy  = static_cast<wl_output *>(bind(wl_output_interface, OUTPUT_VERSION));
            o.global = name;
            wl_output_add_listener(o.proxy, &output_events, &o);
        }
    }

    /* an output unplugged: its sessions' captures end */
    static void global_remove(void *data, wl_registry *, uint32_t name)
    {
        // Only the flag changes. Proxy and object stay until the connection closes, so a reference
        // obtained from output() remains valid. A name that matches no output, such as another
        // kind of global, is ignored.
        for (auto const &o : static_cast<Wayland_connection *>(data)->_outputs)
            if (o->global == name) o->gone = true;
    }
};

namespace {

wl_registry_listener const registry_events = {Registry_events::global,
                                              Registry_events::global_remove};

} /* anonymous namespace */

Wayland_connection::Wayland_connection(Wayland_address const &address, Outputs outputs)
    : _socket(address.socket),
      _listing(outputs == Outputs::ALL)
{
    // Comes before the display is made so that libwayland's complaints about the connection setup
    // are logged too.
    route_library_log();
    Tarnic::Unique_fd fd = Tarnic::connect_to(_socket, SOCK_STREAM);
    if (!fd) _fail("no compositor at " + _socket + " (" + strerror(errno) + ")");
    /* the display owns the descriptor once it is made; until then, fd does */
    _display = wl_display_connect_to_fd(fd.get());
    if (!_display) _fail("cannot set up a connection to " + _socket);
    fd.release();

    _registry = wl_display_get_registry(_display);
    // The listener holds `this` for the life of the registry, which is one reason the connection
    // must not be copied or moved.
    wl_registry_add_listener(_registry, &registry_events, this);

    /* the first round trip announces the globals, the second the outputs' descriptions */
    auto answered = [&](Wait w) {
        // lost_reason() is evaluated before _fail() runs and closes the display it has to query.
        if (w == Wait::LOST) _fail(lost_reason());
        if (w == Wait::TIMEOUT) _fail("the compositor at " + _socket + " does not answer");
    };
    answered(sync());
    if (!_manager)
        _fail("the compositor at " + _socket +
              " lacks the wlr-screencopy protocol; GNOME, KDE and other desktops that are "
              "not based on wlroots let programs capture the screen only through the "
              "desktop portal (xdg-desktop-portal), which this source does not use");
    if (!_shm) _fail("the compositor at " + _socket + " lacks wl_shm");
    if (_outputs.empty()) _fail("the compositor at " + _socket + " has no output");
    answered(wait(
        [&] {
            // The outputs are bound while the first round trip is being dispatched, so their
            // events may come after its end; hence a wait for each one's done event instead of a
            // fixed number of round trips.
            for (auto const &o : _outputs)
                if (!o->done) return false;
            return true;
        },
        ANSWER_TIMEOUT_MS));

    /* keep only the output asked for, first in the list */
    auto chosen = _outputs.begin();
    // With no name asked for, `chosen` stays at the first output announced. Names must match
    // exactly, and an output bound below version 4 has an empty name, so it cannot be found by
    // name.
    if (!address.output.empty()) {
        while (chosen != _outputs.end() && (*chosen)->name != address.output) ++chosen;
        if (chosen == _outputs.end()) {
            std::string names;
            // The names are collected before _close() empties the list. Unnamed outputs in front
            // add no separator: "", "DP-1" and "DP-2" give "DP-1, DP-2".
            for (auto const &o : _outputs) names += (names.empty() ? "" : ", ") + o->name;
            _close();
            throw Source_unavailable(wayland_message_prefix + ("the output " + address.output) +
                                     " is not there; the source has " +
                                     (names.empty() ? std::string("unnamed outputs") : names));
        }
    }
    _started = true; /* outputs announced later are not ours */
    if (_listing) {
        // Without xdg-output the listing still succeeds, and each `logical` stays an empty
        // rectangle.
        if (!_xdg_outputs) return;
        for (auto const &o : _outputs) {
            o->xdg = zxdg_output_manager_v1_get_xdg_output(_xdg_outputs, o->proxy);
            zxdg_output_v1_add_listener(o->xdg, &xdg_output_events, o.get());
        }
        answered(sync());
        return;
    }
    // The chosen entry is moved out and its null slot erased first, because the loop below
    // dereferences what is left. Moving the pointer keeps the object's address, so its listener
    // stays valid. The other proxies are destroyed before their objects, since freeing a
    // Wayland_output does not destroy its proxy.
    std::unique_ptr<Wayland_output> kept = std::move(*chosen);
    _outputs.erase(chosen);
    for (auto const &o : _outputs) wl_output_destroy(o->proxy);
    _outputs.clear();
    _outputs.push_back(std::move(kept));
}

void Wayland_connection::_close()
{
    // Makes a second call harmless, and covers a failure before the display existed. The proxies
    // go before the display they belong to, and the xdg-output of an output before its wl_output.
    if (!_display) return;
    for (auto const &o : _outputs) {
        if (o->xdg) zxdg_output_v1_destroy(o->xdg);
        wl_output_destroy(o->proxy);
    }
    _outputs.clear();
    if (_xdg_outputs) zxdg_output_manager_v1_destroy(_xdg_outputs);
    if (_manager) zwlr_screencopy_manager_v1_destroy(_manager);
    if (_shm) wl_shm_destroy(_shm);
    if (_registry) wl_registry_destroy(_registry);
    wl_display_disconnect(_display);
    _display = nullptr;
}

void Wayland_connection::_fail(std::string const &why)
{
    // Called from the constructor, where a throw means the destructor will not run, so the proxies
    // and the display have to be released here.
    _close();
    throw Source_error(wayland_message_prefix + why);
}

// Each round dispatches what is queued, tests `done`, sends requests and then sleeps in poll until
// the socket has something or time is up. `done` is tested before the deadline, so an answer
// already queued counts even with a timeout of 0.
Wayland_connection::Wait Wayland_connection::wait(std::function<bool()> const &done, int timeout_ms)
{
    using Clock    = std::chrono::steady_clock;
    // The deadline is fixed once, so a compositor that keeps sending unrelated events cannot
    // prolong the wait.
    auto const end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int const fd   = wl_display_get_fd(_display);

    for (;;) {
        if (wl_display_dispatch_pending(_display) < 0) return Wait::LOST;
        if (done()) return Wait::DONE;

        /* requests are tiny; a full socket only delays them to the next round */
        short events = POLLIN;
        if (wl_display_flush(_display) < 0) {
            if (errno != EAGAIN) return Wait::LOST;
            // Wakes poll when the socket has room again, so the rest of the requests goes out even
            // if the compositor is silent meanwhile.
            events |= POLLOUT;
        }

        auto const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        // The cast drops fractions: with 0.6 ms left the count is 0 and the wait ends, rather than
        // spinning on poll calls with a zero timeout.
        if (left <= 0) return Wait::TIMEOUT;

        // A successful prepare_read must be paired with read_events or cancel_read, which is why
        // each path below calls one of them.
        if (wl_display_prepare_read(_display) != 0) continue; /* events already queued */
        pollfd p{fd, events, 0};
        int const n = poll(&p, 1, (int)left);
        // Nothing to read: time ran out, a signal interrupted poll, or only POLLOUT was reported.
        // The next round flushes again and checks the deadline. An error or hang-up goes on to
        // read_events, which reports the loss.
        if (n <= 0 || !(p.revents & (POLLIN | POLLERR | POLLHUP))) {
            wl_display_cancel_read(_display);
            if (n < 0 && errno != EINTR) return Wait::LOST;
            continue;
        }
        if (wl_display_read_events(_display) < 0) return Wait::LOST;
    }
}

Wayland_connection::Wait Wayland_connection::sync(int timeout_ms)
{
    bool answered                            = false;
    wl_callback *const callback              = wl_display_sync(_display);
    static wl_callback_listener const events = {
        [](void *data, wl_callback *, uint32_t) { *static_cast<bool *>(data) = true; }};
    wl_callback_add_listener(callback, &events, &answered);
    Wait const result = wait([&] { return answered; }, timeout_ms);
    // Needed after a timeout as well: the listener points at `answered` on this stack frame, and a
    // late reply to a live callback would write to it after the return.
    wl_callback_destroy(callback);
    return result;
}

std::string Wayland_connection::lost_reason() const
{
    // Needs the display open. An error of 0 means libwayland recorded none, and the message then
    // falls back to the text for EPIPE.
    int const error = wl_display_get_error(_display);
    if (error == EPROTO) {
        wl_interface const *interface = nullptr;
        uint32_t id                   = 0;
        uint32_t const code           = wl_display_get_protocol_error(_display, &interface, &id);
        // libwayland may not know the object the error refers to, in which case `interface` is
        // null.
        return "the compositor at " + _socket + " ended the connection for a protocol error (" +
               (interface ? interface->name : "unknown interface") + " error " +
               std::to_string(code) + ")";
    }
    return "the connection to the compositor at " + _socket + " is lost (" +
           strerror(error ? error : EPIPE) + ")";
}

} /* namespace Capture::Service */
