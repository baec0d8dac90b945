// SPDX-License-Identifier: Apache-2.0
/*
 * Pieces the capture benchmarks of bench/compare share: their options,
 * X servers (support/x_server.h), the plug-in's capture file read through an
 * embedded service, an X client that draws a moving rectangle, timing of
 * reads and the ROW lines (BENCH_ROWS contract: medians of rounds, in
 * frames a second).
 *
 * A failure ends the program with one line naming it on stderr.
 */
#pragma once

#include "compare_options.h"
#include "compare_process.h"
#include "floors.h"

#include "support/x_server.h"

#include "capture/embedded.h"
#include "host/host_env.h"
#include "plugin/data_file_system.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Capture_compare {

constexpr unsigned long FRAME = 640 * 480 * 4;

using Clock = std::chrono::steady_clock;

[[noreturn]] inline void fail(char const *why)
{
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why);
    std::exit(1);
}

inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline void pin(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof(set), &set);
}

/* frames a second of `frames` calls of `timed`, each after an untimed `before` */
template <typename Before, typename Timed>
double rate(unsigned frames, Before const &before, Timed const &timed)
{
    double busy = 0;
    for (unsigned i = 0; i < frames; i++) {
        before();
        Clock::time_point const start = Clock::now();
        timed();
        busy += std::chrono::duration<double>(Clock::now() - start).count();
    }
    return frames / busy;
}

/*
 * ffmpeg's own figure for `frames` frames of x11grab of `video_size` from
 * the top-left corner of `display`, through `filter` (a -vf graph, or
 * none), into the null muxer at an uncapped rate: frames over the run time
 * of its loop (-benchmark's rtime, start-up left out); 0 when it fails.
 * Pinned, it runs on the options' CPU number `cpu`.
 */
inline double ffmpeg_x11grab_rate(std::string const &display, char const *video_size,
                                  unsigned frames, Options const &options,
                                  char const *filter = nullptr, unsigned cpu = 0,
                                  std::string const &window_id = "")
{
    int err[2];
    if (pipe(err) != 0) return 0;
    pid_t const pid = fork();
    if (pid == 0) {
        if (options.pinned) pin(0, options.cpu(cpu));
        int const null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::string const count = std::to_string(frames);
        std::vector<char const *> argv{"ffmpeg",     "-hide_banner", "-nostats",    "-benchmark",
                                       "-f",         "x11grab",      "-draw_mouse", "0",
                                       "-framerate", "100000"};
        /* one window: ffmpeg takes its size */
        if (!window_id.empty())
            argv.insert(argv.end(), {"-window_id", window_id.c_str()});
        else
            argv.insert(argv.end(), {"-video_size", video_size});
        argv.insert(argv.end(), {"-i", display.c_str()});
        if (filter) argv.insert(argv.end(), {"-vf", filter});
        argv.insert(argv.end(), {"-frames:v", count.c_str(), "-f", "null", "-", nullptr});
        execv("/usr/bin/ffmpeg", const_cast<char *const *>(argv.data()));
        _exit(127);
    }
    close(err[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof(buf))) > 0;) text.append(buf, (size_t)n);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);

    size_t const at = text.find("rtime=");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return 0;
    double const run = std::atof(text.c_str() + at + 6);
    return run > 0 ? frames / run : 0;
}

/*
 * One row: ours against a reference, a value of each a round. With a floor
 * (a value of it in each round too), a REF line gives the reference's
 * strength, its share of the floor (median and range of the rounds), and a
 * weak reference gives way to the floor in the ROW line. The ROW line ends
 * with the median and range of the rounds' ratios, > 1 where ours is better.
 */
struct Row
{
    std::string name, reference;
    std::vector<double> ours{}, theirs{};
    std::string floor_name{};
    std::vector<double> floor{};
    char const *unit = "frames/s"; /* or "ms" or "us", where less is better */

    /* the median and range of `a[i] / b[i]` (of b / a for a unit where less is better) */
    std::string ratios(std::vector<double> const &a, std::vector<double> const &b) const
    {
        bool const lower = std::strcmp(unit, "us") == 0 || std::strcmp(unit, "ms") == 0;
        std::vector<double> r;
        for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
            if (a[i] > 0 && b[i] > 0) r.push_back(lower ? b[i] / a[i] : a[i] / b[i]);
        if (r.empty()) return "0\t0\t0";
        char text[64];
        std::snprintf(text, sizeof(text), "%.3f\t%.3f\t%.3f", median(r),
                      *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
        return text;
    }

    void print() const
    {
        std::string reference_shown       = reference;
        std::vector<double> const *values = &theirs;
        if (!floor.empty()) {
            std::string const strength = ratios(theirs, floor);
            std::printf("REF\t%s\t%.1f\t%s\t%.1f\t%s\t%s\n", reference.c_str(), median(theirs),
                        floor_name.c_str(), median(floor), unit, strength.c_str());
            if (std::atof(strength.c_str()) < WEAK) {
                reference_shown = floor_name + " (in place of the weak " + reference + ")";
                values          = &floor;
            }
        }
        std::printf("ROW\t%s\t%.1f\t%s\t%.1f\t%s\t%s\n", name.c_str(), median(ours),
                    reference_shown.c_str(), median(*values), unit, ratios(ours, *values).c_str());
        std::fflush(stdout);
    }
};

/* a client that draws on the root window of a w x h screen: a background, a moving rectangle */
struct Painter
{
    xcb_connection_t *conn;
    xcb_window_t root = 0;
    xcb_gcontext_t gc = 0;
    unsigned step     = 0;

    Painter(std::string const &display, int w, int h) : conn(xcb_connect(display.c_str(), nullptr))
    {
        root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        gc   = xcb_generate_id(conn);
        xcb_create_gc(conn, gc, root, 0, nullptr);
        fill(0, 0, w, h, 0x3a5f7d);
        for (int i = 0; i < 40; i++) fill(i * 25, i * 17, 60, 40, 0x102030u * (unsigned)i);
        sync();
    }

    ~Painter() { xcb_disconnect(conn); }

    Painter(Painter const &)            = delete;
    Painter &operator=(Painter const &) = delete;

    void fill(int x, int y, int w, int h, uint32_t pixel)
    {
        xcb_change_gc(conn, gc, XCB_GC_FOREGROUND, &pixel);
        xcb_rectangle_t const r{(int16_t)x, (int16_t)y, (uint16_t)w, (uint16_t)h};
        xcb_poly_fill_rectangle(conn, root, gc, 1, &r);
    }

    void sync() { free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

    /* the rectangle one place further, drawn when this returns */
    void move()
    {
        int const x = 100 + (int)(step % 400), y = 100 + (int)(step % 200);
        fill(x - 1, y - 1, 50, 50, 0x3a5f7d);
        fill(x, y, 48, 48, 0xff8000);
        step++;
        sync();
    }
};

/*
 * A screen that changes on its own while it lives: a 48 x 48 square moved
 * every 200 us, or (`whole`) the whole screen refilled every 500 us, by the
 * floors' mover (with --floors) or by a thread of ours with a Painter.
 * Pinned, it runs on the options' CPU 2.
 */
struct Free_mover
{
    pid_t pid = -1;
    std::atomic<bool> done{false};
    std::thread thread{};

    Free_mover(std::string const &display, int w, int h, Options const &options, bool whole = false)
    {
        if (!options.floors.empty()) {
            Test::Spawn_options o;
            o.extra_env = {"DISPLAY=" + display};
            pid = spawn({options.floors + "/mover", whole ? "full" : "rect", whole ? "500" : "200"},
                        o);
            if (pid < 0) fail("cannot start the floors' mover");
            if (options.pinned) pin(pid, options.cpu(2));
            usleep(50000); /* its background painted */
            return;
        }
        thread = std::thread([this, display, w, h, whole, &options] {
            if (options.pinned) pin(0, options.cpu(2));
            Painter p(display, w, h);
            for (uint32_t colour = 0; !done; colour += 0x010203) {
                if (whole) {
                    p.fill(0, 0, w, h, colour);
                    p.sync();
                } else {
                    p.move();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(whole ? 500 : 200));
            }
        });
    }

    ~Free_mover()
    {
        if (pid > 0) Test::stop(pid, 5);
        done = true;
        if (thread.joinable()) thread.join();
    }

    Free_mover(Free_mover const &)            = delete;
    Free_mover &operator=(Free_mover const &) = delete;
};

/*
 * The plug-in's capture file of a label over a service the caller keeps (an
 * embedded one or a tarnic-capture's connector); open() and try_read() say
 * whether they worked
 */
struct Capture_session
{
    Host::Host_env env;
    Tarnic::Heap heap{};
    Tarnic::String<64> label;
    Tarnic::String<64> name{"capture"};
    Lumetra::Data_file_system fs{env, label, name};
    Vfs::Vfs_handle *handle = nullptr;
    std::vector<char> dst   = std::vector<char>(FRAME);

    Capture_session(Capture::Service::Connector &service, char const *label_text)
        : env(service, {256ULL << 20, 1000}),
          label(label_text)
    {}

    ~Capture_session() { close(); }

    Capture_session(Capture_session const &)            = delete;
    Capture_session &operator=(Capture_session const &) = delete;

    /* the first open sets the session and its buffer up */
    bool open() { return fs.open("/capture", 0, &handle, heap) == Vfs::Open_result::OK; }

    /* the last close ends them */
    void close()
    {
        if (handle) fs.close(handle);
        handle = nullptr;
    }

    /* one whole frame */
    bool try_read()
    {
        unsigned long n = 0;
        return fs.complete_read(handle, Tarnic::Byte_range_ptr(dst.data(), dst.size()), n) ==
                   Vfs::Read_result::READ_OK &&
               n == FRAME;
    }
};

/* the capture file of the label "bench", opened and read once; a failure ends the program */
struct Capture_file : Capture_session
{
    explicit Capture_file(Capture::Service::Connector &service) : Capture_session(service, "bench")
    {
        if (!open()) fail("cannot open the capture file");
        read();
    }

    void read()
    {
        if (!try_read()) fail("a read failed");
    }
};

/* the plug-in's capture file over an embedded service with `source` */
struct Reader
{
    Capture::Service::Embedded_service service;
    Capture_file file{service};

    static Capture::Service::Service_config config(std::string const &source)
    {
        Capture::Service::Service_config c;
        c.source = source;
        return c;
    }

    explicit Reader(std::string const &source) : service(config(source)) {}

    void read() { file.read(); }
};

} /* namespace Capture_compare */
