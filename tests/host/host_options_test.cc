// SPDX-License-Identifier: Apache-2.0
/*
 * The command line of tarnic-vfs and the host's checks of names and paths.
 */
#include "host/options.h"
#include "host/plugin_loader.h"
#include "host/vfs_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

using namespace Host;

namespace {

std::vector<std::string> words(std::string const &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

} /* namespace */

TEST(Host_options, commands_and_their_arguments)
{
    struct Row
    {
        char const *line;
        Command command;
        char const *path;
        char const *output;
        unsigned long frames;
        double fps;
    };
    Row const rows[] = {
        {"ls", Command::LS, "/", "", 1, 0},
        {"ls /dev", Command::LS, "/dev", "", 1, 0},
        {"stat /dev/capture", Command::STAT, "/dev/capture", "", 1, 0},
        {"read /dev/capture", Command::READ, "/dev/capture", "", 1, 0},
        {"read /dev/capture --frames 3 -o x.raw", Command::READ, "/dev/capture", "x.raw", 3, 0},
        {"read --frames=2 /dev/capture", Command::READ, "/dev/capture", "", 2, 0},
        {"snapshot out.png", Command::SNAPSHOT, "/dev/capture", "out.png", 1, 0},
        {"snapshot /dev/screen out.png", Command::SNAPSHOT, "/dev/screen", "out.png", 1, 0},
        {"record --frames 5 -o v.raw", Command::RECORD, "/dev/capture", "v.raw", 5, 0},
        {"record /dev/x --frames 5 --fps 2.5 -o v.raw", Command::RECORD, "/dev/x", "v.raw", 5, 2.5},
        {"mount /mnt/x", Command::MOUNT, "", "/mnt/x", 1, 0},
        {"--trace ls", Command::LS, "/", "", 1, 0},
        {"ls /dev --trace", Command::LS, "/dev", "", 1, 0},
    };
    for (Row const &row : rows) {
        Options const o = parse(words(row.line));
        EXPECT_EQ(o.command, row.command) << row.line;
        EXPECT_EQ(o.path, row.path) << row.line;
        EXPECT_EQ(o.output, row.output) << row.line;
        EXPECT_EQ(o.frames, row.frames) << row.line;
        EXPECT_EQ(o.fps, row.fps) << row.line;
        EXPECT_EQ(o.config, default_config) << row.line;
    }
}

TEST(Host_options, global_options)
{
    Options const o = parse(words("--config <vfs/> --plugin-dir /p --ram 512K --trace "
                                  "--capture-socket /s ls"));
    EXPECT_EQ(o.config, "<vfs/>");
    EXPECT_EQ(o.plugin_dir, "/p");
    EXPECT_EQ(o.ram, 512u * 1024);
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.capture_socket, "/s");

    EXPECT_EQ(parse(words("--source=x11:7 ls")).source, "x11:7");
    EXPECT_EQ(parse_bytes("--ram", "3G"), 3ULL << 30);
    EXPECT_EQ(parse_bytes("--ram", "4096"), 4096u);
}

TEST(Host_options, the_service_is_named_asked_for_embedded_or_the_default)
{
    struct Row
    {
        char const *line;
        char const *environment; /* TARNIC_CAPTURE_SOCKET, or null */
        Service_choice service;
        char const *socket;
    } const rows[] = {
        {"ls", nullptr, Service_choice::DEFAULT, ""},
        {"ls", "/env", Service_choice::SOCKET, "/env"},
        {"--capture-socket /s ls", "/env", Service_choice::SOCKET, "/s"},
        {"--source pattern ls", nullptr, Service_choice::EMBEDDED, ""},
        {"--source pattern ls", "/env", Service_choice::EMBEDDED, ""},
        {"--vnc-password-file /p ls", "/env", Service_choice::EMBEDDED, ""},
        {"--view fit ls", "/env", Service_choice::EMBEDDED, ""},
    };
    for (Row const &row : rows) {
        if (row.environment)
            setenv("TARNIC_CAPTURE_SOCKET", row.environment, 1);
        else
            unsetenv("TARNIC_CAPTURE_SOCKET");
        Options const o = parse(words(row.line));
        EXPECT_EQ(o.service, row.service) << row.line;
        EXPECT_EQ(o.capture_socket, row.socket) << row.line;
    }
    unsetenv("TARNIC_CAPTURE_SOCKET");
}

TEST(Host_options, help_of_the_program_and_of_each_command)
{
    EXPECT_TRUE(parse(words("--help")).help);
    Options const o = parse(words("snapshot --help"));
    EXPECT_TRUE(o.help);
    EXPECT_EQ(o.command, Command::SNAPSHOT);
    EXPECT_NE(help_text(Command::SNAPSHOT).find("usage: tarnic-vfs snapshot"), std::string::npos);
    EXPECT_NE(help_text(Command::NONE).find("Commands:"), std::string::npos);
}

TEST(Host_options, bad_command_lines_are_usage_errors)
{
    struct Row
    {
        char const *line;
        char const *says;
    };
    Row const rows[] = {
        {"", "no command"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"--bogus ls", "unknown option '--bogus'"},
        {"ls --frames 3", "unknown option '--frames' for ls"},
        {"ls a b", "too many arguments"},
        {"stat", "stat needs a PATH"},
        {"snapshot", "needs an output file"},
        {"snapshot x.bmp", "cannot tell the picture format of 'x.bmp' by its name: snapshot "
                           "writes png, ppm, jpeg"},
        {"snapshot x -t gif", "unknown picture format 'gif' (png, ppm, jpeg)"},
        {"snapshot x.png --quality 50", "--quality is for JPEG pictures"},
        {"snapshot x.jpg --png-level 3", "--png-level is for PNG pictures"},
        {"snapshot x.jpg --quality 0", "--quality needs a number from 1 to 100, not '0'"},
        {"record --frames 2 --fps 5 -o rec.MP4",
         "record writes raw bgr0 frames, no mp4: record to FILE.raw and convert it: ffmpeg -f "
         "rawvideo -pixel_format bgr0 -video_size 640x480 -framerate 5 -i FILE.raw -pix_fmt "
         "yuv420p OUT.mp4"},
        {"record -o x", "needs --frames"},
        {"record --frames 2", "needs -o FILE"},
        {"read /x --frames 0", "--frames needs a number from 1 to 1000000000, not '0'"},
        {"read /x --frames lots", "--frames needs a number from 1 to 1000000000, not 'lots'"},
        {"read /x --frames 2147483647", "a number from 1 to 1000000000, not '2147483647'"},
        {"--source foo ls",
         "unknown source 'foo' (pattern, x11[:DISPLAY[,cursor][,output=NAME|,window=ID|,"
         "window-name=TEXT]], image:FILE.png"},
        {"--source image: ls", "unknown source 'image:'"},
        {"record --frames 2 -o x --fps 0", "rate above 0"},
        {"snapshot x.png --png-level 10", "--png-level needs a number from 0 to 9, not '10'"},
        {"snapshot x.png --png-level fast", "--png-level needs a number from 0 to 9"},
        {"read /x --png-level 3", "unknown option '--png-level' for read"},
        {"--ram 12Q ls", "byte count"},
        {"--ram 0 ls", "byte count"},
        {"--ram -5 ls", "byte count"},
        {"--ram 99999999999999999G ls", "byte count"},
        {"--config", "--config needs a value"},
        {"--config @/nonexistent/file ls",
         "cannot read the configuration file '/nonexistent/file': No such file or directory"},
        {"--config @/ ls", "cannot read the configuration file '/': Is a directory"},
        {"--source pattern --capture-socket /s ls", "--source"},
        {"--trace=yes ls", "unknown option"},
    };
    for (Row const &row : rows) {
        try {
            parse(words(row.line));
            ADD_FAILURE() << "accepted: " << row.line;
        } catch (Usage_error const &e) {
            EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos)
                << row.line << ": " << e.what();
        }
    }
}

TEST(Host_plugin_loader, only_plain_type_names_name_plug_ins)
{
    struct Row
    {
        char const *type;
        bool plain;
    };
    Row const rows[] = {
        {"capture", true},
        {"a_b-c9", true},
        {"X", true},
        {"", false},
        {"../capture", false},
        {"a/b", false},
        {"..", false},
        {"a.b", false},
        {"a b", false},
        {"a:b", false},
        {"123456789012345678901234567890123456789012345678901234567890123", true},
        {"1234567890123456789012345678901234567890123456789012345678901234", false},
    };
    for (Row const &row : rows)
        EXPECT_EQ(Plugin_loader::plain_type_name(row.type), row.plain) << "'" << row.type << "'";

    EXPECT_EQ(Plugin_loader("/d").file_of("capture"), "/d/libvfs_capture.so");
}

TEST(Host_paths, command_line_paths_are_normalised)
{
    struct Row
    {
        char const *in;
        char const *out;
    };
    Row const rows[] = {
        {"//dev/./capture", "/dev/capture"},
        {"dev/capture", "/dev/capture"},
        {"/dev/../dev/capture", "/dev/capture"},
        {"/", "/"},
        {"", "/"},
        {"/dev/", "/dev/"},
    };
    for (Row const &row : rows) EXPECT_EQ(normalised(row.in), row.out) << row.in;

    EXPECT_THROW(normalised("x" + std::string(600, 'a')), Vfs_error);
}
