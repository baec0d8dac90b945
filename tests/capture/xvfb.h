/*
 * A real X server for the x11 tests: Xvfb on a display number of its own
 * choosing (-displayfd), SCREEN_W x SCREEN_H at depth 24, and a reader of
 * xwd's dumps. Tests skip when Xvfb is not installed.
 */
#pragma once

#include "client_fixture.h"

#include <poll.h>

namespace Capture_test {

enum { SCREEN_W = 800, SCREEN_H = 600 };

inline char const xvfb_binary[] = "/usr/bin/Xvfb";

class Xvfb
{
private:
    Temp_dir _dir{};
    pid_t _pid = -1;
    std::string _display{};

public:
    /* extra arguments, e.g. {"-extension", "DAMAGE"} */
    explicit Xvfb(std::vector<std::string> const &extra = {})
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        fcntl(fds[0], F_SETFD, FD_CLOEXEC);

        std::vector<std::string> args{
            xvfb_binary,
            "-displayfd",
            std::to_string(fds[1]),
            "-screen",
            "0",
            std::to_string(SCREEN_W) + "x" + std::to_string(SCREEN_H) + "x24",
            "-nolisten",
            "tcp",
            "-noreset"};
        args.insert(args.end(), extra.begin(), extra.end());
        _pid = spawn(args, _dir.path() + "/xvfb.log");
        close(fds[1]);

        /* Xvfb writes its display number when it is ready */
        std::string number;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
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

    void kill_hard()
    {
        if (_pid < 0) return;
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

    /* run an X client against this server; its exit status */
    int run(std::vector<std::string> args) const
    {
        args.insert(args.begin() + 1, {"-display", _display});
        pid_t const pid = spawn(args, _dir.path() + "/client.log");
        return pid < 0 ? -1 : wait_exit(pid);
    }
};

/*
 * A 16 x 16 bitmap without symmetry: a diagonal, a frame on two sides and a
 * block in one corner, so that any shift or flip shows.
 */
inline void write_bitmap(std::string const &path)
{
    std::string text = "#define t_width 16\n#define t_height 16\nstatic char t_bits[] = {\n";
    for (int y = 0; y < 16; y++) {
        unsigned row = 0;
        for (int x = 0; x < 16; x++) {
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
        if (x < 0 || y < 0 || x >= (int)w || y >= (int)h) return 0;
        return pixels[(size_t)y * w + x];
    }
};

inline Xwd_image read_xwd(std::string const &path)
{
    Xwd_image image;
    std::string const data = read_file(path);

    auto card32 = [&](size_t offset) {
        auto const *p = reinterpret_cast<unsigned char const *>(data.data()) + offset;
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    };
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

    if (version != 7 || format != 2 || bits_per_pixel != 32 || red_mask != 0xff0000 ||
        green_mask != 0xff00 || blue_mask != 0xff) {
        image.error = "unexpected xwd format";
        return image;
    }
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
            uint32_t const v                    = byte_order == 0
                                                      ? (uint32_t)p[3] << 24 | p[2] << 16 | p[1] << 8 | p[0]
                                                      : (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
            image.pixels[(size_t)y * width + x] = v & 0xffffff;
        }
    return image;
}

inline bool xvfb_installed() { return access(xvfb_binary, X_OK) == 0; }

} /* namespace Capture_test */
