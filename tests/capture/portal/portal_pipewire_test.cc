// SPDX-License-Identifier: Apache-2.0
/*
 * The pipewire source on a plain PipeWire node: GStreamer's videotestsrc
 * through pipewiresink, on the PipeWire of support/portal_desktop.h (no
 * portal). The captured frame must equal videotestsrc's own, named by the
 * node's name and by its id; the stream's picture is charged to the
 * service's RAM budget while the stream lasts. A producer of the suite's
 * own (support/pipewire_producer.cc) sends frames with a stride and a
 * crop region of their own. Skipped where PipeWire or GStreamer's PipeWire
 * elements are missing.
 */
#include "portal_fixture.h"

#include <sstream>

using namespace Test;

namespace {

enum { W = 640, H = 480 };

char const *const caps = "video/x-raw,format=BGRx,width=640,height=480";

std::string why_skipped()
{
    std::string const why = ::Test::Portal_desktop::skipped();
    if (!why.empty()) return why;
    if (access("/usr/bin/gst-launch-1.0", X_OK) != 0) return "gst-launch-1.0 is not installed";
    if (::Test::run({"/usr/bin/gst-inspect-1.0", "pipewiresink"}).status != 0)
        return "GStreamer's PipeWire elements (gstreamer1.0-pipewire) are not installed";
    return "";
}

/* the id of the node called `name`, from pw-cli's listing; "" while there is none */
std::string node_id(::Test::Portal_desktop const &desktop, std::string const &name)
{
    std::string listing;
    if (!desktop.run({"/usr/bin/pw-cli", "ls", "Node"}, &listing)) return "";
    /* "\tid 39, type PipeWire:Interface:Node/3" opens each node's lines */
    std::istringstream lines(listing);
    std::string line, id;
    while (std::getline(lines, line)) {
        if (line.rfind("\tid ", 0) == 0) id = line.substr(4, line.find(',') - 4);
        if (line.find("node.name = \"" + name + "\"") != std::string::npos) return id;
    }
    return "";
}

/* videotestsrc's colours in `format` as the node `name`, 10 frames a second; its id, "" if none */
std::string start_producer(::Test::Portal_desktop &desktop, std::string const &name,
                           std::string const &format)
{
    std::string id;
    if (!desktop.spawn(name,
                       {"/usr/bin/gst-launch-1.0", "videotestsrc", "pattern=colors", "is-live=true",
                        "!", format + ",framerate=10/1", "!", "pipewiresink", "mode=provide",
                        "stream-properties=props,media.class=Video/Source,node.name=" + name}) ||
        !::Test::eventually([&] { return !(id = node_id(desktop, name)).empty(); }, 10))
        ADD_FAILURE() << desktop.log(name);
    return id;
}

std::string start_testsrc(::Test::Portal_desktop &desktop)
{
    return start_producer(desktop, "tarnic-testsrc", caps);
}

/* videotestsrc's first frame in `format` (32-bit) as XRGB */
std::vector<uint32_t> testsrc_frame(::Test::Portal_desktop const &desktop,
                                    std::string const &format, size_t pixels)
{
    ::Test::Temp_dir dir;
    EXPECT_TRUE(desktop.run({"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "pattern=colors",
                             "num-buffers=1", "!", format, "!", "filesink",
                             "location=" + dir / "frame.bgrx"}));
    std::string const frame = ::Test::read_file(dir / "frame.bgrx");
    std::vector<uint32_t> px(pixels);
    EXPECT_EQ(frame.size(), pixels * 4);
    memcpy(px.data(), frame.data(), std::min(frame.size(), pixels * 4));
    for (uint32_t &p : px) p &= 0xffffff;
    return px;
}

/* the pixel at (x, y) of tests/support/pipewire_producer.cc's frames */
uint32_t test_pixel(uint32_t x, uint32_t y)
{
    return ((x * 7 + y * 3) & 0xff) << 16 | ((x ^ y) & 0xff) << 8 | ((x + y * 5) & 0xff);
}

/*
 * The session's first capture, again while it fails: on a loaded machine (a sanitizer build
 * beside other suites) linking may take longer than the source waits for a first frame
 */
bool first_capture(Screen &screen)
{
    return ::Test::eventually(
        [&] {
            try {
                screen.capture();
                return true;
            } catch (Tarnic::Ipc_error const &) {
                return false;
            }
        },
        20);
}

} /* anonymous namespace */

TEST(Portal_pipewire, a_node_by_name_or_id_shows_the_frame_its_producer_made)
{
    if (std::string const why = why_skipped(); !why.empty()) GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop({W, H, ::Test::Portal_desktop::Portal::NONE});
    ASSERT_EQ(desktop.error(), "");

    std::vector<uint32_t> const expected = testsrc_frame(desktop, caps, W * H);

    std::string const id = start_testsrc(desktop);
    ASSERT_NE(id, "");

    for (std::string const &node : {std::string("tarnic-testsrc"), id}) {
        Served service("pipewire:" + node, desktop.env());
        Screen screen(service.host, "pipewire node", W, H);
        ASSERT_TRUE(first_capture(screen)) << service.log();
        EXPECT_EQ(first_difference(screen.pixels(), expected.data(), W, H), "")
            << "node " << node << "\n"
            << service.log();
    }
}

TEST(Portal_pipewire, the_picture_is_charged_to_the_services_budget_until_its_stream_ends)
{
    if (std::string const why = why_skipped(); !why.empty()) GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop({W, H, ::Test::Portal_desktop::Portal::NONE});
    ASSERT_EQ(desktop.error(), "");
    ASSERT_NE(start_testsrc(desktop), "");

    /*
     * A session with its buffer of 640x480 takes 1.2 MB, the producer's 4 buffers 4.9 MB before
     * they are mapped, the stream's picture 1.2 MB more
     */
    struct Row
    {
        char const *budget, *line;
    } const rows[] = {
        {"2M", "the stream's buffers (4 of 640x480, 4 MiB)"},
        {"6M", "the stream's picture of 640x480"},
    };
    for (Row const &row : rows) {
        Served service("pipewire:tarnic-testsrc", desktop.env(), {"--max-ram", row.budget});
        EXPECT_ANY_THROW({
            Screen screen(service.host, "small budget", W, H);
            screen.capture();
        });
        EXPECT_TRUE(service.log_shows(
            std::string("capture: pipewire source: the service's RAM budget cannot hold ") +
            row.line))
            << service.log();
    }

    /* 8M holds one stream: each session after the first gets it only if the previous gave it back
     */
    Served service("pipewire:tarnic-testsrc", desktop.env(), {"--max-ram", "8M"});
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(::Test::eventually(
            [&] {
                try {
                    Screen screen(service.host, "one picture", W, H);
                    return screen.capture().rects[0].w == W;
                } catch (Tarnic::Ipc_error const &) {
                    return false;
                }
            },
            10))
            << i << "\n"
            << service.log();
}

/* a stream as wide as the source takes is read row by row at its own stride; one beyond, or
 * of a layout the source does not read, is refused with a line that names it */
TEST(Portal_pipewire, a_stream_beyond_the_bounds_or_of_another_layout_is_refused_by_name)
{
    if (std::string const why = why_skipped(); !why.empty()) GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop({W, H, ::Test::Portal_desktop::Portal::NONE});
    ASSERT_EQ(desktop.error(), "");

    struct Row
    {
        char const *node, *format, *line; /* line "": captured */
    } const rows[] = {
        {"tarnic-widest", "video/x-raw,format=BGRx,width=8192,height=480", ""},
        {"tarnic-wide", "video/x-raw,format=BGRx,width=8193,height=480",
         "the stream's size 8193x480 is beyond what the source takes (8192 a side)"},
        {"tarnic-tall", "video/x-raw,format=BGRx,width=640,height=8200",
         "the stream's size 640x8200 is beyond what the source takes (8192 a side)"},
        {"tarnic-i420", "video/x-raw,format=I420,width=640,height=480",
         "the stream's format is I420; the source reads 32-bit RGB only"},
        {"tarnic-rgb16", "video/x-raw,format=RGB16,width=640,height=480",
         "the stream's format is RGB16; the source reads 32-bit RGB only"},
    };
    for (Row const &row : rows) {
        ASSERT_NE(start_producer(desktop, row.node, row.format), "") << row.node;
        Served service(std::string("pipewire:") + row.node, desktop.env());
        if (!*row.line) {
            std::vector<uint32_t> const frame = testsrc_frame(desktop, row.format, 8192 * H);
            std::vector<uint32_t> expected(W * H);
            for (unsigned y = 0; y < H; y++) memcpy(&expected[y * W], &frame[y * 8192], W * 4);
            Screen screen(service.host, "pipewire widest", W, H);
            ASSERT_TRUE(first_capture(screen)) << service.log();
            EXPECT_EQ(first_difference(screen.pixels(), expected.data(), W, H), "")
                << service.log();
            continue;
        }
        EXPECT_ANY_THROW({
            Screen screen(service.host, "pipewire refused", W, H);
            screen.capture();
        }) << row.node;
        EXPECT_TRUE(service.log_shows(std::string("capture: pipewire source: ") + row.line))
            << service.log();
    }
}

TEST(Portal_pipewire, a_node_that_is_not_there_is_named_with_the_sources_there_are)
{
    if (std::string const why = why_skipped(); !why.empty()) GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop({W, H, ::Test::Portal_desktop::Portal::NONE});
    ASSERT_EQ(desktop.error(), "");
    std::string const id = start_testsrc(desktop);
    ASSERT_NE(id, "");

    for (std::string const node : {"tarnic-nosuch", "4000000"}) {
        Served service("pipewire:" + node, desktop.env());
        EXPECT_ANY_THROW({
            Screen screen(service.host, "pipewire missing", W, H);
            screen.capture();
        });
        EXPECT_TRUE(service.log_shows("capture: pipewire source: there is no PipeWire node " +
                                      node + " (the video sources: " + id + " tarnic-testsrc)"))
            << service.log();
    }
}

/* the frames of tests/support/pipewire_producer.cc: a padded stride, a crop region */
TEST(Portal_pipewire, a_stride_and_a_crop_region_of_the_frames_own_are_followed)
{
    if (std::string const why = why_skipped(); !why.empty()) GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop({W, H, ::Test::Portal_desktop::Portal::NONE});
    ASSERT_EQ(desktop.error(), "");

    struct Row
    {
        char const *node;
        std::vector<std::string> frames; /* WIDTH HEIGHT STRIDE [CROP-X CROP-Y CROP-W CROP-H] */
        unsigned x, y;                   /* where the picture lies in the frame */
    } const rows[] = {
        {"tarnic-padded", {"640", "480", "2600"}, 0, 0},
        {"tarnic-cropped", {"800", "600", "3232", "100", "50", "640", "480"}, 100, 50},
    };
    for (Row const &row : rows) {
        std::vector<std::string> args{TARNIC_PIPEWIRE_PRODUCER, row.node};
        args.insert(args.end(), row.frames.begin(), row.frames.end());
        std::string id;
        ASSERT_TRUE(desktop.spawn(row.node, args));
        ASSERT_TRUE(
            ::Test::eventually([&] { return !(id = node_id(desktop, row.node)).empty(); }, 10))
            << desktop.log(row.node);

        Served service(std::string("pipewire:") + row.node, desktop.env());
        Screen screen(service.host, "pipewire frames", W, H);
        ASSERT_TRUE(first_capture(screen)) << service.log();
        std::vector<uint32_t> expected(W * H);
        for (unsigned y = 0; y < H; y++)
            for (unsigned x = 0; x < W; x++) expected[y * W + x] = test_pixel(row.x + x, row.y + y);
        EXPECT_EQ(first_difference(screen.pixels(), expected.data(), W, H), "") << row.node << "\n"
                                                                                << service.log();
    }
}

TEST(Portal_pipewire, pipewires_own_lines_go_through_the_services_log)
{
    if (std::string const why = why_skipped(); !why.empty()) GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop({W, H, ::Test::Portal_desktop::Portal::NONE});
    ASSERT_EQ(desktop.error(), "");
    ASSERT_NE(start_testsrc(desktop), "");

    std::vector<std::string> env = desktop.env();
    env.push_back("PIPEWIRE_DEBUG=3"); /* PipeWire's lines of information, too */
    Served service("pipewire:tarnic-testsrc", env);
    Screen screen(service.host, "pipewire lines", W, H);
    ASSERT_TRUE(first_capture(screen)) << service.log();

    /* PipeWire's own form, "[I][time] topic | ...", is left only to pw_init's first line */
    std::istringstream lines(service.log());
    unsigned ours = 0, raw = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PipeWire: ", 0) == 0) ours++;
        if (line.rfind("[I][", 0) == 0 || line.rfind("[W][", 0) == 0) raw++;
    }
    EXPECT_GT(ours, 0u) << service.log();
    EXPECT_LE(raw, 1u) << service.log();
}
