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

// Splits at white space and knows no quotes, so a row can hold neither an argument with a space
// nor an empty one. The line "" gives an empty vector, which is how the tests pass a command line
// without arguments.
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
    // Defaults are spelled out: one frame, and 0 for a rate that was not given. A lone argument of
    // snapshot is the output file and the path stays /dev/capture; with two arguments the first is
    // the path. The argument of mount lands in output, and its path stays empty.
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
        // No row passes --config, so the default must survive whatever else is on the line.
        EXPECT_EQ(o.config, default_config) << row.line;
    }
}

TEST(Host_options, what_a_recording_is_written_as_and_how_long_it_runs)
{
    struct Row
    {
        char const *line;
        // -t decides when it is given, otherwise the ending of the file name, in either case:
        // run.MP4 is an MP4. A name without an ending, or with one like .bin, means raw frames,
        // while .AVI is a usage error in the table of bad lines below.
        Record_format format;
        // The duration is in seconds, 0 if none was given: 2m is 2 * 60 = 120, 1h is 3600, and 1.5
        // without a unit is 1.5 s. The default rate follows the chosen format and not the file
        // name, so "run.mkv -t raw" gets 0 like other raw recordings.
        double duration, fps;
        // Tells a count the user asked for from the default: frames is 1 without --frames too, so
        // the number alone cannot say whether the recording has to stop there.
        bool frames_limited;
    } const rows[] = {
        {"record -o run.mkv", Record_format::MKV, 0, default_container_fps, false},
        {"record -o run.MP4 --duration 30s", Record_format::MP4, 30, default_container_fps, false},
        {"record -o run.webm --duration 2m --fps 10", Record_format::WEBM, 120, 10, false},
        {"record -o run.raw --duration 1h", Record_format::RAW, 3600, 0, false},
        {"record -o run --duration 1.5", Record_format::RAW, 1.5, 0, false},
        {"record -o run.bin --frames 3", Record_format::RAW, 0, 0, true},
        {"record -o - -t mkv", Record_format::MKV, 0, default_container_fps, false},
        {"record -o run.mkv -t raw", Record_format::RAW, 0, 0, false},
    };
    for (Row const &row : rows) {
        Options const o = parse(words(row.line));
        EXPECT_EQ(o.record_format, row.format) << row.line;
        // Exact comparison of doubles works here because 30, 120, 3600 and 1.5 have exact binary
        // forms; a row such as 0.1 would depend on how the parser rounds.
        EXPECT_EQ(o.duration, row.duration) << row.line;
        EXPECT_EQ(o.fps, row.fps) << row.line;
        EXPECT_EQ(o.frames_limited, row.frames_limited) << row.line;
    }

    Options const video = parse(words("record -o v.mkv --codec ffv1 --quality 0 --quiet"));
    EXPECT_EQ(video.codec, "ffv1");
    // 0 is a legal quality for a recording, whose range is 0 to 100; for a snapshot the range
    // starts at 1.
    EXPECT_EQ(video.record_quality, 0u);
    EXPECT_TRUE(video.quiet);
    // The name "v" has no ending and so means raw frames, which --timestamps requires; with x.mkv
    // the same option is refused.
    EXPECT_EQ(parse(words("record -o v --timestamps t.txt")).timestamps, "t.txt");
}

TEST(Host_options, snapshot_takes_o_and_mount_passes_fuse_options_on)
{
    // With -o naming the output, the one argument left is the path; without -o it would be taken
    // as the output file. The ending .jpg selects JPEG although the error texts list the format as
    // "jpeg".
    Options const snapshot = parse(words("snapshot /dev/screen -o shot.jpg --quiet"));
    EXPECT_EQ(snapshot.path, "/dev/screen");
    EXPECT_EQ(snapshot.output, "shot.jpg");
    EXPECT_EQ(snapshot.image_format, Image_format::JPEG);
    EXPECT_TRUE(snapshot.quiet);
    EXPECT_EQ(parse(words("snapshot -o shot.png")).path, "/dev/capture");

    Options const mount = parse(words("mount /m -o allow_other -o ro,noatime"));
    EXPECT_EQ(mount.output, "/m");
    // For mount, -o is a FUSE option and not a file. Repeated ones are kept in order, and a list
    // with commas stays one string.
    EXPECT_EQ(mount.fuse_options, (std::vector<std::string>{"allow_other", "ro,noatime"}));
}

TEST(Host_options, global_options)
{
    Options const o = parse(words("--config <vfs/> --plugin-dir /p --ram 512K --trace "
                                  "--capture-socket /s ls"));
    EXPECT_EQ(o.config, "<vfs/>");
    EXPECT_EQ(o.plugin_dir, "/p");
    // K counts 1024 bytes, so 512K is 524288.
    EXPECT_EQ(o.ram, 512u * 1024);
    EXPECT_TRUE(o.trace);
    EXPECT_EQ(o.capture_socket, "/s");

    // Parsed on a line of its own because --source and --capture-socket exclude each other. The
    // value after the equals sign keeps its colon.
    EXPECT_EQ(parse(words("--source=x11:7 ls")).source, "x11:7");
    // 3G is 3221225472 bytes, more than 32 bits hold, hence the ULL shift.
    EXPECT_EQ(parse_bytes("--ram", "3G"), 3ULL << 30);
    EXPECT_EQ(parse_bytes("--ram", "4096"), 4096u);
}

TEST(Host_options, the_service_is_named_asked_for_embedded_or_the_default)
{
    struct Row
    {
        char const *line;
        char const *environment; /* TARNIC_CAPTURE_SOCKET, or null */
        // An option on the command line beats the environment: --capture-socket replaces its path,
        // and --source, --view or --vnc-password-file choose the embedded service and leave the
        // socket empty. Only without any of these does the variable count, and without the
        // variable the default applies.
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
        // Set or cleared for each row before parse reads it, since the environment belongs to the
        // whole process: a value from the row before, or from the shell that started the tests,
        // would otherwise change the expected choice.
        if (row.environment)
            setenv("TARNIC_CAPTURE_SOCKET", row.environment, 1);
        else
            unsetenv("TARNIC_CAPTURE_SOCKET");
        Options const o = parse(words(row.line));
        EXPECT_EQ(o.service, row.service) << row.line;
        EXPECT_EQ(o.capture_socket, row.socket) << row.line;
    }
    // Later tests in this process must not inherit a socket from the last row.
    unsetenv("TARNIC_CAPTURE_SOCKET");
}

TEST(Host_options, help_of_the_program_and_of_each_command)
{
    EXPECT_TRUE(parse(words("--help")).help);
    // --help lifts the demand for an output file; a bare "snapshot" is a usage error.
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
        // A part of the message, so a row pins down only the words that matter to it.
        char const *says;
    };
    // Several rows sit at a limit. 2147483647 fits an int and is still refused, as --frames ends
    // at 1000000000. 99999999999999999 fits 64 bits, but times 2^30 for the G it is about 1e26 and
    // does not, so the multiplication has to be checked too. Durations take plain decimal numbers
    // with a unit: 1e3, a sign or a bare "s" fail.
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
        {"record -o rec.AVI", "record writes mkv, mp4, webm or raw, not avi (or name the format "
                              "with -t)"},
        {"record -o x -t gif", "unknown recording format 'gif' (mkv, mp4, webm or raw)"},
        {"record -o x.raw --codec ffv1", "--codec and --quality are for videos"},
        {"record -o x.mkv --timestamps t", "--timestamps is for raw frames"},
        {"record -o x.mkv --quality 101", "--quality needs a number from 0 to 100, not '101'"},
        {"record -o x --duration 0", "--duration needs a time such as 30s, 2m, 1h or 90"},
        {"record -o x --duration 3d", "--duration needs a time"},
        {"record -o x --duration -1s", "--duration needs a time"},
        {"record -o x --duration 1e3", "--duration needs a time"},
        {"record -o x --duration s", "--duration needs a time"},
        {"mount /m -o", "-o needs a value"},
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
            // Reached only if parse did not throw. The failure is not fatal, so the remaining rows
            // still run; an exception of another type leaves the loop and fails the test.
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
    // The type becomes part of a file name, so slashes and dots, which could lead out of the
    // plug-in directory, are refused along with the empty name. The last two rows mark the length
    // limit: 63 characters pass, 64 do not.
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
    // A missing leading slash is added, and "." and ".." are resolved: in /dev/../dev/capture the
    // ".." cancels the first dev. An empty path is the root, and a trailing slash is kept.
    Row const rows[] = {
        {"//dev/./capture", "/dev/capture"},
        {"dev/capture", "/dev/capture"},
        {"/dev/../dev/capture", "/dev/capture"},
        {"/", "/"},
        {"", "/"},
        {"/dev/", "/dev/"},
    };
    for (Row const &row : rows) EXPECT_EQ(normalised(row.in), row.out) << row.in;

    // 601 characters are too long, and are reported as a Vfs_error and not as the Usage_error of
    // the option parser.
    EXPECT_THROW(normalised("x" + std::string(600, 'a')), Vfs_error);
}
