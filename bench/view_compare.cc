// SPDX-License-Identifier: Apache-2.0
/*
 * Views against their peers, for bench/compare.
 *
 * On an Xvfb of 1920 x 1080 of its own:
 *   - fit reads of the plug-in's capture file (embedded service, view fit:
 *     the whole screen scaled to 640 x 360) while a 48 x 48 rectangle moves
 *     before each read (untimed), against
 *     ffmpeg -f x11grab -video_size 1920x1080 -draw_mouse 0 -vf
 *     scale=640:360:flags=area into the null muxer at an uncapped rate,
 *     frames over the run time of its loop (-benchmark's rtime), while a
 *     second client moves the rectangle every 200 us;
 *   - fit reads while the whole screen is redrawn in another colour before
 *     each read, against the same ffmpeg figure (its grab and scaling cost
 *     the same whatever changed): the case that damage cannot help;
 *   - fit reads of the static screen against crop reads of the same screen.
 * From memory: the service's area scaler, 1920 x 1080 to 640 x 360 of a
 * random picture, against libswscale's area filter (SWS_AREA) on the same
 * data, BGR0 in and out.
 *
 * Rounds alternate between the sides; each row is the median of the rounds,
 * in frames a second. Allocations with operator new per fit read (ours
 * outside libxcb) go to stderr.
 *
 *   build/bin/view_compare [--quick] [--pinned] [--cpus LIST]
 *
 * --pinned runs this process and ffmpeg on the list's first CPU, Xvfb on its
 * second. Prints ROW lines (SKIP where Xvfb or ffmpeg is missing) and
 * nothing else on stdout.
 */
#include "capture_compare.h"
#include "count_new.h"

#include "capture/sources/area_scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <atomic>
#include <new>
#include <random>
#include <thread>

namespace {

using namespace Capture_compare;
using Capture::Service::View_spec;

enum : int { SCREEN_W = 1920, SCREEN_H = 1080, OUT_W = 640, OUT_H = 360 };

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
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        for (char const *row : {fit_row, whole_row, static_row})
            std::printf("SKIP\t%s\tXvfb is not installed\n", row);
        return;
    }
    Test::Xvfb xvfb(1920, 1080);
    if (xvfb.display().empty()) fail("Xvfb did not start");
    if (options.pinned) pin(xvfb.pid(), options.cpu(1));

    Painter painter(xvfb.display(), SCREEN_W, SCREEN_H);
    View_reader fit("x11:" + xvfb.display(), View_spec{View_spec::Kind::FIT, 0, 0});
    View_reader crop("x11:" + xvfb.display(), View_spec{});
    bool const have_ffmpeg = access("/usr/bin/ffmpeg", X_OK) == 0;

    for (int i = 0; i < 50; i++) fit.read();
    unsigned long const before = allocations.load();
    for (int i = 0; i < 200; i++) {
        painter.move();
        fit.read();
    }
    std::fprintf(stderr, "view_compare: operator new per fit read: %.2f\n",
                 (double)(allocations.load() - before) / 200);

    Row changing{fit_row, "ffmpeg x11grab + scale=640:360:flags=area"};
    Row whole{whole_row, "ffmpeg x11grab + scale=640:360:flags=area"};
    Row still{static_row, "crop read of the same screen"};
    auto const nothing = [] {};
    auto const move    = [&] { painter.move(); };
    uint32_t colour    = 0;
    auto const redraw  = [&] {
        painter.fill(0, 0, SCREEN_W, SCREEN_H, colour += 0x010203);
        painter.sync();
    };

    for (unsigned r = 0; r < rounds; r++) {
        fit.read();
        crop.read();
        still.ours.push_back(rate(frames, nothing, [&] { fit.read(); }));
        still.theirs.push_back(rate(frames, nothing, [&] { crop.read(); }));
        changing.ours.push_back(rate(frames, move, [&] { fit.read(); }));
        whole.ours.push_back(rate(frames, redraw, [&] { fit.read(); }));
        if (have_ffmpeg) {
            std::atomic<bool> done{false};
            std::thread mover([&] {
                Painter p(xvfb.display(), SCREEN_W, SCREEN_H);
                while (!done) {
                    p.move();
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            double const ffmpeg = ffmpeg_x11grab_rate(xvfb.display(), "1920x1080", frames, options,
                                                      "scale=640:360:flags=area");
            done                = true;
            mover.join();
            changing.theirs.push_back(ffmpeg);
            whole.theirs.push_back(ffmpeg);
        }
    }
    for (Row const *row : {&changing, &whole}) {
        if (have_ffmpeg)
            row->print();
        else
            std::printf("SKIP\t%s\tffmpeg is not installed\n", row->name.c_str());
    }
    still.print();
}

void scaler_row(unsigned rounds, unsigned frames)
{
    std::vector<uint32_t> src((size_t)SCREEN_W * SCREEN_H);
    std::mt19937 random(1);
    for (uint32_t &p : src) p = random() & 0xffffff;
    std::vector<uint32_t> ours((size_t)OUT_W * OUT_H), theirs(ours.size());

    Capture::Service::Area_scaler scaler({SCREEN_W, SCREEN_H}, {OUT_W, OUT_H});
    SwsContext *const sws = sws_getContext(SCREEN_W, SCREEN_H, AV_PIX_FMT_BGR0, OUT_W, OUT_H,
                                           AV_PIX_FMT_BGR0, SWS_AREA, nullptr, nullptr, nullptr);
    if (!sws) fail("libswscale has no area scaler for BGR0");
    uint8_t const *const in[1] = {reinterpret_cast<uint8_t const *>(src.data())};
    int const in_stride[1]     = {SCREEN_W * 4};
    uint8_t *const out[1]      = {reinterpret_cast<uint8_t *>(theirs.data())};
    int const out_stride[1]    = {OUT_W * 4};

    Row row{"area scaler 1920x1080 to 640x360, from memory", "libswscale SWS_AREA"};
    auto const nothing = [] {};
    for (unsigned r = 0; r < rounds; r++) {
        row.ours.push_back(rate(frames, nothing, [&] {
            scaler.scale(src.data(), ours.data(), OUT_W, Capture::Rect{0, 0, OUT_W, OUT_H});
        }));
        row.theirs.push_back(rate(
            frames, nothing, [&] { sws_scale(sws, in, in_stride, 0, SCREEN_H, out, out_stride); }));
    }
    sws_freeContext(sws);
    row.print();
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);
    if (options.pinned) pin(0, options.cpu(0));

    unsigned const rounds = options.quick ? 3 : 15;
    unsigned const frames = options.quick ? 50 : 200;
    scaler_row(rounds, frames);
    x11_rows(rounds, frames, options);
    return 0;
}
