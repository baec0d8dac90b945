// SPDX-License-Identifier: Apache-2.0
/*
 * The wayland source against a bare screencopy client and grim, for
 * bench/compare.
 *
 * A headless sway (tests/support/headless_sway.h) shows a random picture of
 * 1024x768. Three readers of its top-left 640x480 region take turns in
 * rounds:
 *   - ours: reads of the capture file through the embedded service with
 *     `--source wayland`, one capture_at round trip and one copy per frame;
 *   - a bare screencopy loop: one connection, one wl_shm buffer, a copy
 *     request after the other and nothing else;
 *   - `grim -t ppm` per frame (the whole output, as grim cannot do less
 *     without a region tool; its process start is part of the cost).
 * Each row is the median of the rounds, in frames a second. Every copy
 * waits for the compositor's next picture, so the output runs at 1000 Hz
 * (60 Hz would pace all readers alike). The screen does not change: the
 * bare loop and grim copy every frame all the same, while ours learns from
 * the damage that its buffer is current and copies nothing.
 *
 *   build/bin/wayland_compare [--quick] [--pinned] [--cpus LIST]
 *
 * --pinned runs everything, sway included, on the list's first CPU. Prints ROW lines (or
 * SKIP lines where sway, swaybg or grim are missing) and nothing else on
 * stdout.
 */
#include "compare_options.h"

#include "support/headless_sway.h"

#include "capture/embedded.h"
#include "capture/wayland/wayland_connection.h"
#include "host/host_env.h"
#include "plugin/data_file_system.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <sched.h>
#include <sys/mman.h>
#include <wayland-client.h>

#include <algorithm>
#include <optional>

namespace {

using Capture::Service::Wayland_connection;

constexpr unsigned long FRAME = 640 * 480 * 4;

char const ours_bare_row[] = "wayland: read a 640x480 frame, against screencopy";
char const ours_grim_row[] = "wayland: read a 640x480 frame, against grim";
char const bare_name[]     = "bare screencopy loop into a wl_shm buffer";
char const grim_name[]     = "grim -t ppm per frame";

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* frames a second of `frames` calls of `one`; 0 when one failed */
double frames_per_second(unsigned frames, std::function<bool()> const &one)
{
    auto const start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < frames; i++)
        if (!one()) return 0;
    std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
    return frames / took.count();
}

/* the capture file of the plug-in, on the embedded service */
struct Reader
{
    Capture::Service::Embedded_service service;
    Host::Host_env env{service, {256ULL << 20, 1000}};
    Tarnic::Heap heap{};
    Tarnic::String<64> label{"bench"};
    Tarnic::String<64> name{"capture"};
    Lumetra::Data_file_system fs{env, label, name};
    Vfs::Vfs_handle *handle = nullptr;
    std::vector<char> frame = std::vector<char>(FRAME);

    explicit Reader(Capture::Service::Service_config const &config) : service(config)
    {
        if (fs.open("/capture", 0, &handle, heap) != Vfs::Open_result::OK) throw 1;
    }

    ~Reader() { fs.close(handle); }

    bool read()
    {
        unsigned long n = 0;
        fs.complete_read(handle, Tarnic::Byte_range_ptr(frame.data(), frame.size()), n);
        return n == FRAME;
    }
};

/* the least a screencopy client does for a frame */
struct Bare_loop
{
    Wayland_connection conn;
    int fd            = memfd_create("bare-screencopy", MFD_CLOEXEC);
    wl_shm_pool *pool = nullptr;
    wl_buffer *buffer = nullptr;

    explicit Bare_loop(std::string const &socket) : conn({socket, ""})
    {
        if (ftruncate(fd, FRAME) != 0) throw 1;
        pool   = wl_shm_create_pool(conn.shm(), fd, FRAME);
        buffer = wl_shm_pool_create_buffer(pool, 0, 640, 480, 640 * 4, WL_SHM_FORMAT_XRGB8888);
    }

    ~Bare_loop()
    {
        wl_buffer_destroy(buffer);
        wl_shm_pool_destroy(pool);
        close(fd);
    }

    bool copy()
    {
        struct State
        {
            bool offered = false, ready = false, failed = false;
        } state;
        static zwlr_screencopy_frame_v1_listener const events = {
            [](void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t, uint32_t) {},
            [](void *, zwlr_screencopy_frame_v1 *, uint32_t) {},
            [](void *s, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t) {
                static_cast<State *>(s)->ready = true;
            },
            [](void *s, zwlr_screencopy_frame_v1 *) { static_cast<State *>(s)->failed = true; },
            [](void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t, uint32_t) {},
            [](void *, zwlr_screencopy_frame_v1 *, uint32_t, uint32_t, uint32_t) {},
            [](void *s, zwlr_screencopy_frame_v1 *) { static_cast<State *>(s)->offered = true; },
        };
        zwlr_screencopy_frame_v1 *const frame = zwlr_screencopy_manager_v1_capture_output_region(
            conn.manager(), 0, conn.output().proxy, 0, 0, 640, 480);
        zwlr_screencopy_frame_v1_add_listener(frame, &events, &state);
        bool ok = conn.wait([&] { return state.offered || state.failed; }, 5000) ==
                  Wayland_connection::Wait::DONE;
        if (ok && !state.failed) {
            zwlr_screencopy_frame_v1_copy(frame, buffer);
            ok = conn.wait([&] { return state.ready || state.failed; }, 5000) ==
                 Wayland_connection::Wait::DONE;
        }
        zwlr_screencopy_frame_v1_destroy(frame);
        return ok && state.ready;
    }
};

void skip_all(std::string const &why)
{
    for (char const *row : {ours_bare_row, ours_grim_row})
        std::printf("SKIP\t%s\t%s\n", row, why.c_str());
}

} /* namespace */

int main(int argc, char **argv)
{
    Capture_compare::Options const options = Capture_compare::parse_options(argc, argv);
    if (!Test::sway_installed()) {
        skip_all("sway, swaybg or grim is not installed");
        return 0;
    }
    if (options.pinned) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(options.cpu(0), &cpus);
        sched_setaffinity(0, sizeof(cpus), &cpus); /* sway and grim inherit it */
    }

    Test::Headless_sway sway(1024, 768);
    if (!sway.error().empty()) {
        skip_all("headless sway does not start here");
        return 0;
    }
    /* a fast frame clock, so that the readers' own costs show */
    if (!sway.run({"/usr/bin/swaymsg", "output", "HEADLESS-1", "mode", "1024x768@1000Hz"})) {
        skip_all("sway does not take a 1000 Hz mode here");
        return 0;
    }
    Test::Rgb_image const picture = Test::random_picture(1024, 768, 7);
    Test::Rgb_image shown;
    if (!sway.background("bench.png", Test::png_of(picture)) ||
        !Test::within(20000, [&] { return sway.grim(shown) && shown == picture; })) {
        skip_all("sway does not show a background here");
        return 0;
    }

    Capture::Service::Service_config config;
    config.source = "wayland:" + sway.socket_path();
    std::optional<Reader> reader;
    std::optional<Bare_loop> bare;
    try {
        reader.emplace(config);
        bare.emplace(sway.socket_path());
    } catch (...) {
        std::fprintf(stderr, "wayland_compare: cannot capture from sway\n");
        return 1;
    }

    unsigned const round_count = options.quick ? 3 : 11;
    unsigned const frames      = options.quick ? 20 : 120;
    unsigned const grims       = options.quick ? 3 : 20;
    std::vector<double> ours, bare_rounds, grim_rounds;
    auto read = [&] { return reader->read(); };
    auto copy = [&] { return bare->copy(); };
    auto grim = [&] { return sway.grim(shown); };

    /* a warm-up for every side, then the rounds, interleaved */
    frames_per_second(frames / 4, read);
    frames_per_second(frames / 4, copy);
    frames_per_second(1, grim);
    for (unsigned round = 0; round < round_count; round++) {
        ours.push_back(frames_per_second(frames, read));
        bare_rounds.push_back(frames_per_second(frames, copy));
        grim_rounds.push_back(frames_per_second(grims, grim));
    }
    if (median(ours) == 0 || median(bare_rounds) == 0 || median(grim_rounds) == 0) {
        std::fprintf(stderr, "wayland_compare: a capture failed\n");
        return 1;
    }
    std::printf("ROW\t%s\t%.1f\t%s\t%.1f\tframes/s\n", ours_bare_row, median(ours), bare_name,
                median(bare_rounds));
    std::printf("ROW\t%s\t%.1f\t%s\t%.1f\tframes/s\n", ours_grim_row, median(ours), grim_name,
                median(grim_rounds));
    return 0;
}
