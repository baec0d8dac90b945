// SPDX-License-Identifier: Apache-2.0
/*
 * Views against their peers, for bench/compare.
 *
 * On an Xvfb of 1920 x 1080 of its own:
 *   - fit reads of the plug-in's capture file (embedded service, view fit:
 *     the whole screen scaled to 640 x 360) while a 48 x 48 square moves on
 *     its own every 200 us (Free_mover), against
 *     ffmpeg -f x11grab -video_size 1920x1080 -draw_mouse 0 -vf
 *     scale=640:360:flags=area into the null muxer at an uncapped rate,
 *     frames over the run time of its loop (-benchmark's rtime);
 *   - fit reads while the whole screen is refilled every 500 us, against the
 *     same ffmpeg figure (its grab and scaling cost the same whatever
 *     changed): the case that damage cannot help. With --floors also against
 *     the least such a read must do: the X server's fetch of the whole
 *     screen (xdmg with XDMG_FORCE and XDMG_FETCH_ONLY) and the scaler's
 *     memory-bound time;
 *   - fit reads of the static screen against crop reads of the same screen,
 *     and region reads (region:100,100,1500x900) of it against the fit reads;
 *   - reads of one 640 x 480 window (x11:DISPLAY,window=ID, its Composite
 *     pixmap) in which a 48 x 48 square moves every 200 us, against
 *     ffmpeg -f x11grab -window_id ID -draw_mouse 0 into the null muxer.
 * From memory: the service's area scaler from each screen size of
 * `scaler_sizes` to its fit in 640 x 480, of a random picture, against
 * libswscale's area filter (SWS_AREA) on the same data, BGR0 in and out;
 * with --floors, against the floors' sws_area and against the memory-bound
 * time (the screen's bytes at membw's rate for a block of that size).
 *
 * Rounds alternate between the sides; each row is the median of the rounds,
 * in frames a second. Allocations with operator new per fit, region and
 * window read (ours outside libxcb) go to stderr.
 *
 *   build/bin/view_compare [--quick] [--pinned] [--cpus LIST] [--floors DIR]
 *
 * --pinned runs this process, ffmpeg and the floors on the list's first CPU,
 * Xvfb on its second, the mover on its third. Prints ROW lines (SKIP where Xvfb or ffmpeg is
 * missing) and nothing else on stdout.
 */
#include "capture_compare.h"
#include "count_new.h"

#include "capture/view/area_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <new>
#include <random>
#include <thread>

namespace {

using namespace Capture_compare;
using Capture::Service::Screen_size;
using Capture::Service::View_spec;

enum : int { SCREEN_W = 1920, SCREEN_H = 1080 };

/* whole ratios and others */
Screen_size const scaler_sizes[] = {
    {1920, 1080}, {1366, 768}, {1024, 768}, {2560, 1440}, {3840, 2160}};

/*
 * Frames a second that reading a screen of `s` at the floors' memory
 * bandwidth allows: membw's in-cache rate for a block of its size, the
 * state the scaler's repeated runs over one picture read it in
 */
double memory_bound_rate(Options const &options, Screen_size s)
{
    double const bytes = (double)s.w * s.h * 4;
    double const gbps =
        figure_after(floor_output(options, {"membw", std::to_string((long)bytes), "50"}, {},
                                  options.pinned ? options.cpu(0) : -1),
                     "in cache ");
    return gbps * 1e9 / bytes;
}

/* the capture file over an embedded service of `source` through `view` */
struct View_reader
{
    Capture::Service::Embedded_service service;
    Capture_file file{service};

    static Capture::Service::Service_config config(std::string const &source, View_spec view)
    {
        Capture::Service::Service_config c;
        c.source = source;
        c.view   = view;
        return c;
    }

    View_reader(std::string const &source, View_spec view) : service(config(source, view)) {}

    void read() { file.read(); }
};

void x11_rows(unsigned rounds, unsigned frames, Options const &options)
{
    char const *const fit_row    = "fit read, changing 1920x1080 x11 screen";
    char const *const whole_row  = "fit read, 1920x1080 x11 screen redrawn whole";
    char const *const static_row = "fit read, static 1920x1080 x11 screen";
    char const *const region_row = "region read, static 1920x1080 x11 screen";
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        for (char const *row : {fit_row, whole_row, static_row, region_row})
            std::printf("SKIP\t%s\tXvfb is not installed\n", row);
        return;
    }
    Test::Xvfb xvfb(1920, 1080);
    if (xvfb.display().empty()) fail("Xvfb did not start");
    if (options.pinned) pin(xvfb.pid(), options.cpu(1));

    Painter painter(xvfb.display(), SCREEN_W, SCREEN_H); /* for the allocation count */
    View_reader fit("x11:" + xvfb.display(), View_spec{View_spec::Kind::FIT, 0, 0});
    View_reader crop("x11:" + xvfb.display(), View_spec{});
    View_reader region("x11:" + xvfb.display(),
                       View_spec{View_spec::Kind::REGION, 100, 100, 1500, 900});
    bool const have_ffmpeg = access("/usr/bin/ffmpeg", X_OK) == 0;

    for (auto [reader, what] : {std::pair{&fit, "fit"}, std::pair{&region, "region"}}) {
        for (int i = 0; i < 50; i++) reader->read();
        unsigned long const before = allocations.load();
        for (int i = 0; i < 200; i++) {
            painter.move();
            reader->read();
        }
        std::fprintf(stderr, "view_compare: operator new per %s read: %.2f\n", what,
                     (double)(allocations.load() - before) / 200);
    }

    Row changing{fit_row, "ffmpeg x11grab + scale=640:360:flags=area"};
    Row whole{whole_row, "ffmpeg x11grab + scale=640:360:flags=area"};
    Row least{whole_row, "the X server's fetch (xdmg) + memory-bound scaling"};
    Row still{static_row, "crop read of the same screen"};
    Row part{region_row, "fit read of the same screen"};
    auto const nothing  = [] {};
    int const floor_cpu = options.pinned ? options.cpu(0) : -1;
    auto const ffmpeg   = [&] {
        return ffmpeg_x11grab_rate(xvfb.display(), "1920x1080", frames, options,
                                     "scale=640:360:flags=area");
    };
    /* the least a fit read of a screen changed everywhere costs, in frames a second */
    auto const fetch_and_scale = [&] {
        double const fetch = figure_before(
            floor_output(options, {"xdmg", std::to_string(frames), "1920", "1080"},
                         {"DISPLAY=" + xvfb.display(), "XDMG_FORCE=1", "XDMG_FETCH_ONLY=1"},
                         floor_cpu),
            " frames/s");
        return 1 / (1 / fetch + 1 / memory_bound_rate(options, {SCREEN_W, SCREEN_H}));
    };

    for (unsigned r = 0; r < rounds; r++) {
        fit.read();
        crop.read();
        region.read();
        still.ours.push_back(rate(frames, nothing, [&] { fit.read(); }));
        still.theirs.push_back(rate(frames, nothing, [&] { crop.read(); }));
        part.ours.push_back(rate(frames, nothing, [&] { region.read(); }));
        part.theirs.push_back(still.ours.back());
        {
            Free_mover const mover(xvfb.display(), SCREEN_W, SCREEN_H, options);
            changing.ours.push_back(rate(frames, nothing, [&] { fit.read(); }));
            if (have_ffmpeg) changing.theirs.push_back(ffmpeg());
        }
        Free_mover const mover(xvfb.display(), SCREEN_W, SCREEN_H, options, true);
        whole.ours.push_back(rate(frames, nothing, [&] { fit.read(); }));
        least.ours.push_back(whole.ours.back());
        if (have_ffmpeg) whole.theirs.push_back(ffmpeg());
        if (!options.floors.empty()) least.theirs.push_back(fetch_and_scale());
    }
    for (Row const *row : {&changing, &whole}) {
        if (have_ffmpeg)
            row->print();
        else
            std::printf("SKIP\t%s\tffmpeg is not installed\n", row->name.c_str());
    }
    still.print();
    part.print();
    if (!least.theirs.empty()) least.print();
}

/* a 640 x 480 window at (200, 150) in which a square moves every 200 us while it lives */
struct Busy_window
{
    xcb_connection_t *const conn;
    xcb_window_t window = 0;
    std::atomic<bool> done{false};
    std::thread thread{};

    Busy_window(std::string const &display, Options const &options)
        : conn(xcb_connect(display.c_str(), nullptr))
    {
        xcb_screen_t const *const screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        window                           = xcb_generate_id(conn);
        uint32_t const background        = 0x3a5f7d;
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, window, screen->root, 200, 150, 640, 480, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL,
                          &background);
        xcb_map_window(conn, window);
        free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        thread = std::thread([this, &options] {
            if (options.pinned) pin(0, options.cpu(2));
            xcb_gcontext_t const gc = xcb_generate_id(conn);
            xcb_create_gc(conn, gc, window, 0, nullptr);
            for (unsigned step = 0; !done; step++) {
                int16_t const x = (int16_t)(50 + step % 400), y = (int16_t)(50 + step % 300);
                for (uint32_t const colour : {0x3a5f7du, 0xff8000u}) {
                    bool const square = colour != 0x3a5f7du;
                    xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &colour);
                    xcb_rectangle_t const r{(int16_t)(x - !square), (int16_t)(y - !square),
                                            (uint16_t)(square ? 48 : 50),
                                            (uint16_t)(square ? 48 : 50)};
                    xcb_poly_fill_rectangle(conn, window, gc, 1, &r);
                }
                free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }

    ~Busy_window()
    {
        done = true;
        if (thread.joinable()) thread.join();
        xcb_disconnect(conn);
    }

    Busy_window(Busy_window const &)            = delete;
    Busy_window &operator=(Busy_window const &) = delete;
};

void window_rows(unsigned rounds, unsigned frames, Options const &options)
{
    char const *const window_row = "window read, changing 640x480 x11 window";
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/ffmpeg", X_OK) != 0) {
        std::printf("SKIP\t%s\tXvfb or ffmpeg is not installed\n", window_row);
        return;
    }
    Test::Xvfb xvfb(1920, 1080);
    if (xvfb.display().empty()) fail("Xvfb did not start");
    if (options.pinned) pin(xvfb.pid(), options.cpu(1));

    Row row{window_row, "ffmpeg x11grab -window_id"};
    auto const nothing = [] {};
    Busy_window const busy(xvfb.display(), options);
    std::string const id = std::to_string(busy.window);
    View_reader reader("x11:" + xvfb.display() + ",window=" + id, View_spec{});

    for (int i = 0; i < 50; i++) reader.read();
    unsigned long const before = allocations.load();
    for (int i = 0; i < 200; i++) reader.read();
    std::fprintf(stderr, "view_compare: operator new per window read: %.2f\n",
                 (double)(allocations.load() - before) / 200);

    for (unsigned r = 0; r < rounds; r++) {
        row.ours.push_back(rate(frames, nothing, [&] { reader.read(); }));
        row.theirs.push_back(
            ffmpeg_x11grab_rate(xvfb.display(), nullptr, frames, options, nullptr, 0, id));
    }
    row.print();
}

/* the fit of `s` in 640 x 480, its aspect kept */
Screen_size fit_in_frame(Screen_size s)
{
    Screen_size o{640, (int)((long)s.h * 640 / s.w)};
    if (o.h > 480) o = Screen_size{(int)((long)s.w * 480 / s.h), 480};
    return o;
}

void scaler_rows(unsigned rounds, unsigned frames, Options const &options)
{
    int const floor_cpu = options.pinned ? options.cpu(0) : -1;
    for (Screen_size const s : scaler_sizes) {
        Screen_size const o = fit_in_frame(s);
        std::vector<uint32_t> src((size_t)s.w * s.h);
        std::mt19937 random(1);
        for (uint32_t &p : src) p = random() & 0xffffff;
        std::vector<uint32_t> ours((size_t)o.w * o.h), theirs(ours.size());

        Capture::Service::Area_scaler scaler(s, o);
        SwsContext *const sws = sws_getContext(s.w, s.h, AV_PIX_FMT_BGR0, o.w, o.h, AV_PIX_FMT_BGR0,
                                               SWS_AREA, nullptr, nullptr, nullptr);
        if (!sws) fail("libswscale has no area scaler for BGR0");
        uint8_t const *const in[1] = {reinterpret_cast<uint8_t const *>(src.data())};
        int const in_stride[1]     = {s.w * 4};
        uint8_t *const out[1]      = {reinterpret_cast<uint8_t *>(theirs.data())};
        int const out_stride[1]    = {o.w * 4};

        std::string const name = "area scaler " + std::to_string(s.w) + "x" + std::to_string(s.h) +
                                 " to " + std::to_string(o.w) + "x" + std::to_string(o.h) +
                                 ", from memory";
        Row row{name, "libswscale SWS_AREA"};
        row.floor_name = "sws_area";
        Row bound{name, "memory-bound: the screen's bytes at membw's rate"};
        auto const nothing = [] {};
        for (unsigned r = 0; r < rounds; r++) {
            row.ours.push_back(rate(frames, nothing, [&] {
                scaler.scale(src.data(), ours.data(), (unsigned)o.w, Capture::Rect{0, 0, o.w, o.h});
            }));
            row.theirs.push_back(rate(
                frames, nothing, [&] { sws_scale(sws, in, in_stride, 0, s.h, out, out_stride); }));
            if (options.floors.empty()) continue;
            row.floor.push_back(
                1e6 / figure_after(floor_output(options,
                                                {"sws_area", std::to_string(s.w),
                                                 std::to_string(s.h), std::to_string(frames)},
                                                {}, floor_cpu),
                                   "median "));
            bound.ours.push_back(row.ours.back());
            bound.theirs.push_back(memory_bound_rate(options, s));
        }
        sws_freeContext(sws);
        row.print();
        if (!bound.theirs.empty()) bound.print();
    }
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);
    if (options.pinned) pin(0, options.cpu(0));

    unsigned const rounds = options.quick ? 3 : 15;
    unsigned const frames = options.quick ? 50 : 200;
    /* libswscale takes up to 20 ms a frame at 3840 x 2160: fewer, shorter rounds */
    scaler_rows(options.quick ? 3 : 9, options.quick ? 10 : 40, options);
    x11_rows(rounds, frames, options);
    window_rows(rounds, frames, options);
    return 0;
}
