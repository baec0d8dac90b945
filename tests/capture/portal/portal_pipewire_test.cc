// SPDX-License-Identifier: Apache-2.0
/*
 * The pipewire source on a plain PipeWire node: GStreamer's videotestsrc
 * through pipewiresink, on the PipeWire of support/portal_desktop.h (no
 * portal). The captured frame must equal videotestsrc's own, named by the
 * node's name and by its id; the stream's picture is charged to the
 * service's RAM budget while the stream lasts. Skipped where PipeWire or
 * GStreamer's PipeWire elements are missing.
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

/* videotestsrc's colours as the node "tarnic-testsrc", 10 frames a second; its id, "" if none */
std::string start_testsrc(::Test::Portal_desktop &desktop)
{
    std::string id;
    if (!desktop.spawn("testsrc", {"/usr/bin/gst-launch-1.0", "videotestsrc", "pattern=colors",
                                   "is-live=true", "!", std::string(caps) + ",framerate=10/1", "!",
                                   "pipewiresink", "mode=provide",
                                   "stream-properties=props,media.class=Video/Source,node.name="
                                   "tarnic-testsrc"}) ||
        !::Test::eventually([&] { return !(id = node_id(desktop, "tarnic-testsrc")).empty(); }, 10))
        ADD_FAILURE() << desktop.log("testsrc");
    return id;
}

} /* anonymous namespace */

TEST(Portal_pipewire, a_node_by_name_or_id_shows_the_frame_its_producer_made)
{
    if (std::string const why = why_skipped(); !why.empty()) GTEST_SKIP() << why;
    ::Test::Portal_desktop desktop({W, H, ::Test::Portal_desktop::Portal::NONE});
    ASSERT_EQ(desktop.error(), "");

    ::Test::Temp_dir dir;
    ASSERT_TRUE(desktop.run({"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "pattern=colors",
                             "num-buffers=1", "!", caps, "!", "filesink",
                             "location=" + dir / "frame.bgrx"}));
    std::string const frame = ::Test::read_file(dir / "frame.bgrx");
    ASSERT_EQ(frame.size(), (size_t)W * H * 4);
    std::vector<uint32_t> expected(W * H);
    memcpy(expected.data(), frame.data(), frame.size());
    for (uint32_t &p : expected) p &= 0xffffff;

    std::string const id = start_testsrc(desktop);
    ASSERT_NE(id, "");

    for (std::string const &node : {std::string("tarnic-testsrc"), id}) {
        Served service("pipewire:" + node, desktop.env());
        Screen screen(service.host, "pipewire node", W, H);
        EXPECT_TRUE(screen.capture().rects[0].w == W) << service.log();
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

    /* 2M holds a session with its buffer of 640x480 (1.2 MB), not the picture of as much beside */
    {
        Served service("pipewire:tarnic-testsrc", desktop.env(), {"--max-ram", "2M"});
        EXPECT_ANY_THROW({
            Screen screen(service.host, "small budget", W, H);
            screen.capture();
        });
        EXPECT_TRUE(service.log_shows("capture: pipewire source: the service's RAM budget cannot "
                                      "hold the stream's picture of 640x480"))
            << service.log();
    }

    /* 3M holds one picture: each session after the first gets it only if the previous gave it back
     */
    Served service("pipewire:tarnic-testsrc", desktop.env(), {"--max-ram", "3M"});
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
