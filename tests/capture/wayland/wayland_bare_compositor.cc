// SPDX-License-Identifier: Apache-2.0
#include "wayland_bare_compositor.h"

#include "wlr-screencopy-unstable-v1-server-protocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <wayland-server.h>

namespace Test {

// Shared by the test's thread and the display's thread. `setup` is filled before the thread starts
// and not changed after; what changes later crosses over through the atomics. `output` is plain
// because, once the thread runs, the wakeup handler alone touches it.
struct Bare_compositor::State
{
    Setup setup;
    std::atomic<int> transform{0}, scale{1};  /* changed by the test's thread */
    wl_global *output = nullptr;              /* BARE-1; null while unplugged */
    std::atomic<bool> plugged{true};          /* asked for by the test's thread */
    std::atomic<bool> output_there{true};     /* what the compositor's thread made of it */
    int wakeup                     = -1;      /* an eventfd: look at `plugged` */
    wl_event_source *wakeup_source = nullptr; /* its watch in the display's loop */
    std::string socket_path;
    wl_display *display = wl_display_create();
    std::thread thread{};
    bool running = false;
};

namespace {

using State = Bare_compositor::State;

/* a frame's region, clipped to the output */
struct Region
{
    int x, y, w, h;
};

// Destroying a resource also runs the destructor it was given, which for a frame frees its Frame.
void destroy_resource(wl_client *, wl_resource *resource) { wl_resource_destroy(resource); }

// The word `struct` is needed: the protocol header uses the same name for the interface
// description object passed to wl_resource_create().
struct wl_output_interface const output_requests = {destroy_resource};

char flood_name[] = "FLOOD";

/* an output "BARE-1" of `state`, or a flood output (null) */
void send_output(wl_resource *r, uint32_t version, State const *state)
{
    int const transform = state ? state->transform.load() : WL_OUTPUT_TRANSFORM_NORMAL;
    wl_output_send_geometry(r, 0, 0, 0, 0, WL_OUTPUT_SUBPIXEL_UNKNOWN, "tarnic", "bare", transform);
    wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, Bare_compositor::W, Bare_compositor::H, 60000);
    // An event newer than the version the client bound must not be sent: scale and done came with
    // 2, name with 4. Done goes last because it closes the batch.
    if (version >= 2) wl_output_send_scale(r, state ? state->scale.load() : 1);
    if (version >= 4) wl_output_send_name(r, state ? "BARE-1" : flood_name);
    if (version >= 2) wl_output_send_done(r);
}

void bind_output(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    wl_resource *const r = wl_resource_create(client, &wl_output_interface, (int)version, id);
    wl_resource_set_implementation(r, &output_requests, nullptr, nullptr);
    // `data` is null for a flood output. For BARE-1 the atomics are read here, so a changed
    // transform or scale shows at the next bind, and clients already bound hear nothing.
    send_output(r, version, static_cast<State const *>(data));
}

/*
 * fill the client's buffer with the region's picture, bottom row first, in
 * XBGR; with the cursor, its one white pixel at (0, 0)
 */
bool fill(wl_resource *buffer, Region const &region, bool cursor)
{
    // Null when the buffer is not a wl_shm one. Size, stride and format must match exactly, as the
    // loop below writes rows of region.w pixels with no padding; a mismatch ends as a failed frame
    // in copy().
    wl_shm_buffer *const shm = wl_shm_buffer_get(buffer);
    if (!shm || wl_shm_buffer_get_width(shm) != region.w ||
        wl_shm_buffer_get_height(shm) != region.h ||
        wl_shm_buffer_get_stride(shm) != region.w * 4 ||
        wl_shm_buffer_get_format(shm) != WL_SHM_FORMAT_XBGR8888)
        return false;
    // Between begin and end libwayland handles the bus error that comes if the client has shrunk
    // the file behind its pool.
    wl_shm_buffer_begin_access(shm);
    auto *const px = static_cast<uint32_t *>(wl_shm_buffer_get_data(shm));
    for (int r = 0; r < region.h; r++)
        for (int c = 0; c < region.w; c++) {
            // Compared in the output's coordinates, so a region that does not hold (0, 0) shows no
            // cursor.
            bool const at_cursor = cursor && region.x + c == 0 && region.y + r == 0;
            uint32_t const v =
                at_cursor ? 0xffffff : Bare_compositor::picture(region.x + c, region.y + r);
            uint32_t const red = v >> 16 & 0xff, green = v >> 8 & 0xff, blue = v & 0xff;
            // With h = 240, r = 0 lands in row 239. Red and blue trade places: picture(1, 1) is
            // 0x070500 and is stored as 0xff000507.
            px[(size_t)(region.h - 1 - r) * region.w + c] =
                0xffu << 24 | blue << 16 | green << 8 | red;
        }
    wl_shm_buffer_end_access(shm);
    return true;
}

// Belongs to its frame resource as user data; `state` is only borrowed from the Bare_compositor.
struct Frame
{
    State *state;
    Region region;
    bool cursor;
};

void copy(wl_client *, wl_resource *resource, wl_resource *buffer, bool with_damage)
{
    auto const &frame = *static_cast<Frame *>(wl_resource_get_user_data(resource));
    if (!frame.state->setup.frame_error.empty()) {
        // The error is fatal to the client, so no other answer follows. The text goes through "%s"
        // so that a percent sign in it is not read as a format.
        wl_resource_post_error(resource, 0, "%s", frame.state->setup.frame_error.c_str());
        return;
    }
    // With frames_fail set, fill() is not called and the client's buffer stays untouched.
    if (frame.state->setup.frames_fail || !fill(buffer, frame.region, frame.cursor)) {
        zwlr_screencopy_frame_v1_send_failed(resource);
        return;
    }
    zwlr_screencopy_frame_v1_send_flags(resource, ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT);
    if (with_damage)
        zwlr_screencopy_frame_v1_send_damage(resource, 0, 0, (uint32_t)frame.region.w,
                                             (uint32_t)frame.region.h);
    // Ready ends the frame, so the flags and the damage have to be sent before it.
    zwlr_screencopy_frame_v1_send_ready(resource, 0, 0, 0);
}

// Filled by position in the protocol's order: copy, destroy, copy_with_damage.
struct zwlr_screencopy_frame_v1_interface const frame_requests = {
    [](wl_client *c, wl_resource *r, wl_resource *b) { copy(c, r, b, false); },
    destroy_resource,
    [](wl_client *c, wl_resource *r, wl_resource *b) { copy(c, r, b, true); },
};

// Answers at once with the buffer to make; the pixels are written later, in copy(). The output
// argument is ignored: a region is cut from the one picture whichever output is named.
void capture_region(wl_client *client, wl_resource *manager, uint32_t id, int32_t cursor,
                    wl_resource *, int32_t x, int32_t y, int32_t w, int32_t h)
{
    wl_resource *const r = wl_resource_create(client, &zwlr_screencopy_frame_v1_interface,
                                              wl_resource_get_version(manager), id);
    State const &state   = *static_cast<State *>(wl_resource_get_user_data(manager));
    // These globals are not kept track of and stay until the display is destroyed. Their null data
    // makes send_output() describe a flood output.
    for (unsigned i = 0; i < state.setup.flood_per_frame; i++)
        wl_global_create(state.display, &wl_output_interface, 4, nullptr, bind_output);
    // x = -10, w = 30 becomes x0 = 0, x1 = 20, a width of 20. A region wholly to the right, x =
    // 400, w = 10, gives x1 = 320 below x0, and the max() further down turns that into 0.
    int const x0 = std::max(x, 0), y0 = std::max(y, 0);
    int const x1      = std::min(x + w, (int)Bare_compositor::W);
    int const y1      = std::min(y + h, (int)Bare_compositor::H);
    auto *const frame = new Frame{static_cast<State *>(wl_resource_get_user_data(manager)),
                                  {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0)},
                                  cursor != 0};
    // Runs when the client destroys the frame and also when the client goes away, so the Frame is
    // freed either way.
    wl_resource_set_implementation(r, &frame_requests, frame, [](wl_resource *res) {
        delete static_cast<Frame *>(wl_resource_get_user_data(res));
    });
    uint32_t const offer_w = state.setup.offer_w ? state.setup.offer_w : (uint32_t)frame->region.w;
    // Only a negative setting means the default, 256 bytes for 64 pixels; 0 is passed on as a real
    // stride of 0.
    uint32_t const stride =
        state.setup.offer_stride < 0 ? offer_w * 4 : (uint32_t)state.setup.offer_stride;
    zwlr_screencopy_frame_v1_send_buffer(r, WL_SHM_FORMAT_XBGR8888, offer_w,
                                         (uint32_t)frame->region.h, stride);
    // From version 3 a client waits for this event before it copies; older versions do not have
    // it.
    if (wl_resource_get_version(r) >= 3) zwlr_screencopy_frame_v1_send_buffer_done(r);
}

struct zwlr_screencopy_manager_v1_interface const manager_requests = {
    [](wl_client *c, wl_resource *m, uint32_t id, int32_t cursor, wl_resource *o) {
        capture_region(c, m, id, cursor, o, 0, 0, Bare_compositor::W, Bare_compositor::H);
    },
    capture_region,
    destroy_resource,
};

void bind_manager(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    wl_resource *const r =
        wl_resource_create(client, &zwlr_screencopy_manager_v1_interface, (int)version, id);
    // `data` is the State, which capture_region() takes back from the manager's user data. There
    // is no destructor because the resource does not own it.
    wl_resource_set_implementation(r, &manager_requests, data, nullptr);
}

/* a listening stream socket at `path`, or -1 */
int listen_at(std::string const &path)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since the terminating null needs a byte.
    if (path.size() >= sizeof(addr.sun_path)) return -1;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int const fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (bind(fd, reinterpret_cast<sockaddr const *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} /* anonymous namespace */

// Each early return leaves `running` false and the thread unstarted, a state the destructor copes
// with.
Bare_compositor::Bare_compositor(std::string const &socket_path, Setup const &setup)
    : _state(std::make_unique<State>())
{
    State &s      = *_state;
    s.setup       = setup;
    s.socket_path = socket_path;
    if (!s.display) return;

    int const fd = listen_at(socket_path);
    // Once added, the socket belongs to the display, which closes it; it is closed here only when
    // adding it failed.
    if (fd < 0 || wl_display_add_socket_fd(s.display, fd) != 0) {
        if (fd >= 0) close(fd);
        return;
    }
    wl_display_init_shm(s.display);
    // wl_display_init_shm() announces just ARGB8888 and XRGB8888; without this line a client's
    // XBGR8888 buffer would be refused.
    wl_display_add_shm_format(s.display, WL_SHM_FORMAT_XBGR8888);
    s.transform     = setup.transform;
    s.scale         = setup.scale;
    s.output        = wl_global_create(s.display, &wl_output_interface, 4, &s, bind_output);
    s.wakeup        = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.wakeup_source = wl_event_loop_add_fd(
        wl_display_get_event_loop(s.display), s.wakeup, WL_EVENT_READABLE,
        [](int fd, uint32_t, void *data) {
            auto &st = *static_cast<State *>(data);
            uint64_t count;
            // Reading resets the counter, so several requests may arrive as one wakeup. The
            // handler therefore goes by the latest `plugged`, and does nothing if the output is
            // already that way.
            if (read(fd, &count, sizeof(count)) < 0) return 0;
            if (st.plugged && !st.output)
                st.output = wl_global_create(st.display, &wl_output_interface, 4, &st, bind_output);
            if (!st.plugged && st.output) {
                wl_global_destroy(st.output);
                st.output = nullptr;
            }
            // Set after the global has come or gone, as plug_output() takes it for the sign that
            // the change is done.
            st.output_there = st.output != nullptr;
            return 0;
        },
        &s);
    if (setup.screencopy)
        wl_global_create(s.display, &zwlr_screencopy_manager_v1_interface, (int)setup.version, &s,
                         bind_manager);

    s.running = true;
    // Started last: libwayland's display is not made for use by several threads, so the globals
    // and the watch are set up before the loop runs.
    s.thread  = std::thread([d = s.display] { wl_display_run(d); });
}

Bare_compositor::~Bare_compositor()
{
    State &s = *_state;
    if (s.thread.joinable()) {
        wl_display_terminate(s.display);
        // After the join this thread alone uses the display, and the teardown below may begin.
        s.thread.join();
    }
    // Goes before the display, whose event loop it is part of.
    if (s.wakeup_source) wl_event_source_remove(s.wakeup_source);
    if (s.display) {
        // wl_display_destroy() does not disconnect clients itself; doing it here also frees the
        // frames they still hold.
        wl_display_destroy_clients(s.display);
        wl_display_destroy(s.display);
    }
    if (s.wakeup >= 0) close(s.wakeup);
    // The display was given a descriptor, not a path, so it does not remove the socket file.
    unlink(s.socket_path.c_str());
}

void Bare_compositor::change_output(int transform, int scale)
{
    _state->transform = transform;
    _state->scale     = scale;
}

bool Bare_compositor::plug_output(bool plugged)
{
    State &s           = *_state;
    s.plugged          = plugged;
    uint64_t const one = 1;
    // `plugged` is stored before this write, so the woken handler finds the new value. Without an
    // eventfd the write fails and the answer is false.
    if (write(s.wakeup, &one, sizeof(one)) != sizeof(one)) return false;
    // Waits up to 500 times 10 ms, about 5 seconds, for the compositor's thread; if the output is
    // already as asked, the first look returns true.
    for (int i = 0; i < 500; i++) {
        if (s.output_there == plugged) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool Bare_compositor::running() const { return _state->running; }

} /* namespace Test */
