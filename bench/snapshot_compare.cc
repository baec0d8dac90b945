// SPDX-License-Identifier: Apache-2.0
/*
 * `tarnic-vfs snapshot` against ffmpeg writing one PNG from x11grab, for
 * bench/compare.
 *
 * Both sides are whole processes, timed from start to exit: ours with the
 * test card and with an Xvfb of its own showing a busy screen (thousands of
 * rectangles and scattered dots in hundreds of colours, so that the PNG
 * has real work), ffmpeg with
 *   ffmpeg -f x11grab -video_size 640x480 -i DISPLAY -frames:v 1 OUT.png
 * on that same screen, and against the floor of the same work:
 * snapshot_floor, a minimal program that grabs with XCB, writes with
 * libpng's fast flag and exits; with --floors, the floors' snapfloor, the
 * same written apart from the project, in the same rounds. Rounds
 * alternate between the sides; each row is the median of the rounds, in
 * milliseconds.
 *
 *   build/bin/snapshot_compare [--quick] [--pinned] [--cpus LIST] [--floors DIR]
 *
 * --pinned runs the commands on the list's first CPU and Xvfb on its
 * second. Prints ROW lines (SKIP where Xvfb or ffmpeg is missing) and
 * nothing else on stdout.
 */
#include "compare_support.h"

#include <xcb/xcb.h>

#include <random>

using namespace Capture_compare;

namespace {

char const test_card_row[] = "snapshot of the test card (whole tarnic-vfs run)";
char const busy_row[]      = "snapshot of a busy X screen (whole tarnic-vfs run)";
char const reference[]     = "ffmpeg x11grab writing one PNG of the busy screen";
char const floor_name[]    = "minimal program: XCB grab, libpng fast write, exit";

/* a screen of many small things in many colours, drawn once */
bool paint_busy_screen(std::string const &display)
{
    xcb_connection_t *const conn = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn)) return false;
    xcb_window_t const root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    xcb_gcontext_t const gc = xcb_generate_id(conn);
    xcb_create_gc(conn, gc, root, 0, nullptr);

    std::mt19937 random(13);
    auto const colour = [&](uint32_t pixel) { xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &pixel); };
    for (int i = 0; i < 400; i++) {
        colour(random() & 0xffffff);
        xcb_rectangle_t rects[12];
        for (xcb_rectangle_t &r : rects)
            r = {(int16_t)(random() % 1024), (int16_t)(random() % 768),
                 (uint16_t)(4 + random() % 120), (uint16_t)(2 + random() % 24)};
        xcb_poly_fill_rectangle(conn, root, gc, 12, rects);
        xcb_point_t dots[60];
        for (xcb_point_t &d : dots) d = {(int16_t)(random() % 1024), (int16_t)(random() % 768)};
        xcb_poly_point(conn, XCB_COORD_MODE_ORIGIN, root, gc, 60, dots);
    }
    free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
    bool const ok = !xcb_connection_has_error(conn);
    xcb_disconnect(conn); /* the root window keeps what was drawn */
    return ok;
}

/* milliseconds from start to exit of a command that must succeed, `env` added; 0 when it failed */
double run_ms(std::vector<std::string> const &argv, std::vector<std::string> const &env = {})
{
    Clock::time_point const start = Clock::now();
    Test::Spawn_options o;
    o.extra_env     = env;
    pid_t const pid = spawn(argv, o);
    if (pid < 0 || Test::wait_for(pid, 60) != 0) return 0;
    return seconds_since(start) * 1000;
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);

    for (char const *tool : {"/usr/bin/Xvfb", "/usr/bin/ffmpeg"})
        if (access(tool, X_OK) != 0) {
            std::string const why = std::string(tool) + " is not installed";
            skip(test_card_row, why);
            skip(busy_row, why);
            return 0;
        }

    Test::Xvfb xvfb(1024, 768);
    if (xvfb.display().empty() || !paint_busy_screen(xvfb.display())) {
        std::fprintf(stderr, "snapshot_compare: Xvfb did not start\n");
        return 1;
    }
    if (options.pinned) {
        pin(xvfb.pid(), options.cpu(1));
        pin(0, options.cpu(0)); /* the commands inherit it */
    }

    char dir_template[] = "/tmp/snapshot_compare.XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string const dir = dir_template, ours = dir + "/ours.png", theirs = dir + "/ffmpeg.png";
    std::string const vfs = bin_dir() + "/tarnic-vfs";

    std::vector<std::string> const test_card{vfs, "--source", "pattern", "snapshot", ours};
    std::vector<std::string> const busy{vfs, "--source", "x11:" + xvfb.display(), "snapshot", ours};
    std::vector<std::string> const ffmpeg{
        "/usr/bin/ffmpeg", "-nostdin", "-loglevel",   "error",   "-f", "x11grab",
        "-draw_mouse",     "0",        "-video_size", "640x480", "-i", xvfb.display(),
        "-frames:v",       "1",        "-y",          theirs};
    std::vector<std::string> const floor{bin_dir() + "/snapshot_floor", xvfb.display(), theirs};

    std::vector<std::string> const snapfloor{options.floors + "/snapfloor", theirs};
    std::vector<std::string> const display_env{"DISPLAY=" + xvfb.display()};
    bool const floors = !options.floors.empty();

    std::vector<double> card_ms, busy_ms, ffmpeg_ms, floor_ms, snapfloor_ms;
    unsigned const rounds = options.quick ? 3 : 15;
    run_ms(busy); /* warm the page cache for both */
    run_ms(ffmpeg);
    for (unsigned r = 0; r < rounds; r++) {
        card_ms.push_back(run_ms(test_card));
        busy_ms.push_back(run_ms(busy));
        ffmpeg_ms.push_back(run_ms(ffmpeg));
        floor_ms.push_back(run_ms(floor));
        if (floors) snapfloor_ms.push_back(run_ms(snapfloor, display_env));
    }
    unlink(ours.c_str());
    unlink(theirs.c_str());
    rmdir(dir.c_str());

    for (std::vector<double> const *v : {&card_ms, &busy_ms, &ffmpeg_ms, &floor_ms, &snapfloor_ms})
        if (std::find(v->begin(), v->end(), 0.0) != v->end()) {
            std::fprintf(stderr, "snapshot_compare: a snapshot failed\n");
            return 1;
        }
    row(test_card_row, median(card_ms), reference, median(ffmpeg_ms), "ms");
    row(busy_row, median(busy_ms), reference, median(ffmpeg_ms), "ms");
    Row against_floor{busy_row, floor_name, busy_ms, floor_ms, "snapfloor", snapfloor_ms, "ms"};
    against_floor.print();
    return 0;
}
