// SPDX-License-Identifier: Apache-2.0
/*
 * Fixture of the end-to-end suites.
 */
#include "host_fixture.h"

#include "capture/card/test_card.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

using namespace Test;

namespace {

/*
 * tarnic-vfs without a named service uses one at the default socket when one
 * listens there. The suites' hosts look in a runtime directory of their own,
 * where no service listens unless a test starts one, not at a service that
 * the user, or another suite, runs.
 */
struct Private_runtime_dir
{
    // A member, so that the directory exists before the constructor body uses its path. The object
    // is static and lasts from before main until the process ends, longer than any test.
    Temp_dir dir{};

    Private_runtime_dir()
    {
        // The 1 replaces a value inherited from the user's session. This happens before the first
        // test runs, so the hosts and services the tests start inherit the private directory.
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        // The variable names a socket that is used without fallback. Left set, it would send every
        // plain host in the suites to that service.
        unsetenv("TARNIC_CAPTURE_SOCKET");
    }
} const private_runtime_dir;

} /* namespace */

std::string Test::vfs_binary() { return TARNIC_BIN_DIR "/tarnic-vfs"; }

// The program's own path goes in front as the first argument, then everything is passed to run
// with the timeout in seconds.
Result Test::vfs(std::vector<std::string> const &args, int timeout_s)
{
    std::vector<std::string> argv{vfs_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, "", timeout_s);
}

std::string Test::readme_block(std::string const &after)
{
    std::string const readme           = read_file(TARNIC_TEST_DATA "/../../README.md");
    std::string::size_type const at    = readme.find(after);
    // A search that finds nothing gives npos, which is handed on instead of being used as a start
    // position. One check after the last search then covers a missing text, a missing opening
    // fence and a missing closing one.
    std::string::size_type const start = at == std::string::npos ? at : readme.find("```sh\n", at);
    std::string::size_type const end =
        start == std::string::npos ? start : readme.find("\n```\n", start);
    if (end == std::string::npos) return "";
    // The opening fence with its newline is 6 characters long, and end is the newline before the
    // closing fence, which the + 1 keeps. With start 100 and end 150 the block is the 45
    // characters from 106 on. An empty block has its end at start + 5, which gives length 0.
    return readme.substr(start + 6, end - start - 6 + 1);
}

bool Test::link_build(Temp_dir const &dir)
{
    // False as well when the directory already has an entry named build, since symlink does not
    // replace one.
    return symlink(TARNIC_BUILD_DIR, (dir / "build").c_str()) == 0;
}

std::vector<uint32_t> Test::test_card(uint64_t frame)
{
    std::vector<uint32_t> pixels((std::size_t)WIDTH * HEIGHT);
    // render fills the buffer it is given, so the vector must have its full size before the call.
    // The same frame number gives the same pixels, which lets the tests compare a snapshot with a
    // frame drawn here.
    Capture::Service::Test_card::render(frame, {0, 0}, WIDTH, HEIGHT, pixels.data());
    return pixels;
}

// Blue goes first: the pixel 0x112233 becomes the bytes 33 22 11 00. Shifts are used instead of a
// memory copy, so the result does not depend on the machine's byte order, and the last byte is 0
// whatever the top byte of the pixel was.
std::string Test::frame_bytes(std::vector<uint32_t> const &pixels)
{
    std::string bytes(pixels.size() * 4, '\0');
    for (std::size_t i = 0; i < pixels.size(); i++) {
        bytes[i * 4 + 0] = char(pixels[i] & 0xff);
        bytes[i * 4 + 1] = char((pixels[i] >> 8) & 0xff);
        bytes[i * 4 + 2] = char((pixels[i] >> 16) & 0xff);
        bytes[i * 4 + 3] = 0;
    }
    return bytes;
}

char const Test::two_screens_config[] = "<vfs><dir name=\"dev\">"
                                        "<capture name=\"card\" label=\"card\"/>"
                                        "<capture name=\"picture\" label=\"pic-1\"/>"
                                        "</dir></vfs>";

namespace {

// Initialised when the program starts, so the functions that use it must not be called while
// static objects of other source files are being constructed.
std::string const picture_png = std::string(TARNIC_TEST_DATA) + "/capture_rgb_37x23.png";

} /* namespace */

std::string Test::two_screens_policy(Temp_dir const &dir)
{
    std::string const file = dir / "policy.xml";
    // The labels must stay in step with two_screens_config: "card" is matched in full, "pic-1"
    // through its prefix.
    write_file(file, "<policy>\n"
                     "  <rule label=\"card\" source=\"pattern\"/>\n"
                     "  <rule label_prefix=\"pic-\" source=\"image:" +
                         picture_png + "\" view=\"crop:0,0\"/>\n</policy>\n");
    return file;
}

std::vector<uint32_t> Test::picture_frame()
{
    Png const picture = decode_png(picture_png);
    std::vector<uint32_t> pixels((std::size_t)WIDTH * HEIGHT, 0);
    // The picture must fit into 640x480. Its rows are spread to the wider frame: the pixel at (5,
    // 2) of the picture lands at index 2 * 640 + 5 = 1285, and everything not covered stays 0.
    for (unsigned y = 0; y < picture.height; y++)
        for (unsigned x = 0; x < picture.width; x++) pixels[y * WIDTH + x] = picture.at(x, y);
    return pixels;
}

uint32_t Png::at(unsigned x, unsigned y) const
{
    // Rows are packed without padding, three bytes to a pixel. In a picture 37 wide the pixel (2,
    // 1) starts at byte (37 + 2) * 3 = 117. There is no range check: the picture must have decoded
    // and x and y must lie within it.
    std::size_t const i = ((std::size_t)y * width + x) * 3;
    return uint32_t(rgb[i]) << 16 | uint32_t(rgb[i + 1]) << 8 | rgb[i + 2];
}

Png Test::decode_png(std::string const &file)
{
    Png png;
    // libpng requires the structure to be zeroed and its version to be set before the first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str())) {
        png.error = "cannot decode " + file + ": " + image.message;
        return png;
    }
    png.width  = image.width;
    png.height = image.height;

    /* what the file holds, before any conversion */
    png.bit_depth  = image.format & PNG_FORMAT_FLAG_LINEAR ? 16 : 8;
    // PNG_FORMAT_RGB is the plain 8-bit colour format, so grey, alpha, 16-bit and palette files
    // all leave -1 here and are turned away below.
    png.color_type = image.format == PNG_FORMAT_RGB ? PNG_COLOR_TYPE_RGB : -1;
    if (png.color_type != PNG_COLOR_TYPE_RGB || png.bit_depth != 8 ||
        (image.format & PNG_FORMAT_FLAG_COLORMAP)) {
        // Only this way out has to release libpng's state. A failed begin and a read that
        // finished, well or not, release it themselves.
        png_image_free(&image);
        png.error = "not 8-bit RGB: " + file;
        return png;
    }

    // The format is left as the file has it, so no conversion takes place. The row stride of 0 in
    // the read below means tightly packed rows, which Png::at relies on.
    png.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr)) {
        png.error = "cannot decode " + file + ": " + image.message;
        // A read that broke off may have filled part of the buffer; it is emptied so that no half
        // picture goes along with the error.
        png.rgb.clear();
    }
    return png;
}

std::string Test::difference(Png const &png, std::vector<uint32_t> const &pixels)
{
    if (!png.error.empty()) return png.error;
    // Checked before the pixels, because the loop below runs over 640x480 and would read beyond a
    // smaller picture.
    if (png.width != WIDTH || png.height != HEIGHT)
        return "size " + std::to_string(png.width) + "x" + std::to_string(png.height);

    unsigned long differing = 0;
    std::string first;
    for (unsigned y = 0; y < HEIGHT; y++)
        for (unsigned x = 0; x < WIDTH; x++) {
            // The top byte is masked off since the PNG has no fourth channel to compare it with.
            uint32_t const want = pixels[(std::size_t)y * WIDTH + x] & 0xffffff;
            uint32_t const got  = png.at(x, y);
            if (want == got) continue;
            // The old count is 0 only at the first mismatch, so that one is described while the
            // loop goes on counting. A result reads like "2 pixels differ, first at (3, 0):
            // 000000, expected ffffff".
            if (!differing++) {
                char text[80];
                std::snprintf(text, sizeof(text), "first at (%u, %u): %06x, expected %06x", x, y,
                              got, want);
                first = text;
            }
        }
    return differing ? std::to_string(differing) + " pixels differ, " + first : "";
}

// The whole line has to match: "capture" is not found in "file rw- capture". getline drops the
// newline, so `line` must be given without one.
bool Test::has_line(std::string const &text, std::string const &line)
{
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) return true;
    return false;
}

// Counts newlines, so a last line without one is left out: "a\nb" gives 1, and empty text gives 0.
unsigned Test::count_lines(std::string const &text)
{
    unsigned n = 0;
    for (char c : text) n += c == '\n';
    return n;
}
