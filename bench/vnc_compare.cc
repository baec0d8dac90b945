/*
 * The vnc source against a bare libvncclient loop, for bench/compare.
 *
 * Ours: reads of the plug-in's capture file (one capture_at round trip to
 * the embedded service, whose vnc source asks Xvnc for what changed and
 * applies the answer, plus one copy of the 1228800-byte frame). The
 * reference: one libvncclient client on the same server that, per frame,
 * asks the same way (an incremental request for 640 x 480 and a
 * non-incremental one for a pixel, so that a static screen answers too),
 * applies messages until the update with that pixel has ended and copies
 * the frame out.
 * Both use raw encoding in the buffer's pixel layout.
 *
 * Two screens: a static one, and one where a 48 x 48 rectangle moves
 * before each read (drawn, untimed, before the read starts). Xvnc is
 * started here on a free loopback port with -localhost and no security,
 * and with -FrameRate 1000: at its default of 60 updates a second both
 * sides would measure that limit on the moving screen.
 * Rounds alternate between the sides; each row is the median of the
 * rounds, in frames a second.
 *
 *   build/bin/vnc_compare [--quick] [--pinned]
 *
 * --pinned runs this process on CPU 0 and Xvnc on CPU 1. Prints ROW lines
 * (SKIP where Xvnc is missing) and nothing else on stdout.
 */
#include "capture/embedded.h"
#include "host/host_env.h"
#include "plugin/data_file_system.h"

#include <rfb/rfbclient.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned long FRAME = 640 * 480 * 4;

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void pin(pid_t pid, int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(pid, sizeof(set), &set);
}

[[noreturn]] void fail(char const *why)
{
    std::fprintf(stderr, "vnc_compare: %s\n", why);
    std::exit(1);
}

unsigned free_port()
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len        = sizeof(addr);
    bool const ok        = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    close(fd);
    return ok ? ntohs(addr.sin_port) : 0;
}

/* an Xvnc of its own: a display number it picks, a free loopback port, no security */
struct Xvnc
{
    pid_t pid     = -1;
    unsigned port = free_port();
    std::string display{};

    Xvnc()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            int const null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::string const fd = std::to_string(fds[1]), rfbport = std::to_string(port);
            execl("/usr/bin/Xvnc", "Xvnc", "-displayfd", fd.c_str(), "-rfbport", rfbport.c_str(),
                  "-localhost", "-SecurityTypes", "None", "-geometry", "800x600", "-depth", "24",
                  "-nolisten", "tcp", "-noreset", "-FrameRate", "1000", (char *)nullptr);
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }

    ~Xvnc()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

/* a client that draws on the root window: a background, a moving rectangle */
struct Painter
{
    xcb_connection_t *conn;
    xcb_window_t root = 0;
    xcb_gcontext_t gc = 0;
    unsigned step     = 0;

    explicit Painter(std::string const &display) : conn(xcb_connect(display.c_str(), nullptr))
    {
        root = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
        gc   = xcb_generate_id(conn);
        xcb_create_gc(conn, gc, root, 0, nullptr);
        fill(0, 0, 800, 600, 0x3a5f7d);
        for (int i = 0; i < 40; i++) fill(i * 19, i * 13, 60, 40, 0x102030u * (unsigned)i);
        sync();
    }

    ~Painter() { xcb_disconnect(conn); }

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

/* the plug-in's capture file over an embedded service with the vnc source */
struct Reader
{
    Capture::Service::Embedded_service service;
    Host::Host_env env{service, {256ULL << 20, 1000}};
    Tarnic::Heap heap{};
    Tarnic::String<64> label{"bench"};
    Tarnic::String<64> name{"capture"};
    Lumetra::Data_file_system fs{env, label, name};
    Vfs::Vfs_handle *handle = nullptr;
    std::vector<char> dst   = std::vector<char>(FRAME);

    static Capture::Service::Service_config config(std::string const &source)
    {
        Capture::Service::Service_config c;
        c.source = source;
        return c;
    }

    explicit Reader(std::string const &source) : service(config(source))
    {
        if (fs.open("/capture", 0, &handle, heap) != Vfs::Open_result::OK)
            fail("cannot open the capture file");
        read();
    }

    ~Reader() { fs.close(handle); }

    void read()
    {
        unsigned long n = 0;
        if (fs.complete_read(handle, Tarnic::Byte_range_ptr(dst.data(), dst.size()), n) !=
                Vfs::Read_result::READ_OK ||
            n != FRAME)
            fail("a read failed");
    }
};

void quiet(char const *, ...) {}

/* the reference: libvncclient alone, asking and applying per frame */
struct Bare_client
{
    rfbClient *client = rfbGetClient(8, 3, 4);
    bool probe_came = false, answered = false;
    std::vector<char> dst = std::vector<char>(FRAME);

    static Bare_client &of(rfbClient *c)
    {
        return *static_cast<Bare_client *>(rfbClientGetClientData(c, nullptr));
    }

    static void on_rect(rfbClient *c, int x, int y, int, int)
    {
        if (x == 0 && y == 0) of(c).probe_came = true;
    }

    static void on_end(rfbClient *c)
    {
        if (of(c).probe_came) of(c).answered = true;
    }

    explicit Bare_client(unsigned port)
    {
        rfbClientLog = rfbClientErr = quiet;
        rfbClientSetClientData(client, nullptr, this);
        client->format.redShift           = 16;
        client->format.greenShift         = 8;
        client->format.blueShift          = 0;
        client->appData.encodingsString   = "copyrect raw";
        client->appData.useRemoteCursor   = TRUE;
        client->GotFrameBufferUpdate      = on_rect;
        client->FinishedFrameBufferUpdate = on_end;
        client->serverHost                = strdup("127.0.0.1");
        client->serverPort                = (int)port;
        if (!rfbInitClient(client, nullptr, nullptr)) fail("the bare client cannot connect");
        /* the first whole screen and what the server sends after the handshake */
        for (int i = 0; i < 50 && WaitForMessage(client, 20000) > 0; i++)
            HandleRFBServerMessage(client);
    }

    ~Bare_client()
    {
        free(client->frameBuffer);
        rfbClientCleanup(client);
    }

    void read()
    {
        probe_came = answered = false;
        SendFramebufferUpdateRequest(client, 0, 0, 640, 480, TRUE);
        SendFramebufferUpdateRequest(client, 0, 0, 1, 1, FALSE);
        /*
         * The answer is the update with the requested pixel (servers send
         * others too), awaited at most as long as the vnc source does.
         */
        Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(50);
        while (!answered) {
            long long const left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0 || WaitForMessage(client, (unsigned)left) <= 0) break;
            if (!HandleRFBServerMessage(client)) fail("the bare client lost the server");
        }
        /* its frame buffer is the whole 800 x 600 screen: the region's rows out */
        for (unsigned row = 0; row < 480; row++)
            std::memcpy(dst.data() + (size_t)row * 640 * 4,
                        client->frameBuffer + (size_t)row * client->width * 4, 640 * 4);
    }
};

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

struct Row
{
    std::string name, reference;
    std::vector<double> ours{}, theirs{};

    void print() const
    {
        std::printf("ROW\t%s\t%.1f\t%s\t%.1f\tframes/s\n", name.c_str(), median(ours),
                    reference.c_str(), median(theirs));
    }
};

} /* namespace */

int main(int argc, char **argv)
{
    bool quick = false, pinned = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--pinned") == 0)
            pinned = true;
        else {
            std::fprintf(stderr, "usage: vnc_compare [--quick] [--pinned]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);

    char const *const rows[] = {"vnc read, static screen", "vnc read, moving rectangle"};
    if (access("/usr/bin/Xvnc", X_OK) != 0) {
        for (char const *row : rows) std::printf("SKIP\t%s\tXvnc is not installed\n", row);
        return 0;
    }

    Xvnc xvnc;
    if (xvnc.display.empty()) fail("Xvnc did not start");
    if (pinned) {
        pin(0, 0);
        pin(xvnc.pid, 1);
    }

    Painter painter(xvnc.display);
    Reader reader("vnc:127.0.0.1::" + std::to_string(xvnc.port));
    Bare_client bare(xvnc.port);

    unsigned const rounds = quick ? 3 : 9, frames = quick ? 40 : 300;
    Row still{rows[0], "bare libvncclient loop"};
    Row moving{rows[1], "bare libvncclient loop, moving rectangle"};
    auto const nothing = [] {};
    auto const move    = [&] { painter.move(); };
    for (unsigned r = 0; r < rounds; r++) {
        still.ours.push_back(rate(frames, nothing, [&] { reader.read(); }));
        still.theirs.push_back(rate(frames, nothing, [&] { bare.read(); }));
        moving.ours.push_back(rate(frames, move, [&] { reader.read(); }));
        moving.theirs.push_back(rate(frames, move, [&] { bare.read(); }));
    }
    still.print();
    moving.print();
    return 0;
}
