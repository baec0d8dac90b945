/*
 * The x11 source against a real X server: Xvfb, started by the test on a
 * display number of its own choosing (-displayfd). The root window gets a
 * known tiled bitmap (xsetroot); what the service captures must equal, byte
 * for byte, what xwd reports for the same pixels. Skipped when Xvfb is not
 * installed.
 */
#include "client_fixture.h"

#include <poll.h>

using namespace Capture_test;

namespace {

char const xvfb_binary[] = "/usr/bin/Xvfb";

enum { SCREEN_W = 800, SCREEN_H = 600 };

// Owns one server process for the lifetime of the object. A start that fails does not throw: it
// leaves display() empty, which callers must check before they use run().
class Xvfb
{
private:
    // Initialised before the constructor body needs its path, and destroyed only after the
    // destructor body has reaped the server that logs into it.
    Temp_dir _dir{};
    pid_t _pid = -1;
    std::string _display{};

public:
    Xvfb()
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        // Only the read end is closed on exec. The write end has to survive into the child,
        // because its descriptor number is what -displayfd receives.
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);

        // Without -noreset the server would reset when its last client disconnects, so the
        // background set by xsetroot would be gone before xwd or the service could read it.
        _pid = spawn({xvfb_binary, "-displayfd", std::to_string(fds[1]), "-screen", "0",
                      std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24",
                      "-nolisten", "tcp", "-noreset"},
                     _dir.path() + "/xvfb.log");
        // With the parent's copy of the write end closed, a server that dies early produces
        // end-of-file on the pipe instead of leaving the loop below to wait for its timeout.
        close(fds[1]);

        /* Xvfb writes its display number when it is ready */
        std::string number;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            // The 30 seconds apply to each byte, not to the whole start. Timeout, error,
            // end-of-file and the newline all end the loop; if no digit came before that, _display
            // stays empty.
            if (poll(&p, 1, 30000) <= 0) break;
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) _display = ":" + number;
    }

    ~Xvfb()
    {
        if (_pid < 0) return;
        kill(_pid, SIGTERM);
        // With WNOHANG, waitpid returns 0 while the server still runs, so the predicate turns true
        // exactly when the child has been reaped. Only if that does not happen in time is SIGKILL
        // sent, followed by a blocking wait.
        if (!eventually([&] { return waitpid(_pid, nullptr, WNOHANG) == _pid; }, 10)) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }

    Xvfb(Xvfb const &)            = delete;
    Xvfb &operator=(Xvfb const &) = delete;

    std::string const &display() const { return _display; }
    std::string const &dir() const { return _dir.path(); }
    std::string log() const { return read_file(_dir.path() + "/xvfb.log"); }

    // Returns only after the process has been reaped, so the server is certainly gone when the
    // test continues.
    void kill_hard()
    {
        if (_pid < 0) return;
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        // Makes the destructor do nothing; the reaped pid could by then belong to another process.
        _pid = -1;
    }

    /* run an X client against this server; its exit status */
    int run(std::vector<std::string> args) const
    {
        // The option goes right behind the program path, so {xwd, -root} becomes {xwd, -display,
        // :N, -root}. args must therefore hold at least the program.
        args.insert(args.begin() + 1, {"-display", _display});
        pid_t const pid = spawn(args, _dir.path() + "/client.log");
        return pid < 0 ? -1 : wait_exit(pid);
    }
};

/*
 * A 16 x 16 bitmap without symmetry: a diagonal, a frame on two sides and a
 * block in one corner, so that any shift or flip shows.
 */
void write_bitmap(std::string const &path)
{
    std::string text = "#define t_width 16\n#define t_height 16\nstatic char t_bits[] = {\n";
    for (int y = 0; y < 16; y++) {
        unsigned row = 0;
        for (int x = 0; x < 16; x++) {
            // Row 11, for example, has bits 0 to 3 from the block, bit 11 from the diagonal and
            // bit 15 from the right edge: 0x880f, written low byte first as 0x0f, 0x88.
            bool const on = x == y || y == 0 || x == 15 || (x < 4 && y > 10);
            if (on) row |= 1u << x; /* XBM: the first pixel in the lowest bit */
        }
        char buf[32];
        snprintf(buf, sizeof(buf), "0x%02x, 0x%02x,%s", row & 0xff, row >> 8,
                 y == 15 ? "};\n" : "\n");
        text += buf;
    }
    FILE *f = fopen(path.c_str(), "w");
    fputs(text.c_str(), f);
    fclose(f);
}

/* the root window as xwd reports it: XRGB values, rows packed */
struct Xwd_image
{
    unsigned w = 0, h = 0;
    std::vector<uint32_t> pixels{};
    std::string error{};

    uint32_t at(int x, int y) const
    {
        // Positions outside the image read as black, which expected() relies on for regions that
        // leave the screen. An image that failed to load has size 0 x 0 and so is black
        // everywhere.
        if (x < 0 || y < 0 || x >= (int)w || y >= (int)h) return 0;
        return pixels[(size_t)y * w + x];
    }
};

// On failure only error is set; the size and pixels stay empty. Callers must look at error first.
Xwd_image read_xwd(std::string const &path)
{
    Xwd_image image;
    std::string const data = read_file(path);

    auto card32 = [&](size_t offset) {
        auto const *p = reinterpret_cast<unsigned char const *>(data.data()) + offset;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    };
    // card32 does no bounds check of its own. The last field read below ends at byte 80, so this
    // test covers them all.
    if (data.size() < 100) {
        image.error = "xwd file too short";
        return image;
    }

    /* the XWD header: big-endian 32-bit fields */
    uint32_t const header_size = card32(0), version = card32(4), format = card32(8);
    uint32_t const width = card32(16), height = card32(20), byte_order = card32(28);
    uint32_t const bits_per_pixel = card32(44), bytes_per_line = card32(48);
    uint32_t const red_mask = card32(56), green_mask = card32(60), blue_mask = card32(64);
    uint32_t const ncolors = card32(76);

    // Format 2 is ZPixmap. The conversion below takes four bytes per pixel with red, green and
    // blue in fixed places, so any other layout is rejected here.
    if (version != 7 || format != 2 || bits_per_pixel != 32 || red_mask != 0xff0000 ||
        green_mask != 0xff00 || blue_mask != 0xff) {
        image.error = "unexpected xwd format";
        return image;
    }
    // The pixels follow the header, whose stored size includes the window name, and a colour table
    // of 12 bytes per entry.
    size_t const image_start = header_size + (size_t)ncolors * 12;
    if (data.size() < image_start + (size_t)bytes_per_line * height) {
        image.error = "xwd image data too short";
        return image;
    }

    image.w = width;
    image.h = height;
    image.pixels.resize((size_t)width * height);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            auto const *p = reinterpret_cast<unsigned char const *>(data.data()) + image_start +
                            (size_t)y * bytes_per_line + x * 4;
            // Byte order 0 means least significant byte first: the bytes 56 34 12 00 give
            // 0x123456.
            uint32_t const v                    = byte_order == 0
                                                      ? (uint32_t)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]
                                                      : (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            // The top byte carries no colour and is dropped, so that values compare equal to plain
            // RGB constants. Stepping by width here and by bytes_per_line in the source removes
            // any row padding.
            image.pixels[(size_t)y * width + x] = v & 0xffffff;
        }
    return image;
}

// Constructing it starts the server; root is valid only once start() has returned true. Tests
// declare it before the service, so the service is destroyed while the server object still exists.
struct X11_fixture
{
    Xvfb xvfb{};
    Xwd_image root{};

    /* false (after a skip or a failure) when there is no server with the known content */
    bool start()
    {
        if (xvfb.display().empty()) {
            ADD_FAILURE() << "Xvfb did not start:\n" << xvfb.log();
            return false;
        }
        std::string const bitmap = xvfb.dir() + "/tile.xbm";
        write_bitmap(bitmap);
        // Set bits of the bitmap take the -fg colour, clear bits the -bg colour.
        if (xvfb.run({"/usr/bin/xsetroot", "-bitmap", bitmap, "-fg", "#123456", "-bg",
                      "#fedcba"}) != 0) {
            ADD_FAILURE() << "xsetroot failed";
            return false;
        }
        std::string const dump = xvfb.dir() + "/root.xwd";
        if (xvfb.run({"/usr/bin/xwd", "-root", "-silent", "-out", dump}) != 0) {
            ADD_FAILURE() << "xwd failed";
            return false;
        }
        root = read_xwd(dump);
        if (!root.error.empty()) {
            ADD_FAILURE() << root.error;
            return false;
        }
        return true;
    }

    /* the region's expected pixels: the root's where it covers the screen, black elsewhere */
    std::vector<uint32_t> expected(int at_x, int at_y, unsigned w, unsigned h) const
    {
        // For a region at -10,-7, pixel 10,7 is the root's 0,0 and everything left of or above it
        // is black.
        std::vector<uint32_t> px((size_t)w * h);
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++)
                px[(size_t)y * w + x] = root.at(at_x + (int)x, at_y + (int)y);
        return px;
    }
};

bool xvfb_installed() { return access(xvfb_binary, X_OK) == 0; }

} /* anonymous namespace */

TEST(X11_source, captures_equal_what_xwd_sees)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    X11_fixture x;
    if (!x.start()) return;

    /* the tile's two colours are both there, so the comparison means something */
    ASSERT_EQ(x.root.w, (unsigned)SCREEN_W);
    // 0,0 and 1,1 lie on the diagonal and are foreground; 1,2 is a clear bit and shows the
    // background.
    EXPECT_EQ(x.root.at(0, 0), 0x123456u);
    EXPECT_EQ(x.root.at(1, 1), 0x123456u);
    EXPECT_EQ(x.root.at(1, 2), 0xfedcbau);

    struct Mode
    {
        char const *name;
        std::vector<std::string> env;
        char const *log_line;
    } const modes[] = {
        {"memfd attached to the X server", {}, "memfd attached"},
        {"copied through SysV shared memory", {"TARNIC_CAPTURE_X11_COPY=1"}, "copying through"},
    };

    // The regions lie inside the screen, cross its edges, miss it entirely (900,700 and -100,0) or
    // cover it exactly. At 13,599 only the first of three rows is on screen. Offsets such as 37,11
    // are no multiples of the 16-pixel tile, so a wrong origin shows.
    struct Row
    {
        int x, y;
        unsigned w, h;
    } const rows[] = {
        {0, 0, 640, 480},   {37, 11, 640, 480}, {700, 500, 640, 480}, {-10, -7, 320, 200},
        {900, 700, 64, 64}, {-100, 0, 64, 64},  {0, 0, 800, 600},     {13, 599, 101, 3},
    };

    for (Mode const &mode : modes) {
        // The mode is chosen through the environment, so each one needs its own service process;
        // the X server and the reference image are shared.
        Service_process service({"--source", "x11:" + x.xvfb.display()}, mode.env);
        // Both modes must deliver the same pixels, so only the log tells which path was really
        // taken.
        EXPECT_TRUE(service.log_shows(mode.log_line)) << mode.name << "\n" << service.log();
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);

        for (Row const &row : rows) {
            Screen screen(env, "x11 test", row.w, row.h);
            Capture::Affected_rects const r = screen.capture(row.x, row.y);
            EXPECT_EQ(r.rects[0].w, (int)row.w);
            std::vector<uint32_t> const e = x.expected(row.x, row.y, row.w, row.h);
            EXPECT_EQ(first_difference(screen.pixels(), e.data(), row.w, row.h), "")
                << mode.name << ", region " << row.x << "," << row.y << " " << row.w << "x"
                << row.h;
        }
    }
}

TEST(X11_source, the_embedded_service_captures_too)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    X11_fixture x;
    if (!x.start()) return;

    Service_setup setup;
    setup.source = "x11:" + x.xvfb.display();
    Service_under_test service(Kind::EMBEDDED, setup);
    Host::Host_env env(service.connector(), roomy);
    Screen screen(env, "embedded x11", 640, 480);
    screen.capture(5, 6);
    std::vector<uint32_t> const e = x.expected(5, 6, 640, 480);
    EXPECT_EQ(first_difference(screen.pixels(), e.data(), 640, 480), "");
}

TEST(X11_source, a_lost_x_server_fails_captures_but_not_the_service)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    X11_fixture x;
    if (!x.start()) return;

    Service_process service({"--source", "x11:" + x.xvfb.display()});
    Capture::Service::Socket_connector connector(service.socket_path());
    Host::Host_env env(connector, roomy);
    Screen screen(env, "x11 test", 64, 64);
    // This capture has to work first, so that the exception below can be put down to the lost
    // server.
    screen.capture();

    x.xvfb.kill_hard();
    EXPECT_THROW(screen.capture(), Tarnic::Ipc_error);
    EXPECT_TRUE(service.log_shows("x11 source:"));

    /* the service still answers: a session without a buffer is refused nothing */
    Raw_client client(service.socket_path());
    EXPECT_TRUE(client.open_session(client_args("after the server")));
}
