// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-vfs end to end with its embedded capture service: the real binary,
 * the real plug-in loaded from the build's lib directory, the test card.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <signal.h>
#include <sys/stat.h>

using namespace Test;

TEST(Host_vfs, ls_shows_the_capture_file_and_its_hidden_directory)
{
    Result const dev = vfs({"ls", "/dev"});
    ASSERT_EQ(dev.status, 0) << dev.shown();
    EXPECT_TRUE(has_line(dev.out, "file rw- capture")) << dev.shown();
    EXPECT_TRUE(has_line(dev.out, "dir  rwx .capture")) << dev.shown();
    // The two lines above may come in either order; the count rules out a third entry.
    EXPECT_EQ(count_lines(dev.out), 2u) << dev.shown();

    Result const root = vfs({"ls"});
    ASSERT_EQ(root.status, 0) << root.shown();
    EXPECT_EQ(root.out, "dir  rwx dev\n");

    Result const hidden = vfs({"ls", "/dev/.capture"});
    ASSERT_EQ(hidden.status, 0) << hidden.shown();
    EXPECT_EQ(hidden.out, "");

    // Listing a file gives one line with its bare name, not its path.
    Result const file = vfs({"ls", "/dev/capture"});
    ASSERT_EQ(file.status, 0) << file.shown();
    EXPECT_EQ(file.out, "file rw- capture\n");

    /* a merged listing follows the configuration, the capture file before its directory */
    Result const ordered =
        vfs({"--config", "<vfs><capture name=\"screen\"/><dir name=\"a\"/></vfs>", "ls", "/"});
    // Order is the point here, so the whole output is compared instead of single lines.
    ASSERT_EQ(ordered.status, 0) << ordered.shown();
    EXPECT_EQ(ordered.out, "file rw- screen\ndir  rwx .screen\ndir  rwx a\n");
}

TEST(Host_vfs, stat_of_normalised_paths)
{
    struct Row
    {
        char const *path;
        char const *type_line;
        char const *flags_line;
        char const *inode_line;
    };
    // The first three rows must agree: a doubled slash and "." are dropped, ".." goes back up one
    // level, and a path without a leading slash starts at the root.
    Row const rows[] = {
        {"/dev/capture", "type:  file (node type 3)", "flags: rw-", "inode: 1"},
        {"//dev/./capture", "type:  file (node type 3)", "flags: rw-", "inode: 1"},
        {"dev/../dev/capture", "type:  file (node type 3)", "flags: rw-", "inode: 1"},
        {"/dev", "type:  dir (node type 0)", "flags: rwx", "inode: 1"},
        {"/", "type:  dir (node type 0)", "flags: rwx", "inode: 1"},
        {"/dev/.capture", "type:  dir (node type 0)", "flags: rwx", "inode: 1"},
    };
    for (Row const &row : rows) {
        Result const r = vfs({"stat", row.path});
        ASSERT_EQ(r.status, 0) << row.path << "\n" << r.shown();
        EXPECT_TRUE(has_line(r.out, row.type_line)) << row.path << "\n" << r.out;
        EXPECT_TRUE(has_line(r.out, row.flags_line)) << row.path << "\n" << r.out;
        EXPECT_TRUE(has_line(r.out, row.inode_line)) << row.path << "\n" << r.out;
        // The capture file reports size 0 like the directories, although reading it delivers
        // frames; its size says nothing about the data to expect.
        EXPECT_TRUE(has_line(r.out, "size:  0")) << row.path << "\n" << r.out;
    }
}

TEST(Host_vfs, snapshots_are_the_test_card_frames)
{
    Temp_dir dir;

    // A single operand is the output file; the path to capture then takes its default.
    Result const one = vfs({"snapshot", dir / "one.png"});
    ASSERT_EQ(one.status, 0) << one.shown();
    Png const png = decode_png(dir / "one.png");
    EXPECT_EQ(png.width, 640u);
    EXPECT_EQ(png.height, 480u);
    EXPECT_EQ(png.bit_depth, 8);
    EXPECT_EQ(png.color_type, 2 /* RGB */);
    EXPECT_EQ(difference(png, test_card(0)), "");

    /* consecutive reads of one open file: the session's frames 0 and 1 */
    Result const two = vfs({"snapshot", "//dev/./capture", dir / "shot.png", "--frames", "2"});
    ASSERT_EQ(two.status, 0) << two.shown();
    // With several frames a number goes before the extension: shot.png becomes shot-1.png and
    // shot-2.png. Files count from 1 while the test card's frames count from 0, so shot-2 holds
    // frame 1.
    Png const first  = decode_png(dir / "shot-1.png");
    Png const second = decode_png(dir / "shot-2.png");
    EXPECT_EQ(difference(first, test_card(0)), "");
    EXPECT_EQ(difference(second, test_card(1)), "");
    // If frames 0 and 1 looked the same, the comparisons above could not notice a frame delivered
    // twice.
    EXPECT_NE(first.rgb, second.rgb);
}

/* "-" is stdout for a snapshot as for every output, not a file of that name */
TEST(Host_vfs, a_snapshot_to_a_dash_is_a_png_on_stdout)
{
    Result const r = vfs({"snapshot", "-"});
    ASSERT_EQ(r.status, 0) << r.shown();
    EXPECT_EQ(r.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

/* a chosen level changes the size of the file, never its pixels */
TEST(Host_vfs, a_png_level_gives_the_same_frame_in_a_smaller_file)
{
    Temp_dir dir;

    Result const fast   = vfs({"snapshot", dir / "fast.png"});
    // The level is given once as a separate argument and once after "=", so both spellings are
    // covered.
    Result const small  = vfs({"snapshot", dir / "small.png", "--png-level", "9"});
    Result const stored = vfs({"snapshot", dir / "stored.png", "--png-level=0"});
    ASSERT_EQ(fast.status, 0) << fast.shown();
    ASSERT_EQ(small.status, 0) << small.shown();
    ASSERT_EQ(stored.status, 0) << stored.shown();
    for (char const *file : {"fast.png", "small.png", "stored.png"})
        EXPECT_EQ(difference(decode_png(dir / file), test_card(0)), "") << file;

    // file_size throws when the file is missing, so the sizes are read only after all three runs
    // are known to have succeeded.
    auto const size = [&](char const *file) { return std::filesystem::file_size(dir / file); };
    EXPECT_LT(size("small.png"), size("fast.png"));
    // The pixels alone are 640 x 480 x 3 = 921600 bytes. PNG adds a filter byte per row and its
    // chunk headers, so a stored file must be strictly larger.
    EXPECT_GT(size("stored.png"), 640u * 480 * 3); /* level 0 stores the pixels uncompressed */
}

TEST(Host_vfs, read_and_record_deliver_raw_frames)
{
    Temp_dir dir;

    Result const read = vfs({"read", "/dev/capture", "--frames", "3", "-o", dir / "read.raw"});
    ASSERT_EQ(read.status, 0) << read.shown();

    // Pacing may change when frames are taken but not which ones: at 50 frames a second the
    // recording must hold the same three as the unpaced read.
    Result const record = vfs({"record", "--frames", "3", "--fps", "50", "-o", dir / "rec.raw"});
    ASSERT_EQ(record.status, 0) << record.shown();
    EXPECT_EQ(record.err, "") << "no progress line without a terminal";

    // Both commands run as separate processes with their own embedded service, so each begins at
    // frame 0 and one expected string serves for both.
    std::string const expected =
        frame_bytes(test_card(0)) + frame_bytes(test_card(1)) + frame_bytes(test_card(2));
    for (char const *file : {"read.raw", "rec.raw"}) {
        std::string const bytes = read_file(dir / file);
        EXPECT_EQ(bytes.size(), 3 * FRAME_BYTES) << file;
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data;
        // the size check above gives the readable hint.
        EXPECT_TRUE(bytes == expected) << file;
    }

    // Without --frames one frame is read, and without -o it goes to stdout.
    Result const stdout_read = vfs({"read", "/dev/capture"});
    ASSERT_EQ(stdout_read.status, 0) << stdout_read.shown();
    EXPECT_TRUE(stdout_read.out == frame_bytes(test_card(0)));
}

TEST(Host_vfs, a_signal_ends_the_wait_between_frames_at_once)
{
    /* the next frame is hours away: the signal, not the frame slot, ends the recording */
    for (int const signal : {SIGINT, SIGTERM}) {
        Temp_dir dir;
        // 0.0001 frames a second puts 10000 seconds, about 2.8 hours, between frames, so a
        // recording that ends within the 10 second wait below was ended by the signal.
        Background record(
            {vfs_binary(), "record", "--frames", "3", "--fps", "0.0001", "-o", dir / "v.raw"},
            dir / "record.log");
        // The recording grows in a file named .tarnic-vfs-* beside its destination. Waiting until
        // that file holds exactly one frame keeps the signal from arriving before the frame is
        // complete, which would make the expected content and message uncertain.
        ASSERT_TRUE(eventually([&] {
            for (auto const &entry : std::filesystem::directory_iterator(dir.path()))
                if (entry.path().filename().string().rfind(".tarnic-vfs-", 0) == 0 &&
                    entry.file_size() == FRAME_BYTES)
                    return true;
            return false;
        })) << record.log();

        record.signal(signal);
        // Stopping by signal counts as success: the status is 0 and the frame already taken
        // appears under the requested name.
        EXPECT_EQ(record.wait(10), 0) << record.log();
        EXPECT_TRUE(read_file(dir / "v.raw") == frame_bytes(test_card(0))) << signal;
        // The whole log is compared, so the line must name the right signal and nothing else may
        // be printed.
        EXPECT_EQ(record.log(), std::string("tarnic-vfs: record stopped by ") +
                                    (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": '" +
                                    (dir / "v.raw") + "' holds 1 frame\n");
    }
}

TEST(Host_vfs, record_and_snapshot_show_their_progress_on_a_terminal)
{
    Temp_dir dir;
    // The measured frame rate lies between start and end and is left unmatched. The sizes follow
    // from three 640x480 frames: raw at 4 bytes a pixel is 3686400 bytes, shown as 3.7 MB, and ppm
    // at 3 bytes a pixel is 2764800, shown as 2.8 MB. The elapsed time must still read zero
    // seconds.
    struct Row
    {
        std::vector<std::string> args;
        std::string start, end; /* of the last line */
    } const rows[] = {
        {{"record", "--frames", "3", "-o", dir / "v.raw"},
         "\rrecording /dev/capture: 0:00:00, 3 frames, ",
         " fps, 3.7 MB\033[K\r\n"},
        {{"snapshot", "--frames", "3", "-t", "ppm", "-o", dir / "s"},
         "\rsnapshot /dev/capture: 0:00:00, 3 frames, ",
         " fps, 2.8 MB\033[K\r\n"},
    };
    for (Row const &row : rows) {
        std::vector<std::string> args{vfs_binary()};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Result const r = run_in_terminal(args);
        ASSERT_EQ(r.status, 0) << r.shown();
        // The line is redrawn in place after a carriage return, so the output may hold several
        // versions of it; the search from the back finds the last.
        std::size_t const start = r.out.rfind(row.start);
        ASSERT_NE(start, std::string::npos) << r.out;
        // The subtraction cannot wrap: start was found in the output and is longer than end.
        EXPECT_EQ(r.out.substr(r.out.size() - row.end.size()), row.end) << r.out;

        // The second run writes to the same names, so it also shows that existing output files are
        // replaced without a message.
        args.push_back("--quiet");
        Result const quiet = run_in_terminal(args);
        ASSERT_EQ(quiet.status, 0) << quiet.shown();
        EXPECT_EQ(quiet.out, "") << "--quiet";
    }
}

TEST(Host_vfs, a_snapshot_series_that_fails_part_way_keeps_what_came_before)
{
    Temp_dir dir;
    // A directory in place of the second output makes that write fail whatever the user's
    // permissions, even for root.
    std::filesystem::create_directory(dir / "s-2.png");
    // The series stops at the first failure: file 1 stays complete and file 3 is never created.
    Result const r = vfs({"snapshot", "--frames", "3", "-o", dir / "s.png"});
    EXPECT_EQ(r.status, 1) << r.shown();
    EXPECT_EQ(r.err, "tarnic-vfs: cannot write '" + (dir / "s-2.png") + "': it is a directory\n");
    EXPECT_EQ(difference(decode_png(dir / "s-1.png"), test_card(0)), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "s-3.png"));
}

TEST(Host_vfs, raw_frames_decode_with_ffmpeg)
{
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";

    // ffmpeg comes last in the pipe, so the shell reports its status. Its messages go to stderr
    // and are redirected into the output searched below. bgr0 means four bytes a pixel: blue,
    // green, red and one unused.
    Result const r = shell(
        vfs_binary() + " read /dev/capture --frames 3 | ffmpeg -hide_banner -nostdin -f rawvideo"
                       " -pixel_format bgr0 -video_size 640x480 -i - -f null - 2>&1");
    ASSERT_EQ(r.status, 0) << r.shown();
    // ffmpeg pads the frame count to five columns, hence the four spaces before the 3.
    EXPECT_NE(r.out.find("frame=    3"), std::string::npos) << r.out;
}

TEST(Host_vfs, a_configured_name_and_label)
{
    Temp_dir dir;
    write_file(dir / "vfs.xml", "<vfs>\n"
                                "  <dir name=\"dev\">\n"
                                "    <capture name=\"screen\" label=\"desk-7\"/>\n"
                                "  </dir>\n"
                                "</vfs>\n");
    // The "@" makes the option's value the name of a file to read; without it the value is the XML
    // itself.
    std::string const config = "--config=@" + (dir / "vfs.xml");

    Result const ls = vfs({config, "ls", "/dev"});
    ASSERT_EQ(ls.status, 0) << ls.shown();
    EXPECT_TRUE(has_line(ls.out, "file rw- screen")) << ls.out;
    EXPECT_TRUE(has_line(ls.out, "dir  rwx .screen")) << ls.out;

    /* the embedded service's log, shown with --trace, names the session's label */
    Result const snap = vfs({config, "--trace", "snapshot", "/dev/screen", dir / "s.png"});
    ASSERT_EQ(snap.status, 0) << snap.shown();
    EXPECT_NE(snap.err.find("session opened, label \"desk-7\""), std::string::npos) << snap.err;
    EXPECT_EQ(difference(decode_png(dir / "s.png"), test_card(0)), "");

    // The given configuration replaces the default tree instead of adding to it, so the usual name
    // is gone.
    Result const old = vfs({config, "stat", "/dev/capture"});
    EXPECT_EQ(old.status, 1) << old.shown();
}

TEST(Host_vfs, trace_shows_every_remote_call_with_its_result)
{
    Result const r = vfs({"--trace", "read", "/dev/capture", "--frames", "2", "-o", "/dev/null"});
    ASSERT_EQ(r.status, 0) << r.shown();

    /* the open: the first buffer request is served, then the dataspace */
    std::string const open  = "trace: call buffer: 40 bytes, 0 caps (640x480)\n"
                              "trace: returned buffer: 4 bytes, 0 caps, result 0 (ok)\n"
                              "trace: call dataspace: 8 bytes, 0 caps\n"
                              "trace: returned dataspace: 0 bytes, 1 cap, result: the buffer's "
                              "dataspace\n";
    // Kept as a prefix of the trace line, so that it matches each read whatever follows the
    // position.
    std::string const call  = "trace: call capture_at: 16 bytes, 0 caps (at 0, 0)";
    std::size_t const first = r.err.find(call);
    ASSERT_NE(first, std::string::npos) << r.err;
    std::size_t const calls = r.err.find("trace: call ");
    ASSERT_NE(calls, std::string::npos) << r.err;
    // The text from the first call of any kind up to the first capture_at must be exactly the open
    // sequence, so an extra call or a changed order fails. Trace lines before the first call are
    // not compared.
    EXPECT_EQ(r.err.substr(calls, first - calls), open) << r.err;
    EXPECT_NE(r.err.find(call, first + 1), std::string::npos) << "one call per read\n" << r.err;
    EXPECT_NE(r.err.find("trace: returned capture_at: 48 bytes, 0 caps, result: changed"),
              std::string::npos)
        << r.err;

    /* the changed rectangle: all of a still picture first, then nothing */
    Result const still =
        vfs({"--source", "image:" TARNIC_TEST_DATA "/capture_rgb_37x23.png", "--trace", "read",
             "/dev/capture", "--frames", "2", "-o", "/dev/null"});
    // The changed area is the full 640x480 buffer although the picture is only 37x23. The second
    // read of the same picture must then report no change.
    ASSERT_EQ(still.status, 0) << still.shown();
    EXPECT_TRUE(has_line(still.err, "trace: returned capture_at: 48 bytes, 0 caps, result: "
                                    "changed 640x480+0+0"))
        << still.err;
    EXPECT_TRUE(has_line(still.err, "trace: returned capture_at: 48 bytes, 0 caps, result: "
                                    "nothing changed"))
        << still.err;

    // Without --trace a successful read leaves stderr empty.
    Result const quiet = vfs({"read", "/dev/capture", "-o", "/dev/null"});
    EXPECT_EQ(quiet.err, "");
}

TEST(Host_vfs, help_for_the_program_and_each_command)
{
    // Requested help is a success and goes to stdout, unlike the usage errors, which give status 2
    // and write to stderr.
    Result const all = vfs({"--help"});
    EXPECT_EQ(all.status, 0);
    for (char const *word : {"ls [PATH]", "stat PATH", "read PATH", "snapshot [PATH] OUT",
                             "record [PATH]", "mount MOUNTPOINT", "--capture-socket", "XRGB"})
        EXPECT_NE(all.out.find(word), std::string::npos) << word;

    for (char const *command : {"ls", "stat", "read", "snapshot", "record", "mount"}) {
        Result const one = vfs({command, "--help"});
        EXPECT_EQ(one.status, 0) << command;
        // rfind with position 0 can match only at the very start, so the usage line must come
        // first and name this command.
        EXPECT_EQ(one.out.rfind(std::string("usage: tarnic-vfs ") + command, 0), 0u)
            << command << "\n"
            << one.out;
    }
}

/* every failure is one line on stderr, and a status that tells usage from failure */
TEST(Host_vfs, failures_are_one_clear_line)
{
    Temp_dir dir;
    struct Row
    {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Status 2 is for a command line or configuration that cannot be understood, 1 for a
    // well-formed request that fails. So malformed XML gives 2, while a node type that is refused
    // or has no plug-in gives 1. The node type becomes part of a library's file name, as <nosuch>
    // and libvfs_nosuch.so show. In the --ram row, 100K is far below one raw frame of 640 x 480 x
    // 4 = 1228800 bytes.
    Row const rows[] = {
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"ls", "--bogus"}, 2, "unknown option '--bogus'"},
        {{}, 2, "no command given"},
        {{"stat", "/dev/nothing"}, 1, "no such file or directory: /dev/nothing"},
        {{"ls", "/nothing"}, 1, "no such file or directory: /nothing"},
        {{"read", "/dev/nothing"}, 1, "no such file: /dev/nothing"},
        {{"read", "/dev"}, 1, "/dev is a directory"},
        {{"snapshot", "/dev/capture", "/nonexistent-dir/x.png"},
         1,
         "cannot write '/nonexistent-dir/x.png'"},
        {{"--config", "<vfs><dir name=\"dev\"><nosuch/></dir></vfs>", "ls"},
         1,
         "cannot load the plug-in for <nosuch>: " TARNIC_LIB_DIR
         "/libvfs_nosuch.so: cannot open shared object file"},
        {{"--plugin-dir", dir.path(), "ls"},
         1,
         "cannot load the plug-in for <capture>: " + dir.path() + "/libvfs_capture.so"},
        {{"--config", "<vfs><a:b/></vfs>", "ls"}, 1, "refusing the node type 'a:b'"},
        {{"--config", "<vfs><a.b/></vfs>", "ls"}, 1, "refusing the node type 'a.b'"},
        {{"--config", "no xml here", "ls"}, 2, "is malformed at line 1, column 1: no XML element"},
        {{"--ram", "100K", "snapshot", dir / "x.png"},
         1,
         "out of RAM: the component's budget of 100K is exhausted (raise it with --ram)"},
        {{"--source", "image:/nonexistent.png", "ls"}, 1, "/nonexistent.png"},
        {{"stat", "/" + std::string(600, 'a')}, 1, "path too long"},
    };
    for (Row const &row : rows) {
        // The joined arguments identify the failing row in each message below.
        std::string shown;
        for (std::string const &a : row.args) shown += " " + a;

        Result const r = vfs(row.args);
        EXPECT_EQ(r.status, row.status) << shown << "\n" << r.shown();
        // One line exactly: a failure may not be reported a second time by an outer layer, nor be
        // silent.
        EXPECT_EQ(count_lines(r.err), 1u) << shown << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("tarnic-vfs: ", 0), 0u) << shown << "\n" << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << shown << "\n" << r.err;
        // Nothing may reach stdout, where a caller would take it for listing or frame data.
        EXPECT_EQ(r.out, "") << shown;
    }
}

TEST(Host_vfs, a_plug_in_is_loaded_from_the_plug_in_directory)
{
    /* a copy of the plug-in under another type name serves its own node type */
    Temp_dir dir;
    // The plug-in for <cam> is looked up as libvfs_cam.so, so the copy's file name alone creates
    // the new type. The directory holds no other plug-in.
    ASSERT_EQ(shell("cp " TARNIC_LIB_DIR "/libvfs_capture.so " + (dir / "libvfs_cam.so")).status,
              0);

    // The same type is used at the root and inside a directory, so one library must serve two
    // nodes of one tree. This run looks at the nested node, the next one at the root.
    Result const r =
        vfs({"--plugin-dir", dir.path(), "--config",
             "<vfs><cam name=\"a\"/><dir name=\"d\"><cam name=\"b\"/></dir></vfs>", "ls", "/d"});
    ASSERT_EQ(r.status, 0) << r.shown();
    EXPECT_TRUE(has_line(r.out, "file rw- b")) << r.out;

    Result const top =
        vfs({"--plugin-dir", dir.path(), "--config",
             "<vfs><cam name=\"a\"/><dir name=\"d\"><cam name=\"b\"/></dir></vfs>", "ls"});
    ASSERT_EQ(top.status, 0) << top.shown();
    EXPECT_TRUE(has_line(top.out, "file rw- a")) << top.out;
    EXPECT_TRUE(has_line(top.out, "dir  rwx d")) << top.out;
}
