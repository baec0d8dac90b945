// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-vfs mount: the VFS tree in Linux through a real FUSE mount, read by
 * ordinary tools. Skipped, with the reason, where FUSE cannot be used.
 */
#include "host_fixture.h"

#include "support/fuse_mount.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using namespace Test;

namespace {

/* the processes whose command line is that of a mount at `mount_point` */
std::vector<int> mount_processes(std::string const &mount_point)
{
    // Each argument in /proc/PID/cmdline ends with a NUL, so a process counts only when its last
    // two arguments are the mount command and this very mount point, spelt as it was typed. A
    // mount started with options after the mount point is not found, and neither is a shell that
    // holds the whole command line as one argument.
    std::vector<int> pids;
    // The NULs are added as single characters, because a string literal would be cut at its first
    // NUL when turned into a std::string.
    std::string const tail = std::string("mount") + '\0' + mount_point + '\0';
    std::unique_ptr<DIR, int (*)(DIR *)> const proc(opendir("/proc"), closedir);
    while (dirent const *entry = readdir(proc.get())) {
        // atoi gives 0 for names such as "self" or "meminfo", so only the process directories go
        // on.
        int const pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string const cmdline = read_file("/proc/" + std::string(entry->d_name) + "/cmdline");
        if (cmdline.size() >= tail.size() &&
            cmdline.compare(cmdline.size() - tail.size(), tail.size(), tail) == 0)
            pids.push_back(pid);
    }
    return pids;
}

/* which frame of a session's test card `bytes` is, or -1 when it is none of the first ones */
int card_frame(std::string const &bytes)
{
    // The cards are kept between calls and built only as far as a search gets: finding frame 2
    // builds cards 0 to 2, while bytes that match nothing build all 64.
    static std::vector<std::string> cards;
    for (unsigned k = 0; k < 64; k++) {
        // cards grows by one exactly when k reaches its end, so the index in the vector stays the
        // frame number.
        if (k == cards.size()) cards.push_back(frame_bytes(test_card(k)));
        if (bytes == cards[k]) return (int)k;
    }
    // Also the answer for empty or cut-off bytes, and for a card frame numbered 64 or higher.
    return -1;
}

/* the frames in `bytes`, one after the other */
std::vector<int> card_frames(std::string const &bytes)
{
    std::vector<int> frames;
    // substr shortens the last piece when the bytes do not divide evenly, so a trailing part of a
    // frame shows up as an extra -1 instead of being dropped.
    for (std::size_t at = 0; at < bytes.size(); at += FRAME_BYTES)
        frames.push_back(card_frame(bytes.substr(at, FRAME_BYTES)));
    return frames;
}

/* tarnic-vfs mount in front (-f), with `options` before the command and `mount_options` after */
struct Mount
{
    // The order of the members matters: point is made from dir, and fuse from both. They are
    // destroyed the other way round, so the mount is gone before its directory is removed.
    Temp_dir dir{};
    std::string const point = dir / "mnt";
    Fuse_mount fuse;
    // Borrowed from fuse, not owned; it serves the tests for the log, the signals and the exit
    // status of the host process.
    Background *const host = &fuse.server();

    explicit Mount(std::vector<std::string> const &options       = {},
                   std::vector<std::string> const &mount_options = {})
        : fuse(
              [&] {
                  // This runs while the arguments of fuse are being evaluated, so the mount point
                  // exists before Fuse_mount gets to start anything. A constructor cannot use
                  // ASSERT, hence the exception.
                  if (mkdir(point.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
                  std::vector<std::string> argv{vfs_binary()};
                  argv.insert(argv.end(), options.begin(), options.end());
                  // Global options such as --ram stand before the command word, the mount's own
                  // such as --linger after the mount point. -f keeps the host in the foreground,
                  // so that host is the serving process itself and can be signalled and waited
                  // for.
                  argv.insert(argv.end(), {"mount", "-f", point});
                  argv.insert(argv.end(), mount_options.begin(), mount_options.end());
                  return argv;
              }(),
              point, dir / "host.log")
    {}

    /*
     * Wait for the mount: "" once it is there, else why FUSE cannot be used
     * here. A host that fails for another reason fails the test.
     */
    std::string failed()
    {
        // The callers skip on any text that is not empty. For an unexpected failure that is still
        // right: ADD_FAILURE has been recorded by then, and googletest reports a test with a
        // failure as failed even when it skips afterwards.
        if (fuse.ready()) return "";
        std::string const log = host->log();
        // Both halves are needed: a host that is still running, or one that ended with another
        // message, is a real failure and must not pass as a missing FUSE.
        if (!host->running() && log.find("is /dev/fuse usable") != std::string::npos)
            return "FUSE mounts are not permitted here: " + log;
        ADD_FAILURE() << "no mount at " << point << "\n" << log;
        return "the mount did not appear";
    }

    // The path of the capture file in the default configuration; tests with a configuration of
    // their own build their paths from point.
    std::string file() const { return point + "/dev/capture"; }
};

/* the bytes of pread(fd, FRAME_BYTES, offset) */
std::string pread_frame(int fd, off_t offset, std::size_t size = FRAME_BYTES)
{
    // The buffer starts at the size asked for and is cut to what pread delivered. An error and the
    // end of the file both come back as "", so a caller cannot tell them apart.
    std::string bytes(size, '\0');
    ssize_t const n = pread(fd, bytes.data(), bytes.size(), offset);
    bytes.resize(n < 0 ? 0 : (std::size_t)n);
    return bytes;
}

} /* namespace */

TEST(Host_mount, linux_tools_read_the_capture_file)
{
    // Asked before anything is created, so that a machine without FUSE skips without starting a
    // host. Mount::failed then covers the case that shows only when mounting.
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Mount mount;
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    // One frame is 640 x 480 pixels of 4 bytes, 1228800 bytes. The status of the pipe is that of
    // wc, so a failing cat shows only in the count.
    Result const count = shell("cat " + mount.file() + " | wc -c");
    EXPECT_EQ(count.out, "1228800\n") << count.shown();

    // The C locale sorts by byte value, which puts the dot names first; another locale could
    // ignore the dot and order the two names differently.
    Result const list = shell("LC_ALL=C ls -a " + mount.point + "/dev");
    EXPECT_EQ(list.out, ".\n..\n.capture\ncapture\n") << list.shown();

    // stat prints one line per argument in the order given: first the file, then its hidden
    // directory.
    Result const size =
        shell("stat -c '%F %s %A' " + mount.file() + " " + mount.point + "/dev/.capture");
    EXPECT_EQ(size.out, "regular file 1228800 -r--r--r--\ndirectory 0 dr-xr-xr-x\n")
        << size.shown();

    /* the mounting user's file, of the time of the mount */
    struct stat st
    {};
    ASSERT_EQ(::stat(mount.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
    // The file's time may lie a little before now, as the mount came first; a minute leaves room
    // for a slow machine. The signed casts let the difference go either way.
    EXPECT_LE(std::abs((long long)st.st_mtime - (long long)time(nullptr)), 60);

    // It is the shell that opens the file for the redirection, so the refusal comes from the open
    // and echo never writes.
    Result const write = shell("echo x > " + mount.file());
    EXPECT_NE(write.status, 0);
    EXPECT_NE(write.err.find("Read-only file system"), std::string::npos) << write.shown();

    // -f silences rm only for files that do not exist; a refusal to remove one still gives a
    // failing status.
    Result const remove = shell("rm -f " + mount.file());
    EXPECT_NE(remove.status, 0) << remove.shown();
    // Without -a, ls leaves out .capture, so one name is the full listing.
    EXPECT_EQ(shell("ls " + mount.point + "/dev").out, "capture\n");

    Result const missing = shell("cat " + mount.point + "/dev/nothing");
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.shown();
}

TEST(Host_mount, every_open_and_every_read_at_zero_is_a_fresh_frame)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Mount mount;
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    /* the session stays warm between the opens: the card goes on */
    EXPECT_EQ(card_frame(read_file(mount.file())), 0);
    // Each read_file is an open, a read and a close. Getting card 1 and not card 0 again shows
    // that the second open joined the session of the first.
    EXPECT_EQ(card_frame(read_file(mount.file())), 1);

    // From here on one descriptor stays open, so the step from frame 2 to frame 3 is caused by the
    // second read at offset 0 alone, without a new open.
    int const fd = open(mount.file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string const first = pread_frame(fd, 0);
    std::string const again = pread_frame(fd, 0);
    EXPECT_EQ(card_frame(first), 2);
    EXPECT_EQ(card_frame(again), 3);

    /* other offsets stay inside the frame of the last read at 0 */
    EXPECT_EQ(pread_frame(fd, 4096, 8192), again.substr(4096, 8192));
    // A whole frame is asked for, but only 100 bytes are left before the end, so the read comes
    // back short and does not run on into a next frame.
    EXPECT_EQ(pread_frame(fd, FRAME_BYTES - 100), again.substr(FRAME_BYTES - 100));
    // A read that starts right at the end gives no bytes; that is how cat knows that the file is
    // over.
    EXPECT_EQ(pread_frame(fd, FRAME_BYTES), "");
    close(fd);
}

TEST(Host_mount, a_session_lingers_for_its_time_after_the_last_close)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    /* the test card counts each session's frames: frame 0 comes from a new session */
    for (bool const lingers : {false, true}) {
        // A new mount for each value, so the frame count starts from 0 both times.
        Mount mount({}, {"--linger", lingers ? "1" : "0"});
        if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

        EXPECT_EQ(card_frame(read_file(mount.file())), 0);
        // With linger 0 the session ends at the close and the next open starts again at card 0.
        // With linger 1 the second open comes in time and gets card 1.
        EXPECT_EQ(card_frame(read_file(mount.file())), lingers ? 1 : 0) << "lingers " << lingers;
        if (!lingers) continue;

        /* an open after the linger time makes a new session */
        EXPECT_TRUE(eventually([&] {
            // The sleep must come before each try and be longer than the linger time of 1 second.
            // Every read opens the file and keeps the session warm again, so quick polling would
            // never see it expire.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return card_frame(read_file(mount.file())) == 0;
        }));
    }
}

TEST(Host_mount, a_stream_gives_whole_frames_one_after_the_other)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Mount mount({}, {"--stream"});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    // A stream has no length to announce, so its size is 0; a reader has to go on reading without
    // trusting it.
    EXPECT_EQ(shell("stat -c %s " + mount.file()).out, "0\n");

    // head ends the reading itself after 3 x 1228800 = 3686400 bytes. Cards 0, 1, 2 then show that
    // no frame was repeated, skipped or torn at the borders.
    Result const head = shell("head -c " + std::to_string(3 * FRAME_BYTES) + " " + mount.file());
    // The output is megabytes of raw pixels, so only its first 200 characters go into a failure
    // message.
    EXPECT_EQ(card_frames(head.out), (std::vector<int>{0, 1, 2})) << head.shown().substr(0, 200);

    // The checks above need no ffmpeg and have already run; only the rest is skipped.
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    std::string const video = mount.dir / "five.raw";
    // Input and output are both raw video in the same pixel format, so the bytes in the file can
    // be compared with the cards directly.
    Result const ffmpeg =
        shell("ffmpeg -nostdin -v error -f rawvideo -pixel_format bgr0 -video_size 640x480 -i " +
              mount.file() + " -frames:v 5 -f rawvideo -y " + video);
    ASSERT_EQ(ffmpeg.status, 0) << ffmpeg.shown();
    std::vector<int> const frames = card_frames(read_file(video));
    ASSERT_EQ(frames.size(), 5u);
    // The numbers have to rise but may leave gaps, and the first need not be 0: how ffmpeg times
    // its reads is not under the test's control. A torn frame would be -1.
    for (std::size_t i = 0; i < frames.size(); i++) {
        EXPECT_GE(frames[i], 0) << "frame " << i << " is no whole frame of the card";
        if (i) {
            EXPECT_GT(frames[i], frames[i - 1]) << "frame " << i;
        }
    }
}

TEST(Host_mount, the_readme_stream_block_makes_a_video_as_long_as_the_screen_was_read)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
    if (!have_program("ffmpeg") || !have_program("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are not installed";

    /* the block as it stands, with a mount point of this test's own */
    std::string block = readme_block("With `--stream`");
    ASSERT_NE(block.find("ffmpeg"), std::string::npos) << block;
    Temp_dir dir;
    // The 11 is the length of "/tmp/screen". The search starts from the front each time and ends
    // because the replacement, with the temporary directory's name in between, does not contain
    // the text it replaces.
    for (std::string::size_type at; (at = block.find("/tmp/screen")) != std::string::npos;)
        block.replace(at, 11, dir / "screen");
    ASSERT_TRUE(link_build(dir));
    write_file(dir / "block.sh", block);

    auto const start = std::chrono::steady_clock::now();
    // The empty standard input keeps ffmpeg and the shell from waiting for keys, and the limit
    // ends a block that hangs.
    Result const r   = shell("cd " + dir.path() + " && bash block.sh < /dev/null", 60);
    // Taken directly after the block, so that unmounting and probing do not count as time spent
    // reading.
    std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
    // A block that failed half-way may leave its mount behind. This comes before the ASSERT, which
    // would leave the test with the temporary directory still mounted; -z detaches it even while
    // it is in use.
    if (mounted(dir / "screen")) shell("fusermount3 -uz " + (dir / "screen"));
    ASSERT_EQ(r.status, 0) << block << "\n" << r.shown();
    EXPECT_EQ(std::filesystem::file_size(dir / "three.raw"), 3 * FRAME_BYTES);

    Result const probe = shell("ffprobe -v error -show_entries stream=pix_fmt,nb_frames,duration "
                               "-of default=noprint_wrappers=1 " +
                               (dir / "out.mp4"));
    ASSERT_EQ(probe.status, 0) << probe.shown();
    // 50 frames at 25 a second make exactly 2 seconds, so the three lines also confirm one
    // another.
    for (char const *line : {"pix_fmt=yuv420p", "duration=2.000000", "nb_frames=50"})
        EXPECT_TRUE(has_line(probe.out, line)) << line << "\n" << probe.out;
    /* two seconds of video were read over two seconds of screen, not in a burst */
    EXPECT_GE(took.count(), 1.5) << "50 frames at 25 a second";
}

TEST(Host_mount, readers_at_once_each_get_whole_frames)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Mount mount;
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    // Two background loops write a1 to a5 and b1 to b5. A wait without arguments returns 0
    // whatever the loops did, so a failed cat shows only in the files checked below.
    Result const readers = shell("for r in a b; do (for i in 1 2 3 4 5; do cat " + mount.file() +
                                 " > " + mount.dir.path() + "/$r$i; done) & done; wait");
    ASSERT_EQ(readers.status, 0) << readers.shown();

    // A set drops duplicates: two readers with five opens each reach 10 entries only if no frame
    // was handed out twice.
    std::set<int> seen;
    for (char const *reader : {"a", "b"})
        for (int i = 1; i <= 5; i++) {
            int const frame = card_frame(read_file(mount.dir / (reader + std::to_string(i))));
            EXPECT_GE(frame, 0) << reader << i << " is no whole frame of the card";
            seen.insert(frame);
        }
    EXPECT_EQ(seen.size(), 10u) << "every open read a frame of its own";
}

/*
 * `readers` threads that open, read and close `file` without pause for
 * `seconds`: the opens and reads that failed
 */
unsigned read_at_once(std::string const &file, int readers, int seconds)
{
    std::atomic<unsigned> failed{0};
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; r++)
        threads.emplace_back([&, r] {
            while (std::chrono::steady_clock::now() < until) {
                int const fd = open(file.c_str(), O_RDONLY);
                if (fd < 0) {
                    failed++;
                    return;
                }
                /* a whole frame, or only its head, so closes come at every point */
                std::size_t const size = r % 2 ? (std::size_t)FRAME_BYTES : 4096;
                if (pread_frame(fd, 0, size).size() != size) failed++;
                close(fd);
            }
        });
    for (std::thread &thread : threads) thread.join();
    return failed;
}

/*
 * Many readers that open, read and close at once: a close can come while
 * the thread that sent the last reply of that file is still leaving it. The
 * mount must neither fail a read nor die (the sanitizer build aborts on a
 * use of freed memory).
 */
TEST(Host_mount, many_readers_opening_reading_and_closing_at_once)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    /* linger 0: the last close also closes the session, the busiest path */
    for (char const *linger : {"0", "5"}) {
        Mount mount({}, {"--linger", linger});
        if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

        EXPECT_EQ(read_at_once(mount.file(), 16, 3), 0u) << "linger " << linger << "\n"
                                                         << mount.host->log();
        EXPECT_TRUE(mount.host->running()) << "linger " << linger << "\n" << mount.host->log();
    }
}

/*
 * A close reaches the mount later than the next open. Readers that never
 * pause must not pile up closed files until their frames spend the budget:
 * 64 readers need 64 frames, and the budget holds 200.
 */
TEST(Host_mount, closes_on_their_way_do_not_spend_the_budget)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Mount mount({"--ram", "256M"});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    EXPECT_EQ(read_at_once(mount.file(), 64, 3), 0u) << mount.host->log().substr(0, 2000);
}

TEST(Host_mount, several_screens_in_one_mount_are_files_of_their_own)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    // Declared before the mount so that it outlives it: the host is given a policy from this
    // directory.
    Temp_dir policy;
    Mount mount({"--policy", two_screens_policy(policy), "--config", two_screens_config});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    /* both open at once, through one mount and one embedded service */
    std::string const dev = mount.point + "/dev/";
    // The / binds tighter than the +, so the rest of the shell command rides along in the string
    // joined to the directory. The result is two cats, the first in the background, and a wait for
    // it.
    Result const read     = shell("cat " + dev + "card > " + mount.dir / "card & cat " + dev +
                                  "picture > " + mount.dir / "picture; wait");
    ASSERT_EQ(read.status, 0) << read.shown();
    // Card 0 shows that the other screen's session did not use up a frame of this one.
    EXPECT_EQ(card_frame(read_file(mount.dir / "card")), 0);
    EXPECT_TRUE(read_file(mount.dir / "picture") == frame_bytes(picture_frame()));
}

TEST(Host_mount, opens_beyond_the_ram_budget_get_enomem)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    // With M as 1024 x 1024 the budget is 8388608 bytes. Six frames take 7372800 and a seventh
    // would need 8601600, so the opens must fail before the eighth even if nothing else used the
    // budget.
    Mount mount({"--ram", "8M"});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    /* every open holds a frame of 1.2 MB: 8M holds a few */
    std::vector<int> fds;
    int error = 0;
    // Ends at the first refused open; 20 is only a stop for a budget that is not enforced, which
    // leaves error at 0 and fails the check below.
    for (int i = 0; i < 20 && !error; i++) {
        int const fd = open(mount.file().c_str(), O_RDONLY);
        // errno is saved at once, before another call can change it.
        if (fd < 0)
            error = errno;
        else
            fds.push_back(fd);
    }
    EXPECT_EQ(error, ENOMEM);
    EXPECT_GE(fds.size(), 1u);
    EXPECT_LT(fds.size(), 8u);
    // FUSE tells the host of a close only after close has returned, so the check that follows
    // tries repeatedly instead of once.
    for (int fd : fds) close(fd);

    /* the frames were given back */
    EXPECT_TRUE(eventually([&] { return card_frame(read_file(mount.file())) >= 0; }, 5));
}

TEST(Host_mount, mount_refuses_a_path_that_cannot_take_it)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Mount mount;
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;
    write_file(mount.dir / "file", "x");
    // A directory with one entry, for the row that expects a refusal because it is not empty.
    shell("mkdir " + mount.dir / "full" + " && touch " + mount.dir / "full/x");

    struct Case
    {
        std::string path, why;
    } const cases[] = {
        {mount.point, "already a mount point"},
        {mount.dir / "file", "not a directory"},
        {mount.dir / "full", "the directory is not empty"},
        {mount.dir / "none", "No such file or directory"},
    };
    for (Case const &c : cases) {
        // Run without -f, as a user would: the refusal has to reach the caller as status 1 and not
        // get lost in a background process.
        Result const refused = vfs({"mount", c.path}, 20);
        EXPECT_EQ(refused.status, 1) << c.path << "\n" << refused.shown();
        // The whole error output is compared, so a second message or a warning from a library
        // fails the row as well.
        EXPECT_EQ(refused.err, "tarnic-vfs: cannot mount at " + c.path + ": " + c.why + "\n");
    }

    /* the first mount is untouched */
    EXPECT_EQ(card_frame(read_file(mount.file())), 0);
    EXPECT_TRUE(mount.host->running());
}

TEST(Host_mount, mount_returns_mounted_and_ends_its_process_with_the_mount)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    /* a relative mount point too: the background process leaves the caller's directory */
    struct Case
    {
        bool by_signal;
        bool relative;
    } const cases[] = {{false, false}, {true, false}, {true, true}};
    for (Case const &c : cases) {
        Temp_dir dir;
        std::string const point = dir / "mnt";
        /* relative, and as unique as the directory, so that no other mount has its name */
        std::string const base  = dir.path().substr(dir.path().rfind('/') + 1);
        // For a directory /tmp/abc the relative name is ../abc/mnt, which leads from /tmp/abc back
        // to /tmp/abc/mnt.
        std::string const named = c.relative ? "../" + base + "/mnt" : point;
        shell("mkdir " + point);
        std::string const row = "by signal " + std::to_string(c.by_signal) + ", at " + named;

        /* as the README says it: the next command line reads the mount */
        Result const mount = shell("cd " + dir.path() + " && " + vfs_binary() + " mount " + named +
                                       " && cat " + named + "/dev/capture | wc -c",
                                   30);
        // There is no Mount object and no host log here; the reason is read from the error output
        // of the command itself.
        if (mount.err.find("is /dev/fuse usable") != std::string::npos)
            GTEST_SKIP() << "FUSE mounts are not permitted here: " << mount.err;
        // The pipe binds tighter than &&, so the status is that of the mount command if it fails
        // and otherwise that of wc. Whether cat could read the file shows in the byte count.
        EXPECT_EQ(mount.status, 0) << mount.shown();
        EXPECT_EQ(mount.out, "1228800\n") << mount.shown();
        EXPECT_TRUE(mounted(point)) << row;

        // Looked up by the name as typed, since that is what stands in the command line. Exactly
        // one process means that the caller's has ended and the one in the background remains.
        std::vector<int> const pids = mount_processes(named);
        EXPECT_EQ(pids.size(), 1u) << row;

        if (c.by_signal) {
            for (int pid : pids) kill(pid, SIGTERM);
        } else {
            Result const unmount = shell("fusermount3 -u " + point);
            EXPECT_EQ(unmount.status, 0) << unmount.shown();
        }
        // The process ends some time after the unmount or the signal, hence the polling. It comes
        // before the check of the mount because after a signal it is the process that unmounts.
        EXPECT_TRUE(eventually([&] { return mount_processes(named).empty(); }, 20)) << row;
        EXPECT_FALSE(mounted(point)) << row;
        // Cleans up after a failed row, so that no mount is left in the temporary directory when
        // it is removed.
        if (mounted(point)) shell("fusermount3 -uz " + point);
    }
}

/* a thread of process `pid` other than its first that does not block `signal`, or 0 */
int other_thread_taking(int pid, int signal)
{
    // Has one directory per thread, named by its thread id; the first thread's id equals the
    // process id, which is why that one is passed over below.
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR *)> const dir(opendir(tasks.c_str()), closedir);
    // The process may already have ended; the callers treat that like having no suitable thread.
    if (!dir) return 0;
    while (dirent const *entry = readdir(dir.get())) {
        int const tid = std::atoi(entry->d_name);
        if (tid <= 0 || tid == pid) continue;
        std::string const status = read_file(tasks + "/" + entry->d_name + "/status");
        // The line holds the mask of blocked signals in hexadecimal. The 7 skips "SigBlk:" itself,
        // and strtoull skips the blank after it.
        std::size_t const at     = status.find("SigBlk:");
        if (at == std::string::npos) continue;
        unsigned long long const blocked = std::strtoull(status.c_str() + at + 7, nullptr, 16);
        // Signal n is bit n - 1: SIGINT (2) is bit 1 and SIGTERM (15) is bit 14, so a mask of 4002
        // blocks both.
        if (!(blocked >> (signal - 1) & 1)) return tid;
    }
    return 0;
}

TEST(Host_mount, an_interrupt_or_a_termination_unmounts_cleanly)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    /* the kernel may give a process's signal to any thread that takes it */
    for (bool const to_thread : {false, true})
        for (int const signal : {SIGINT, SIGTERM}) {
            // Each row needs a mount of its own, because the signal ends the host.
            Mount mount;
            if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;
            std::string const row =
                std::string(strsignal(signal)) + (to_thread ? " to another thread" : "");

            if (to_thread) {
                int const tid = other_thread_taking(mount.host->pid(), signal);
                if (!tid) continue; /* every other thread blocks it: nothing to pass on */
                // kill would let the kernel choose the thread; tgkill names it, which makes the
                // case repeatable.
                syscall(SYS_tgkill, mount.host->pid(), tid, signal);
            } else {
                mount.host->signal(signal);
            }
            // Status 0 means that the host handled the signal and exited by itself. Waiting first
            // matters: the mount may still be there until the process is gone.
            EXPECT_EQ(mount.host->wait(20), 0) << row << "\n" << mount.host->log();
            EXPECT_FALSE(mounted(mount.point)) << row;
        }
}

TEST(Host_mount, a_refused_session_fails_the_open_only)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    // Only labels that start with "desk-" are let in, and the mount gives none, so its session is
    // refused. The service is declared first and so outlives the mount.
    Service service({"--allow-label", "desk-"});
    Mount mount({"--capture-socket", service.socket_path()});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    Result const refused = shell("cat " + mount.file());
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.shown();
    // The user of cat sees only an error number; the host's log has to say which label was
    // refused, here the empty one.
    EXPECT_NE(mount.host->log().find("refused the session for the label \"\""), std::string::npos)
        << mount.host->log();

    /* the mount goes on serving */
    EXPECT_EQ(shell("ls " + mount.point + "/dev").out, "capture\n");
}

/*
 * Files refused at once for causes of their own: each open gets its own
 * errno and its own line, whatever the other threads were told meanwhile.
 */
TEST(Host_mount, opens_refused_at_once_for_different_causes_keep_their_own)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    /*
     * Two causes that belong to the label, with the service's limits far off:
     * a* have a rule whose picture is not there, b* have no rule at all.
     */
    Temp_dir dir;
    std::string const policy = dir / "policy.xml";
    ::Test::write_file(policy, "<policy><rule label_prefix=\"a\" source=\"image:" +
                                   (dir / "missing.png") + "\"/></policy>");
    Service service({"--policy", policy});
    std::string config = "<vfs><dir name=\"dev\">";
    for (char const *name : {"a1", "a2", "b1", "b2"})
        config += std::string("<capture name=\"") + name + "\" label=\"" + name + "\"/>";
    Mount mount({"--capture-socket", service.socket_path(), "--config", config + "</dir></vfs>"});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    struct Case
    {
        std::string name;
        int error;
        std::string words; /* of its line in the log */
    };
    std::vector<Case> const cases{
        {"a1", EIO, "cannot serve the label \"a1\" now"},
        {"a2", EIO, "cannot serve the label \"a2\" now"},
        {"b1", EACCES, "refused the session for the label \"b1\""},
        {"b2", EACCES, "refused the session for the label \"b2\""},
    };
    std::atomic<unsigned> wrong{0};
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    std::vector<std::thread> openers;
    for (Case const &c : cases)
        for (int k = 0; k < 2; k++)
            openers.emplace_back([&] {
                while (std::chrono::steady_clock::now() < until) {
                    int const fd = open((mount.point + "/dev/" + c.name).c_str(), O_RDONLY);
                    if (fd >= 0) close(fd);
                    if (fd >= 0 || errno != c.error) wrong++;
                }
            });
    for (std::thread &opener : openers) opener.join();

    std::string const log = mount.host->log();
    EXPECT_EQ(wrong, 0u) << "opens that failed with another errno";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        for (Case const &c : cases) {
            if (line.find("/dev/" + c.name + ":") == std::string::npos) continue;
            EXPECT_NE(line.find(c.words), std::string::npos) << line;
        }
}

/*
 * SIGSTOP the process, and wait until every thread of it has stopped: kill
 * returns before that, and a thread that has not stopped yet may still answer.
 */
bool stopped(Background &process)
{
    process.signal(SIGSTOP);
    return eventually([&] {
        int status = 0;
        // WUNTRACED makes waitpid report a stopped child and not only an ended one; WNOHANG
        // returns 0 while there is nothing to report, so eventually can try again. This works only
        // for a child of the test process.
        return waitpid(process.pid(), &status, WNOHANG | WUNTRACED) == process.pid() &&
               WIFSTOPPED(status);
    });
}

TEST(Host_mount, a_stopped_service_holds_up_only_its_readers)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    /*
     * The reader waits in a read of the warm session, or (linger 0: every
     * open makes a new session) in the set-up of its session, with the
     * close of the one before it perhaps waiting too.
     */
    for (char const *linger : {"5", "0"}) {
        Service service;
        Mount mount({"--capture-socket", service.socket_path()}, {"--linger", linger});
        if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;
        // Leaves a warm session behind with linger 5 and none with linger 0, which sets up the two
        // cases.
        ASSERT_EQ(card_frame(read_file(mount.file())), 0);

        // An ASSERT, because with a service that still answers the checks below would prove
        // nothing.
        ASSERT_TRUE(stopped(service.process()));
        Background reader({"/bin/cat", mount.file()}, mount.dir / "reader.log");
        // Gives cat time to get stuck in its open or read; an ls that ran before that would not
        // meet a waiting reader.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        Result const list = shell("ls " + mount.point + "/dev", 5);
        EXPECT_FALSE(list.timed_out) << "ls waited for the stopped service, linger " << linger;
        EXPECT_EQ(list.out, "capture\n") << list.shown();
        // A reader that is still running shows that it does wait for the service, so the ls above
        // was answered beside it.
        EXPECT_TRUE(reader.running()) << "linger " << linger << ": the reader ended with "
                                      << reader.log().size() << " bytes\n"
                                      << mount.host->log();

        // Has to come before the wait, as the reader cannot finish while the service is stopped.
        // Only its ending is asked for, not that it succeeded.
        service.process().signal(SIGCONT);
        EXPECT_GE(reader.wait(20), 0);
    }
}

TEST(Host_mount, a_service_that_dies_fails_a_read_and_a_restarted_one_serves_again)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    Temp_dir dir;
    // Both services use the same path, so the running mount can reach the second one without being
    // told.
    std::string const socket = dir / "capture.sock";
    auto start_service       = [&] {
        auto service = std::make_unique<Background>(
            std::vector<std::string>{capture_binary(), "--socket", socket}, dir / "service.log");
        EXPECT_TRUE(eventually([&] {
            // A service that ended will not write "serving" any more, so the wait stops early for
            // it too.
            return service->log().find("serving") != std::string::npos || !service->running();
        }));
        return service;
    };

    std::unique_ptr<Background> service = start_service();
    Mount mount({"--capture-socket", socket});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(card_frame(read_file(mount.file())), 0);

    // SIGKILL leaves the service no chance to say goodbye to the mount. The wait after it makes
    // sure that it is gone before the next read.
    service->signal(SIGKILL);
    service->wait(20);
    Result const failed = shell("cat " + mount.file());
    EXPECT_NE(failed.status, 0);
    EXPECT_NE(failed.err.find("Input/output error"), std::string::npos) << failed.shown();

    // The log still holds "serving" from the first start, which would end the wait in
    // start_service at once.
    write_file(dir / "service.log", "");
    service = start_service();
    EXPECT_EQ(card_frame(read_file(mount.file())), 0) << mount.host->log();
    // Frame 0 came from a new session; frame 1 shows that this session is kept warm between opens
    // like the first one.
    EXPECT_EQ(card_frame(read_file(mount.file())), 1);
}

TEST(Host_mount, names_linux_cannot_show_are_left_out)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;

    /* an empty name: the capture file is "" and its hidden directory "." */
    Mount mount({"--config", "<vfs><dir name=\"dev\"><capture name=\"\"/></dir></vfs>"});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;

    // The two entries are the directory's own; a hidden directory named "." must not appear as a
    // second one.
    Result const list = shell("LC_ALL=C ls -a " + mount.point + "/dev");
    // The names are left out quietly: ls must not report an error for them.
    EXPECT_EQ(list.status, 0) << list.shown();
    EXPECT_EQ(list.out, ".\n..\n") << list.shown();
}

TEST(Host_mount, fuse_options_are_passed_on)
{
    if (std::string const why = fuse_unusable(); !why.empty()) GTEST_SKIP() << why;
    if (getuid() != 0 && shell("grep -qx user_allow_other /etc/fuse.conf").status != 0)
        GTEST_SKIP() << "allow_other needs root or user_allow_other in /etc/fuse.conf";

    Mount mount({}, {"-o", "allow_other", "-o", "ro"});
    if (std::string const why = mount.failed(); !why.empty()) GTEST_SKIP() << why;
    std::string line;
    std::istringstream mounts(read_file("/proc/self/mountinfo"));
    for (std::string l; std::getline(mounts, l);)
        if (l.find(" " + mount.point + " ") != std::string::npos) line = l;
    EXPECT_NE(line.find("allow_other"), std::string::npos) << line;
    EXPECT_NE(line.find(" ro"), std::string::npos) << line;

    /* an option FUSE does not know fails the mount, saying so */
    Temp_dir dir;
    ASSERT_EQ(mkdir((dir / "mnt").c_str(), 0755), 0);
    Result const bad = vfs({"mount", "-f", dir / "mnt", "-o", "no_such_option"});
    EXPECT_EQ(bad.status, 1) << bad.shown();
    EXPECT_NE(bad.err.find("tarnic-vfs: cannot set up FUSE for " + (dir / "mnt") +
                           " with the options given to -o"),
              std::string::npos)
        << bad.err;
}
