// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-vfs under careless and hostile input: each bad input ends with one
 * exact line and exit status, configurations are bounded and checked before
 * anything is built, errors name their real cause, and outputs are never
 * half-written (on a full disk too: a small tmpfs).
 */
#include "host_fixture.h"

#include "support/x_server.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

using namespace Test;

namespace {

// Runs tarnic-vfs as a child process on bad input and compares its exit status and error text with
// literal strings, so a changed word in a message fails a test here. Bad command lines are rows of
// a table: arguments go in through vfs(), status and stderr come back in a Result. The later tests
// need a live partner (a capture service, an X server, a nearly full tmpfs) and first wait until
// the partner or the recording has reached a known state, as the processes run side by side. The
// directory is then listed to see which files a failed or stopped run leaves.
struct Row
{
    std::string what;
    std::vector<std::string> args;
    // 2 in the rows with a bad option or configuration, 1 in those where the command line is
    // accepted and the target or the service then fails.
    int status;
    std::string err; /* the whole of stderr */
};

// The checks are EXPECT, so one wrong row does not hide the rows after it, and `what` tells which
// row it was.
void expect_rows(std::vector<Row> const &rows)
{
    for (Row const &row : rows) {
        Result const r = vfs(row.args);
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.shown();
        // Compared as a whole, not searched: a second line, or a warning before the error, fails
        // the row as well.
        EXPECT_EQ(r.err, row.err) << row.what;
    }
}

/* the entries of a directory, to see that no temporary file is left */
std::vector<std::string> entries(std::string const &dir)
{
    std::vector<std::string> names;
    for (auto const &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename());
    // directory_iterator promises no order, so the names are sorted to be comparable with a
    // literal list, which has to be in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

// How messages about a configuration given inline begin; one read with @FILE names its file in the
// parentheses instead. The careless configurations below also rely on it starting with the 12
// characters "tarnic-vfs: ".
std::string const checked = "tarnic-vfs: the VFS configuration (--config) ";

} /* namespace */

TEST(Host_input, bad_inputs_end_with_one_exact_line)
{
    Temp_dir dir;

    /* 100,000 levels, under the size limit: refused at the 65th level, at once */
    std::string deep;
    // 100,000 times 3 bytes to open and 4 to close is 700,000 bytes, below the limit of 1,048,576,
    // so the depth is what gets refused and not the size. Each <d> takes 3 columns, so the 65th
    // starts at 64 * 3 + 1 = 193, the column in the expected message.
    for (int i = 0; i < 100000; i++) deep += "<d>";
    for (int i = 0; i < 100000; i++) deep += "</d>";
    write_file(dir / "deep.xml", deep);
    // 6 bytes of valid XML and 1,048,576 spaces: 6 bytes over the limit, so only the size can be
    // the reason for the refusal.
    write_file(dir / "big.xml", "<vfs/>" + std::string(1 << 20, ' '));
    // Serves two checks: its path is given without the @ in one row, and it has to be in the
    // listing at the end.
    write_file(dir / "old", "old");
    std::string const deep_origin = "configuration file '" + (dir / "deep.xml") + "'";

    expect_rows({
        {"deep nesting",
         {"--config", "@" + (dir / "deep.xml"), "ls"},
         2,
         "tarnic-vfs: the VFS configuration (" + deep_origin +
             ") nests deeper than 64 levels at line 1, column 193\n"},
        {"an endless configuration",
         {"--config", "@/dev/zero", "ls"},
         2,
         "tarnic-vfs: the VFS configuration (configuration file '/dev/zero') is larger than 1 MiB "
         "(1048576 bytes) (see tarnic-vfs --help)\n"},
        {"a large configuration",
         {"--config", "@" + (dir / "big.xml"), "ls"},
         2,
         "tarnic-vfs: the VFS configuration (configuration file '" + (dir / "big.xml") +
             "') is larger than 1 MiB (1048576 bytes) (see tarnic-vfs --help)\n"},
        {"an unclosed root",
         {"--config", "<vfs><dir name=\"dev\"><capture/></dir>", "ls"},
         2,
         checked + "is malformed at line 1, column 1: <vfs> is never closed\n"},
        {"a wrong end tag",
         {"--config", "<vfs>\n  <dir name=\"dev\">\n  </vfs>", "ls"},
         2,
         checked +
             "is malformed at line 3, column 3: </vfs> does not close <dir> of line 2, column 3\n"},
        {"an unclosed quote",
         {"--config", "<vfs><dir name=\"dev></dir></vfs>", "ls"},
         2,
         checked + "is malformed at line 1, column 6: a '<' that starts no valid tag\n"},
        {"an end tag first",
         {"--config", "</x><vfs/>", "ls"},
         2,
         checked + "is malformed at line 1, column 1: </x> closes no element\n"},
        {"the @ forgotten",
         {"--config", dir / "old", "ls"},
         2,
         checked + "is no XML; did you mean --config @" + (dir / "old") + "?\n"},
        {"no XML at all",
         {"--config", "", "ls"},
         2,
         checked + "is malformed at line 1, column 1: no XML element\n"},
        {"a name with a slash",
         {"--config", "<vfs><dir name=\"a/b\"><capture/></dir></vfs>", "ls"},
         2,
         checked + "gives <dir> at line 1, column 6 the name \"a/b\", which holds a '/'\n"},
        {"control characters in a name",
         {"--config", "<vfs><capture name=\"x/\x1b[2J\ny\"/></vfs>", "ls"},
         2,
         checked + "gives <capture> at line 1, column 6 the name \"x/\\x1b[2J\\ny\", which holds "
                   "a '/'\n"},
        {"an unknown source",
         {"--source", "foo", "ls"},
         2,
         "tarnic-vfs: unknown source 'foo' (pattern, "
         "x11[:DISPLAY[,cursor][,output=NAME|,window=ID|,window-name=TEXT]], image:FILE.png, "
         "wayland[:SOCKET[,output=NAME][,cursor]], vnc:HOST[:DISPLAY], vnc:HOST::PORT, "
         "portal[:[output=NAME][,window][,cursor]], pipewire:NODE) (see tarnic-vfs --help)\n"},
        {"frames beyond the limit",
         {"read", "/dev/capture", "--frames", "2147483647", "-o", dir / "x"},
         2,
         "tarnic-vfs: --frames needs a number from 1 to 1000000000, not '2147483647' (see "
         "tarnic-vfs --help)\n"},
        {"an empty socket path",
         {"--capture-socket", "", "ls"},
         2,
         "tarnic-vfs: --capture-socket needs the path of a tarnic-capture socket (see tarnic-vfs "
         "--help)\n"},
        {"a directory as the target",
         {"read", "/dev/capture", "-o", dir.path()},
         1,
         "tarnic-vfs: cannot write '" + dir.path() + "': it is a directory\n"},
        {"a device as the target",
         {"read", "/dev/capture", "-o", "/dev/zero"},
         1,
         "tarnic-vfs: cannot write '/dev/zero': it is no regular file\n"},
        {"a new file in /dev",
         {"snapshot", "/dev/capture", "/dev/capture"},
         1,
         "tarnic-vfs: cannot write '/dev/capture': /dev holds devices, not files (a path of the "
         "VFS where a file was meant?)\n"},
        {"an unreachable service",
         {"--capture-socket", dir / "none.sock", "read", "/dev/capture", "-o", dir / "x"},
         1,
         "tarnic-vfs: cannot open /dev/capture: cannot reach the capture service at " +
             (dir / "none.sock") + ": No such file or directory\n"},
    });
    // Only the three input files are left: the rows that name dir / "x" as their target created
    // neither it nor a temporary file.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"big.xml", "deep.xml", "old"}));
}

TEST(Host_input, careless_configurations_are_built_with_warnings)
{
    // 70 characters against the 63 that are kept, so the label is cut and the warning has to
    // appear.
    std::string const long_label(70, 'l');
    struct Warned
    {
        // `err` is again the whole of stderr, which for the first row is two lines: the malformed
        // place, then what is skipped because of it.
        std::string what, config, err;
    } const rows[] = {
        {"a skipped sub-node", "<vfs><dir name=\"dev\"></x><capture/></vfs>",
         checked +
             "is malformed at line 1, column 22: </x> does not close <dir> of line 1, "
             "column 6\n" +
             "tarnic-vfs: warning: the VFS configuration (--config): <dir> at line 1, column 6 "
             "is not well-formed and is skipped, with the 1 sub-node after it\n"},
        {"a typo in an attribute", "<vfs><dir name=\"dev\"><capture labl=\"cam\"/></dir></vfs>",
         "tarnic-vfs: warning: the VFS configuration (--config): <capture> at line 1, column 22 "
         "has no attribute 'labl' (a capture has name and label); it is ignored\n"},
        {"a label that is cut",
         "<vfs><dir name=\"dev\"><capture label=\"" + long_label + "\"/></dir></vfs>",
         "tarnic-vfs: warning: the VFS configuration (--config): the label of <capture> at line "
         "1, column 22 is cut to 63 characters\n"},
    };
    // Listing "/" is enough to have the configuration built. Status 0 is the point of these rows:
    // the same kind of mistake that ends a run elsewhere only warns here, since the rest of the
    // tree can still be used.
    for (Warned const &row : rows) {
        Result const r = vfs({"--config", row.config, "ls", "/"});
        EXPECT_EQ(r.status, 0) << row.what << "\n" << r.shown();
        /* the first row's malformed line is a warning too */
        std::string const expected =
            row.err.rfind(checked, 0) == 0 ? "tarnic-vfs: warning: " + row.err.substr(12) : row.err;
        // For the first row substr(12) has dropped "tarnic-vfs: " and put "tarnic-vfs: warning: "
        // in its place; the other rows spell their warning out and are compared as they stand.
        EXPECT_EQ(r.err, expected) << row.what;
    }
}

TEST(Host_input, binary_frames_are_not_written_to_a_terminal)
{
    // The program is run directly and not through vfs(), because its standard output has to be a
    // terminal for the refusal to happen.
    Result const r = run_in_terminal({vfs_binary(), "read", "/dev/capture"});
    EXPECT_EQ(r.status, 1) << r.shown();
    // The message is looked for in `out`, and ends in \r\n because a terminal turns each \n
    // written to it into \r\n.
    EXPECT_EQ(r.out, "tarnic-vfs: refusing to write binary frames to a terminal: give -o FILE, or "
                     "-o - into a pipe\r\n");
}

TEST(Host_input, refusals_name_their_real_cause)
{
    // One service for all the refusals: labels beginning with "ok" are allowed, and one session at
    // a time. The two label refusals come before the holder takes that session, so a full service
    // cannot be their reason.
    Service service({"--allow-label", "ok", "--max-sessions", "1"});
    Temp_dir dir;

    /* a label outside the allowed prefixes is refused for that reason */
    Result const refused =
        vfs({"--capture-socket", service.socket_path(), "--config",
             "<vfs><capture label=\"nope\"/></vfs>", "read", "/capture", "-o", dir / "x"});
    EXPECT_EQ(refused.status, 1) << refused.shown();
    EXPECT_EQ(refused.err, "tarnic-vfs: cannot open /capture: the capture service at " +
                               service.socket_path() +
                               " refused the session for the label \"nope\" (label not allowed)\n");

    /* control characters in a label (C0, C1 and raw bytes) are shown escaped, whatever the refusal
     */
    Result const shown = vfs({"--capture-socket", service.socket_path(), "--config",
                              "<vfs><capture label=\"a\nb\x1b[31m\xc2\x9b\x9b\"/></vfs>", "read",
                              "/capture", "-o", dir / "x"});
    EXPECT_EQ(shown.status, 1) << shown.shown();
    EXPECT_EQ(shown.err, "tarnic-vfs: cannot open /capture: the capture service at " +
                             service.socket_path() +
                             " refused the session for the label \"a\\nb\\x1b[31m\\u009b\\x9b\" "
                             "(malformed "
                             "arguments)\n");

    /* with the one session taken, the next one is refused for that reason */
    std::string const config = "<vfs><capture label=\"ok\"/></vfs>";
    // 100,000 frames at 20 a second would take 5,000 seconds, so the recording cannot end by
    // itself and give the session back while the test still needs it taken.
    Background holder({vfs_binary(), "--capture-socket", service.socket_path(), "--config", config,
                       "record", "/capture", "--frames", "100000", "--fps", "20", "-o",
                       dir / "held.raw"},
                      dir / "holder.log");
    // The holder starts in the background. Without this wait the next command could get the only
    // session and succeed.
    ASSERT_TRUE(eventually([&] {
        return service.log().find("session opened, label \"ok\"") != std::string::npos;
    })) << service.log();

    Result const full = vfs({"--capture-socket", service.socket_path(), "--config", config, "read",
                             "/capture", "-o", dir / "y"});
    EXPECT_EQ(full.status, 1) << full.shown();
    EXPECT_EQ(full.err,
              "tarnic-vfs: cannot open /capture: the capture service at " + service.socket_path() +
                  " has too many sessions to open one for the label \"ok\" (its limit of 1 "
                  "sessions at once is reached (--max-sessions raises it))\n");

    /* SIGINT ends the recording with the whole frames so far, under the target's name, once
       it has one (its frames go to a temporary file beside the target) */
    ASSERT_TRUE(eventually([&] {
        // The temporary name is not known in full, so its prefix is searched for. A size of at
        // least 640 * 480 * 4 = 1,228,800 bytes means one whole frame is there; an earlier SIGINT
        // could find nothing to keep.
        for (auto const &file : std::filesystem::directory_iterator(dir.path()))
            if (file.path().filename().string().rfind(".tarnic-vfs-", 0) == 0 &&
                file.file_size() >= FRAME_BYTES)
                return true;
        return false;
    })) << holder.log();
    holder.signal(SIGINT);
    // Stopping by SIGINT counts as success, status 0, unlike the lost X server in the next test.
    EXPECT_EQ(holder.wait(30), 0) << holder.log();
    std::uintmax_t const size = std::filesystem::file_size(dir / "held.raw");
    EXPECT_GE(size, FRAME_BYTES);
    // No remainder means that the file was not cut within a frame.
    EXPECT_EQ(size % FRAME_BYTES, 0u);
    // The count in the message has to agree with the file's size. The compared text stops at
    // "frame", so it fits both "1 frame" and "2 frames".
    EXPECT_EQ(holder.log().rfind("tarnic-vfs: record stopped by SIGINT: '" + (dir / "held.raw") +
                                     "' holds " + std::to_string(size / FRAME_BYTES) + " frame",
                                 0),
              0u)
        << holder.log();
}

TEST(Host_input, an_x_server_that_goes_away_is_named_without_trace)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb x(640, 480);
    // An empty display name means that the server did not come up; its log then says why.
    ASSERT_NE(x.display(), "") << x.log();
    Temp_dir dir;

    // Far more frames than the test waits for, so that the loss of the server is what ends the
    // recording.
    Background host({vfs_binary(), "--source", "x11:" + x.display(), "record", "--frames", "100000",
                     "--fps", "20", "-o", dir / "v.raw"},
                    dir / "host.log");
    // The server may go only after one whole frame is in the temporary file; before that, the run
    // could fail in another way and leave no v.raw to look at.
    ASSERT_TRUE(eventually([&] {
        for (std::string const &name : entries(dir.path()))
            if (name.rfind(".tarnic-vfs-", 0) == 0 &&
                std::filesystem::file_size(dir / name) >= FRAME_BYTES)
                return true;
        return false;
    })) << host.log();
    x.kill_hard();

    // Status 1 although frames were kept: the recording did not end as asked.
    EXPECT_EQ(host.wait(30), 1) << host.log();
    std::string const log = host.log();
    /* the frames before stay, in the file under its name */
    std::uintmax_t const size = std::filesystem::file_size(dir / "v.raw");
    EXPECT_EQ(size % FRAME_BYTES, 0u);
    std::string const frames = std::to_string(size / FRAME_BYTES);
    // The cause comes first and then what the file holds, with the frame count worked out from the
    // size of the file on disk.
    EXPECT_EQ(log.rfind("tarnic-vfs: the embedded capture service could not capture: \"x11 "
                        "source: the connection to the X server is lost\"; '" +
                            (dir / "v.raw") + "' holds " + frames + " frame",
                        0),
              0u)
        << log;
    // One line in all, so neither an X library nor the embedded service has added words of its
    // own.
    EXPECT_EQ(count_lines(log), 1u) << log;
    // The temporary file is gone, as its content now stands under the target's name; host.log is
    // the test's own.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"host.log", "v.raw"}));
}

TEST(Host_input, a_full_disk_leaves_the_old_file_untouched)
{
    Temp_dir dir;
    std::string const disk = dir / "disk";
    std::filesystem::create_directory(disk);
    // Mounting needs privileges that a usual test run lacks, hence a skip and not a failure. 4 KiB
    // hold the short old file, but not a raw frame of 1,228,800 bytes.
    if (mount("tarnic-test", disk.c_str(), "tmpfs", 0, "size=4k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // Made only after the mount has succeeded, so a skipped run unmounts nothing. Locals go in
    // reverse order, so the tmpfs is detached before the Temp_dir around it ends, also when a
    // check returns early.
    struct Unmount
    {
        std::string path;
        // MNT_DETACH takes the mount out of the tree at once, even if something still has a file
        // open on it.
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } const unmount{disk};

    std::string const file = disk + "/out";
    // One case for each command that writes a file; all are held to the same rule.
    struct Case
    {
        char const *what;
        std::vector<std::string> args;
    } const cases[] = {
        {"record", {"record", "--frames", "3", "-o", file}},
        {"read", {"read", "/dev/capture", "--frames", "2", "-o", file}},
        {"snapshot", {"snapshot", "/dev/capture", file}},
    };
    for (Case const &c : cases) {
        // Written anew for each case, so that one case that spoils the file does not fail the
        // next.
        write_file(file, "the old content");
        Result const r = vfs(c.args);
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.shown();
        // Only the start is compared; what may follow the system's reason is left open.
        EXPECT_EQ(
            r.err.rfind("tarnic-vfs: cannot write '" + file + "': No space left on device", 0), 0u)
            << c.what << "\n"
            << r.err;
        EXPECT_EQ(read_file(file), "the old content") << c.what;
        // The failed attempt's temporary file has to be gone as well; otherwise it would go on
        // using up the full disk.
        EXPECT_EQ(entries(disk), (std::vector<std::string>{"out"})) << c.what;
    }
}
