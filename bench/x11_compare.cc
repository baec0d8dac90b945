// SPDX-License-Identifier: Apache-2.0
/*
 * The x11 source and the test card against their peers and floors, for
 * bench/compare.
 *
 * x11: reads of the plug-in's capture file (one capture_at round trip to
 * the embedded service plus one copy of the 1228800-byte frame) on an Xvfb
 * of its own, on a static screen and on one where a 48 x 48 square moves
 * on its own every 200 us (Free_mover), against
 *   - ffmpeg -f x11grab -video_size 640x480 -draw_mouse 0 at an uncapped
 *     rate into the null muxer: frames divided by the run time ffmpeg
 *     reports for its loop (-benchmark's rtime, start-up left out);
 *   - a bare loop of xcb_shm_get_image of 640 x 480 into a memfd attached
 *     to the server, plus one copy of the frame out of it;
 *   - a bare DAMAGE loop (the design of an x11 read with no service hop).
 * With --floors, the floors' xdmg runs in the same rounds: as it is for the
 * damage loop, with XDMG_FORCE (the whole frame each time) for the bare grab.
 *
 * Test card: reads through the embedded service with the pattern source,
 * against the floor: a thread that answers each request on a SEQPACKET
 * socket pair with a 48-byte reply and leaves the buffer untouched, and a
 * client that copies the frame out of a memfd mapping after each answer.
 *
 * N readers: N sessions of one embedded service read at once for a fixed
 * time, against N bare damage loops on threads, N ffmpeg processes and,
 * with --floors, N xdmg processes. Where N ffmpeg processes keep Xvfb busy
 * they measure its whole-frame copies, and the row says so with no ratio. The
 * ffmpeg processes are counted over a common window that opens once every
 * one of them grabs (their -progress reports), so that start-up and
 * staggered starts do not add rates of processes that never ran together.
 * How busy Xvfb was beside our readers and beside ffmpeg goes to stderr.
 *
 * Rounds alternate between the sides; each row is the median of the
 * rounds, in frames a second. Allocations with operator new per read (ours
 * outside libxcb, which allocates with malloc) go to stderr.
 *
 *   build/bin/x11_compare [--quick] [--pinned] [--cpus LIST] [--floors DIR]
 *
 * --pinned runs this process (client and embedded service), ffmpeg and xdmg on
 * the list's first CPU, Xvfb on its second, the mover on its third; each
 * round then reads the static screen once more with this process, Xvfb and
 * ffmpeg free on all of the list's CPUs (the unpinned rows). In the N-reader rows Xvfb keeps
 * its CPU to itself: the readers with their sessions and the bare loops share the list's first N
 * other CPUs, and ffmpeg i runs on the i-th of them. Prints ROW lines (SKIP where Xvfb or ffmpeg is
 * missing) and nothing else on stdout.
 */
#include "compare_support.h"
#include "count_new.h"

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Capture_compare;

/* the bare loop: xcb_shm_get_image into a memfd attached to the server, one copy out */
struct Shm_grabber
{
    xcb_connection_t *conn;
    xcb_window_t root     = 0;
    xcb_shm_seg_t seg     = 0;
    void *map             = nullptr;
    std::vector<char> dst = std::vector<char>(FRAME);

    explicit Shm_grabber(std::string const &display) : conn(xcb_connect(display.c_str(), nullptr))
    {
        root         = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        int const fd = memfd_create("x11_compare", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, FRAME) != 0) std::exit(1);
        map = mmap(nullptr, FRAME, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        seg = xcb_generate_id(conn);
        xcb_shm_attach_fd(conn, seg, fd, 0);
        grab();
    }

    ~Shm_grabber()
    {
        munmap(map, FRAME);
        xcb_disconnect(conn);
    }

    void grab()
    {
        free(xcb_shm_get_image_reply(
            conn,
            xcb_shm_get_image(conn, root, 0, 0, 640, 480, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
            nullptr));
        std::memcpy(dst.data(), map, FRAME);
    }
};

/*
 * The bare loop that uses DAMAGE as the x11 source does: the damage events
 * at hand mark rows, the server's record is emptied (subtract), the marked
 * rows of the 640 x 480 region are fetched with one xcb_shm_get_image, whose
 * reply is the one round trip (a bare one when nothing is marked), and the
 * frame is copied out. Late damage waits for the next frame.
 */
struct Damage_grabber
{
    xcb_connection_t *conn;
    xcb_window_t root          = 0;
    xcb_shm_seg_t seg          = 0;
    uint8_t damage_event       = 0;
    xcb_damage_damage_t damage = 0;
    void *map                  = nullptr;
    int first = 0, end = 480; /* the marked rows */
    std::vector<char> dst = std::vector<char>(FRAME);

    explicit Damage_grabber(std::string const &display)
        : conn(xcb_connect(display.c_str(), nullptr))
    {
        root         = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        int const fd = memfd_create("x11_compare-damage", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, FRAME) != 0) std::exit(1);
        map = mmap(nullptr, FRAME, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        seg = xcb_generate_id(conn);
        xcb_shm_attach_fd(conn, seg, fd, 0);
        xcb_query_extension_reply_t const *ext = xcb_get_extension_data(conn, &xcb_damage_id);
        free(xcb_damage_query_version_reply(conn, xcb_damage_query_version(conn, 1, 1), nullptr));
        if (!ext || !ext->present) fail("the X server lacks DAMAGE");
        damage_event = (uint8_t)(ext->first_event + XCB_DAMAGE_NOTIFY);
        damage       = xcb_generate_id(conn);
        xcb_damage_create(conn, damage, root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
        grab();
    }

    ~Damage_grabber()
    {
        munmap(map, FRAME);
        xcb_disconnect(conn);
    }

    void grab()
    {
        bool damaged = false;
        while (xcb_generic_event_t *const event = xcb_poll_for_event(conn)) {
            if ((event->response_type & 0x7f) == damage_event) {
                auto const *n = reinterpret_cast<xcb_damage_notify_event_t const *>(event);
                int const a   = std::max<int>(n->area.y, 0),
                          b   = std::min(n->area.y + n->area.height, 480);
                if (n->area.x < 640 && a < b) {
                    first = std::min(first, a);
                    end   = std::max(end, b);
                }
                damaged = true;
            }
            free(event);
        }
        if (damaged) xcb_damage_subtract(conn, damage, XCB_NONE, XCB_NONE);
        if (first < end) {
            free(xcb_shm_get_image_reply(
                conn,
                xcb_shm_get_image(conn, root, 0, (int16_t)first, 640, (uint16_t)(end - first), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, seg, (uint32_t)first * 640 * 4),
                nullptr));
        } else {
            free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        }
        first = 480;
        end   = 0;
        std::memcpy(dst.data(), map, FRAME);
    }
};

/* the floor of a test-card read: a service that answers and leaves the buffer alone */
struct Floor
{
    int fds[2] = {-1, -1};
    void *map  = nullptr;
    std::thread server{};
    std::vector<char> dst = std::vector<char>(FRAME);

    Floor()
    {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) std::exit(1);
        int const fd = memfd_create("x11_compare-floor", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, FRAME) != 0) std::exit(1);
        map = mmap(nullptr, FRAME, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        server = std::thread([this] {
            char request[64], reply[16 + 48] = {};
            while (recv(fds[1], request, sizeof(request), 0) > 0)
                if (send(fds[1], reply, sizeof(reply), 0) < 0) break;
        });
    }

    ~Floor()
    {
        shutdown(fds[0], SHUT_RDWR);
        server.join();
        close(fds[0]);
        close(fds[1]);
        munmap(map, FRAME);
    }

    void read()
    {
        char request[16 + 16] = {}, reply[16 + 48];
        if (send(fds[0], request, sizeof(request), 0) < 0) std::exit(1);
        if (recv(fds[0], reply, sizeof(reply), 0) <= 0) std::exit(1);
        std::memcpy(dst.data(), map, FRAME);
    }
};

void test_card_rows(unsigned rounds, unsigned frames)
{
    Reader reader("pattern");
    Floor floor;
    Row row{"test-card read (embedded service)", "floor: buffer left untouched"};
    auto const nothing = [] {};
    for (unsigned r = 0; r < rounds; r++) {
        row.ours.push_back(rate(frames, nothing, [&] { reader.read(); }));
        row.theirs.push_back(rate(frames, nothing, [&] { floor.read(); }));
    }
    row.print();
}

/*
 * Frames a second in all of `n` ffmpeg x11grab processes grabbing at once,
 * ffmpeg i on the options' CPU i. Each reports its frame count every 20 ms
 * (-progress); the window of `seconds` opens once every one has grabbed, and
 * each one's rate is taken between its first and last report inside it, so
 * that neither start-up nor staggered starts count. `xvfb_busy`: the share
 * of one CPU that `xvfb` used in the window.
 */
double ffmpeg_x11grab_total(std::string const &display, unsigned n, double seconds,
                            Options const &options, pid_t xvfb, double &xvfb_busy)
{
    struct Run
    {
        pid_t pid = -1;
        int fd    = -1;
        std::string text{};
        long frames = 0, first = -1, last = -1;
        Clock::time_point first_at{}, last_at{};
    };
    std::vector<Run> runs(n);
    for (unsigned i = 0; i < n; i++) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) fail("cannot make a pipe");
        runs[i].fd  = out[0];
        runs[i].pid = fork();
        if (runs[i].pid == 0) {
            if (options.pinned) pin(0, options.cpu(i));
            int const null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            char const *const argv[] = {"ffmpeg",
                                        "-hide_banner",
                                        "-nostats",
                                        "-f",
                                        "x11grab",
                                        "-draw_mouse",
                                        "0",
                                        "-framerate",
                                        "100000",
                                        "-video_size",
                                        "640x480",
                                        "-i",
                                        display.c_str(),
                                        "-frames:v",
                                        "2000000000",
                                        "-progress",
                                        "pipe:1",
                                        "-stats_period",
                                        "0.02",
                                        "-f",
                                        "null",
                                        "-",
                                        nullptr};
            execv("/usr/bin/ffmpeg", const_cast<char *const *>(argv));
            _exit(127);
        }
        close(out[1]);
    }

    Clock::time_point const give_up = Clock::now() + std::chrono::seconds(20);
    std::optional<Clock::time_point> start, end;
    double xvfb_start = 0;
    for (bool ended = false; !ended && Clock::now() < give_up && !(end && Clock::now() >= *end);) {
        std::vector<pollfd> fds;
        for (Run const &r : runs) fds.push_back({r.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
        Clock::time_point const now = Clock::now();
        for (unsigned i = 0; i < n; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            Run &r = runs[i];
            char buf[4096];
            ssize_t const got = read(r.fd, buf, sizeof(buf));
            if (got <= 0) {
                ended = true; /* a process that stops early ends the window */
                continue;
            }
            r.text.append(buf, (size_t)got);
            for (size_t nl; (nl = r.text.find('\n')) != std::string::npos; r.text.erase(0, nl + 1))
                if (r.text.compare(0, 6, "frame=") == 0) r.frames = std::atol(r.text.c_str() + 6);
            if (!start || now > *end) continue;
            if (r.first < 0) {
                r.first    = r.frames;
                r.first_at = now;
            }
            r.last    = r.frames;
            r.last_at = now;
        }
        if (!start &&
            std::all_of(runs.begin(), runs.end(), [](Run const &r) { return r.frames > 0; })) {
            start = Clock::now();
            end   = *start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
            xvfb_start = cpu_seconds(xvfb);
        }
    }
    xvfb_busy = start ? (cpu_seconds(xvfb) - xvfb_start) / seconds_since(*start) : 0;

    double total = 0;
    for (Run &r : runs) {
        kill(r.pid, SIGKILL);
        waitpid(r.pid, nullptr, 0);
        close(r.fd);
        double const span = std::chrono::duration<double>(r.last_at - r.first_at).count();
        if (r.first >= 0 && span > 0) total += (double)(r.last - r.first) / span;
    }
    return total;
}

/*
 * N readers of one display at once on a static screen, each with a session
 * of its own on one embedded service, against N ffmpeg processes and N bare
 * damage loops, each with a connection of its own: frames a second in all.
 */
/* the options' CPUs without Xvfb's (the list's second), for the sides of the scale rows */
Options without_xvfb(Options const &options)
{
    Options o = options;
    o.cpus.clear();
    unsigned const n = options.cpus.empty() ? (unsigned)sysconf(_SC_NPROCESSORS_ONLN)
                                            : (unsigned)options.cpus.size();
    for (unsigned i = 0; i < n; i++)
        if (i != 1) o.cpus.push_back(options.cpu(i));
    if (o.cpus.empty()) o.cpus.push_back(options.cpu(0));
    return o;
}

void scale_rows(std::string const &display, pid_t xvfb, Options const &all)
{
    Options const options = without_xvfb(all);
    Capture::Service::Embedded_service service(Reader::config("x11:" + display));
    double const seconds  = options.quick ? 0.1 : 0.5;
    unsigned const rounds = options.quick ? 1 : 3;
    std::vector<unsigned> const counts =
        options.quick ? std::vector<unsigned>{1, 4} : std::vector<unsigned>{1, 2, 4, 8, 16};

    for (unsigned n : counts) {
        if (options.pinned) pin_all(getpid(), options, n);
        std::vector<std::unique_ptr<Capture_file>> readers;
        std::vector<std::unique_ptr<Damage_grabber>> loops;
        for (unsigned i = 0; i < n; i++) {
            readers.push_back(std::make_unique<Capture_file>(service));
            loops.push_back(std::make_unique<Damage_grabber>(display));
        }
        Row ffmpeg{std::to_string(n) + " x11 readers of one display, frames/s in all",
                   std::to_string(n) + " ffmpeg x11grab processes"};
        Row bare{ffmpeg.name, std::to_string(n) + " bare DAMAGE loops"};
        bare.floor_name = std::to_string(n) + " xdmg processes";
        std::vector<int> cpus;
        for (unsigned i = 0; i < n; i++) cpus.push_back(options.pinned ? options.cpu(i) : -1);
        std::vector<double> ours_busy, ffmpeg_busy;
        for (unsigned r = 0; r < rounds; r++) {
            double const before           = cpu_seconds(xvfb);
            Clock::time_point const began = Clock::now();
            double const ours =
                total_rate(n, seconds, [&](unsigned i) { return [&, i] { readers[i]->read(); }; });
            ours_busy.push_back((cpu_seconds(xvfb) - before) / seconds_since(began));
            ffmpeg.ours.push_back(ours);
            bare.ours.push_back(ours);
            bare.theirs.push_back(
                total_rate(n, seconds, [&](unsigned i) { return [&, i] { loops[i]->grab(); }; }));
            ffmpeg_busy.push_back(0);
            ffmpeg.theirs.push_back(
                ffmpeg_x11grab_total(display, n, seconds, options, xvfb, ffmpeg_busy.back()));
            if (options.floors.empty()) continue;
            double total = 0;
            for (std::string const &text :
                 floor_outputs(options,
                               std::vector<std::vector<std::string>>(
                                   n, {"xdmg", std::to_string(std::max(200u, 6000 / n))}),
                               {"DISPLAY=" + display}, cpus))
                total += figure_before(text, " frames/s");
            bare.floor.push_back(total);
        }
        /* ffmpeg fetches the whole frame each time: where that keeps Xvfb busy, it measures Xvfb */
        if (median(ffmpeg_busy) < 0.9)
            ffmpeg.print();
        else
            std::printf("SKIP\t%s\t%s: %.0f frames/s in all, Xvfb %.0f %% busy: they measure the "
                        "X server's whole-frame copies, no ratio\n",
                        ffmpeg.name.c_str(), ffmpeg.reference.c_str(), median(ffmpeg.theirs),
                        100 * median(ffmpeg_busy));
        bare.print();
        if (!bare.floor.empty()) {
            Row const xdmg{bare.name, bare.floor_name, bare.ours, bare.floor};
            xdmg.print();
        }
        std::fprintf(
            stderr,
            "x11_compare: %u readers, Xvfb busy %.0f %% beside ours, %.0f %% beside ffmpeg\n", n,
            100 * median(ours_busy), 100 * median(ffmpeg_busy));
    }
    if (options.pinned) pin_all(getpid(), options, 1);
}

void x11_rows(unsigned rounds, unsigned frames, Options const &options)
{
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        for (char const *row : {"x11 read, static screen", "x11 read, moving rectangle"})
            std::printf("SKIP\t%s\tXvfb is not installed\n", row);
        return;
    }
    Test::Xvfb xvfb(1024, 768);
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "x11_compare: Xvfb did not start\n");
        std::exit(1);
    }
    if (options.pinned) pin(xvfb.pid(), options.cpu(1));

    Painter painter(xvfb.display(), 1024, 768);
    Reader reader("x11:" + xvfb.display());
    Shm_grabber bare(xvfb.display());
    Damage_grabber damage_loop(xvfb.display());
    bool const have_ffmpeg = access("/usr/bin/ffmpeg", X_OK) == 0;

    /* our allocations per read in steady state (libxcb's use malloc and are not counted) */
    for (int i = 0; i < 50; i++) reader.read();
    unsigned long const before = allocations.load();
    for (int i = 0; i < 200; i++) {
        painter.move();
        reader.read();
    }
    std::fprintf(stderr, "x11_compare: operator new per x11 read: %.2f\n",
                 (double)(allocations.load() - before) / 200);

    Row static_ffmpeg{"x11 read, static screen", "ffmpeg x11grab"};
    Row moving_ffmpeg{"x11 read, moving square", "ffmpeg x11grab, moving square"};
    Row static_bare{"x11 read, static screen (bare grab)", "xcb_shm_get_image + copy"};
    Row moving_bare{"x11 read, moving square (bare grab)",
                    "xcb_shm_get_image + copy, moving square"};
    Row static_damage{"x11 read, static screen (damage loop)", "bare DAMAGE loop"};
    Row moving_damage{"x11 read, moving square (damage loop)", "bare DAMAGE loop, moving square"};
    /* the bare grab fetches the whole frame each time: xdmg with XDMG_FORCE */
    for (Row *row : {&static_bare, &moving_bare})
        row->floor_name = "xdmg, the whole frame fetched each time";
    static_damage.floor_name = moving_damage.floor_name = "xdmg";

    auto const nothing           = [] {};
    auto const read              = [&] { reader.read(); };
    auto const grab              = [&] { bare.grab(); };
    auto const damage_grab       = [&] { damage_loop.grab(); };
    unsigned const ffmpeg_frames = frames * 4;
    bool const floors            = !options.floors.empty();
    int const floor_cpu          = options.pinned ? options.cpu(0) : -1;
    auto const xdmg              = [&](bool force) {
        std::vector<std::string> env{"DISPLAY=" + xvfb.display()};
        if (force) env.push_back("XDMG_FORCE=1");
        return figure_before(
                         floor_output(options, {"xdmg", std::to_string(frames * 2)}, env, floor_cpu),
                         " frames/s");
    };

    /* one round of a screen: ours and every reference in turn */
    auto const round = [&](Row &ffmpeg, Row &shm, Row &damage) {
        reader.read(); /* settle what the last round left */
        double const ours = rate(frames, nothing, read);
        for (Row *row : {&ffmpeg, &shm, &damage}) row->ours.push_back(ours);
        shm.theirs.push_back(rate(frames, nothing, grab));
        damage_grab(); /* settle what the last round left */
        damage.theirs.push_back(rate(frames, nothing, damage_grab));
        if (have_ffmpeg)
            ffmpeg.theirs.push_back(
                ffmpeg_x11grab_rate(xvfb.display(), "640x480", ffmpeg_frames, options));
        if (floors) {
            shm.floor.push_back(xdmg(true));
            damage.floor.push_back(xdmg(false));
        }
    };
    /*
     * Pinned, each round also reads as a user runs it: this process, Xvfb
     * and ffmpeg free to use all of the list's CPUs, against ffmpeg so and
     * against the same round pinned.
     */
    Row loose_ffmpeg{"x11 read, static screen, unpinned", "ffmpeg x11grab, unpinned"};
    Row loose_pinned{loose_ffmpeg.name, "the same read pinned"};
    Options loose             = options;
    loose.pinned              = false;
    unsigned const all_cpus   = options.cpus.empty() ? (unsigned)sysconf(_SC_NPROCESSORS_ONLN)
                                                     : (unsigned)options.cpus.size();
    auto const unpinned_round = [&] {
        pin_all(getpid(), options, all_cpus);
        pin_all(xvfb.pid(), options, all_cpus);
        reader.read();
        loose_ffmpeg.ours.push_back(rate(frames, nothing, read));
        loose_pinned.ours.push_back(loose_ffmpeg.ours.back());
        loose_pinned.theirs.push_back(static_ffmpeg.ours.back());
        if (have_ffmpeg)
            loose_ffmpeg.theirs.push_back(
                ffmpeg_x11grab_rate(xvfb.display(), "640x480", ffmpeg_frames, loose));
        Options xvfb_cpu = options;
        xvfb_cpu.cpus    = {options.cpu(1)};
        pin_all(getpid(), options, 1);
        pin_all(xvfb.pid(), xvfb_cpu, 1);
    };

    for (unsigned r = 0; r < rounds; r++) {
        round(static_ffmpeg, static_bare, static_damage);
        if (options.pinned) unpinned_round();
        Free_mover const mover(xvfb.display(), 1024, 768, options);
        round(moving_ffmpeg, moving_bare, moving_damage);
    }
    if (options.pinned) {
        if (have_ffmpeg) loose_ffmpeg.print();
        loose_pinned.print();
    }

    if (have_ffmpeg) {
        static_ffmpeg.print();
        moving_ffmpeg.print();
    } else {
        std::printf("SKIP\t%s\tffmpeg is not installed\n", static_ffmpeg.name.c_str());
        std::printf("SKIP\t%s\tffmpeg is not installed\n", moving_ffmpeg.name.c_str());
    }
    static_bare.print();
    moving_bare.print();
    static_damage.print();
    moving_damage.print();

    if (have_ffmpeg) scale_rows(xvfb.display(), xvfb.pid(), options);
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);
    if (options.pinned) pin(0, options.cpu(0));

    /* short rounds, many of them: the sides share the machine's load alike */
    unsigned const rounds = options.quick ? 3 : 31;
    unsigned const frames = options.quick ? 200 : 500;
    test_card_rows(rounds, frames);
    x11_rows(rounds, frames, options);
    return 0;
}
