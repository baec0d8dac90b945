/*
 * A snapshot of a real X display: Xvfb on a free display, a pattern on its
 * root window, and the pixels that xwd reports as the reference.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Test;

namespace {

/* an Xvfb server on a display it picked itself */
struct Xvfb
{
    Temp_dir dir{};
    std::unique_ptr<Background> server{};
    std::string display{};

    Xvfb()
    {
        std::string const number_file = dir / "display";
        server                        = std::make_unique<Background>(
            std::vector<std::string>{
                                       "/bin/sh", "-c",
                                       "exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>" +
                                           number_file},
            dir / "xvfb.log");
        bool const up = eventually([&] {
            std::string const n = read_file(number_file);
            if (n.empty() || n.back() != '\n') return false;
            display = ':' + n.substr(0, n.size() - 1);
            return true;
        });
        if (!up) throw std::runtime_error("Xvfb did not start:\n" + server->log());
    }
};

uint32_t be32(std::string const &d, std::size_t at)
{
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 |
           uint32_t(uint8_t(d[at + 2])) << 8 | uint8_t(d[at + 3]);
}

/* the top-left 640x480 of an xwd dump of a 24-bit TrueColor root window */
std::vector<uint32_t> xwd_pixels(std::string const &d, std::string &error)
{
    /* XWDFileHeader: 25 big-endian 32-bit fields */
    if (d.size() < 100) {
        error = "short xwd file";
        return {};
    }
    uint32_t const header_size = be32(d, 0), width = be32(d, 16), height = be32(d, 20);
    uint32_t const byte_order = be32(d, 28), bits_per_pixel = be32(d, 44);
    uint32_t const bytes_per_line = be32(d, 48), ncolors = be32(d, 76);
    if (bits_per_pixel != 32 || width < WIDTH || height < HEIGHT) {
        error = "unexpected xwd format: " + std::to_string(width) + "x" + std::to_string(height) +
                " at " + std::to_string(bits_per_pixel) + " bits";
        return {};
    }
    std::size_t const data = header_size + (std::size_t)ncolors * 12;
    if (d.size() < data + (std::size_t)bytes_per_line * height) {
        error = "truncated xwd file";
        return {};
    }

    std::vector<uint32_t> pixels((std::size_t)WIDTH * HEIGHT);
    for (unsigned y = 0; y < HEIGHT; y++)
        for (unsigned x = 0; x < WIDTH; x++) {
            std::size_t const at = data + (std::size_t)y * bytes_per_line + x * 4;
            uint32_t v;
            if (byte_order == 0) /* LSBFirst */
                v = uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 |
                    uint32_t(uint8_t(d[at + 2])) << 16 | uint32_t(uint8_t(d[at + 3])) << 24;
            else
                v = be32(d, at);
            pixels[(std::size_t)y * WIDTH + x] = v & 0xffffff;
        }
    return pixels;
}

} /* namespace */

TEST(Host_x11, a_snapshot_equals_what_xwd_reports)
{
    if (!have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    for (char const *tool : {"xwd", "xsetroot"})
        if (!have_program(tool)) GTEST_SKIP() << tool << " is not installed";

    Xvfb x;
    Temp_dir dir;

    /* a plaid of two colours on the root window; -noreset keeps it after xsetroot ends */
    Result const root =
        shell("xsetroot -display " + x.display + " -mod 7 5 -fg '#ff8000' -bg '#2040c0'");
    ASSERT_EQ(root.status, 0) << root.shown();

    Result const snap = vfs({"--source", "x11:" + x.display, "snapshot", dir / "x.png"});
    ASSERT_EQ(snap.status, 0) << snap.shown();

    Result const dump =
        shell("xwd -root -silent -display " + x.display + " -out " + (dir / "root.xwd"));
    ASSERT_EQ(dump.status, 0) << dump.shown();

    std::string error;
    std::vector<uint32_t> const reference = xwd_pixels(read_file(dir / "root.xwd"), error);
    ASSERT_EQ(error, "");

    Png const png = decode_png(dir / "x.png");
    EXPECT_EQ(difference(png, reference), "");

    /* the picture is the plaid, not an empty screen */
    bool orange = false, blue = false;
    for (uint32_t p : reference) {
        orange |= p == 0xff8000;
        blue |= p == 0x2040c0;
    }
    EXPECT_TRUE(orange && blue);
}
