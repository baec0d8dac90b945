// SPDX-License-Identifier: Apache-2.0
/*
 * Recordings people play: the real tarnic-vfs recording containers through
 * the containers module, checked with ffprobe and ffmpeg as a player reads
 * them: time stamps, what each moment shows, and how the file ends when a
 * signal or a full disk stops the recording.
 */
#include "host_fixture.h"

#include "support/x_server.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

using namespace Test;

namespace {

bool have_ffmpeg() { return have_program("ffmpeg") && have_program("ffprobe"); }

/* the presentation times of a video's frames, in seconds, as a player decodes them */
std::vector<double> frame_times(std::string const &file)
{
    // env finds ffprobe through PATH. The csv writer prints one time per line; lines that are
    // empty or begin with a comma carry no time and are skipped, and strtod stops at a trailing
    // comma. The exit status is not looked at: a file that cannot be read gives an empty list,
    // which rising() rejects.
    Result const r = run({"/usr/bin/env", "ffprobe", "-v", "error", "-select_streams", "v",
                          "-show_entries", "frame=pts_time", "-of", "csv=p=0", file});
    std::vector<double> times;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ',') times.push_back(std::strtod(line.c_str(), nullptr));
    return times;
}

/* what `ffmpeg -v error -i FILE -f null -` reports: empty for a file that plays */
std::string decode_errors(std::string const &file)
{
    Result const r =
        run({"/usr/bin/env", "ffmpeg", "-nostdin", "-v", "error", "-i", file, "-f", "null", "-"});
    // A failed run never gives an empty string, even if ffmpeg printed nothing, so callers can
    // compare with "" alone.
    return r.status == 0 ? r.err : "status " + std::to_string(r.status) + ": " + r.err;
}

// The result ends in a newline and may list several names for one demuxer, so the caller compares
// only its beginning.
std::string format_name(std::string const &file)
{
    return run({"/usr/bin/env", "ffprobe", "-v", "error", "-show_entries", "format=format_name",
                "-of", "default=nw=1:nk=1", file})
        .out;
}

// Strictly rising: two frames with the same time fail, and so does an empty list. A single frame
// passes. Callers rely on the empty case before they use front() or back().
bool rising(std::vector<double> const &times)
{
    for (std::size_t i = 1; i < times.size(); i++)
        if (!(times[i] > times[i - 1])) return false;
    return !times.empty();
}

/* a tmpfs of `bytes` at a fresh directory, unmounted with the object */
struct Small_disk
{
    // Destroyed after the destructor's body has run, so the tmpfs is unmounted before its
    // directory is removed.
    Temp_dir dir;
    // Empty means mounted. The constructor reports a failed mount here and does not throw, so that
    // the test can skip with the reason, and the destructor unmounts only what was mounted.
    std::string error;

    explicit Small_disk(unsigned long bytes)
    {
        std::string const size = "size=" + std::to_string(bytes);
        if (mount("tmpfs", dir.path().c_str(), "tmpfs", 0, size.c_str()) != 0)
            error = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~Small_disk()
    {
        // MNT_DETACH takes the mount out of the tree at once, even if a file on it is still open.
        if (error.empty()) umount2(dir.path().c_str(), MNT_DETACH);
    }
};

} /* namespace */

TEST(Host_record, containers_decode_with_the_time_they_were_recorded)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Row
    {
        char const *file, *format;
    } const rows[] = {
        {"rec.mkv", "matroska,webm"}, {"rec.mp4", "mov,mp4"}, {"rec.webm", "matroska,webm"}};
    for (Row const &row : rows) {
        Temp_dir dir;
        Result const r = vfs({"record", "--duration", "3s", "-o", dir / row.file});
        ASSERT_EQ(r.status, 0) << r.shown();
        EXPECT_EQ(r.err, "") << "no progress line without a terminal";

        EXPECT_EQ(decode_errors(dir / row.file), "") << row.file;
        // rfind with position 0 tests for a prefix.
        EXPECT_EQ(format_name(dir / row.file).rfind(row.format, 0), 0u) << row.file;
        std::vector<double> const times = frame_times(dir / row.file);
        ASSERT_TRUE(rising(times)) << row.file << ": " << times.size() << " frames";
        double const span = times.back() - times.front();
        // The span runs from the first frame to the last, so it falls one interval short of the
        // duration: 90 frames at 30 a second span 89 / 30 = 2.97 s.
        EXPECT_NEAR(span, 3.0, 0.3) << row.file;
        // Three seconds would ideally give 90 frames; 60 leaves room for a slow machine.
        EXPECT_GE(times.size(), 60u) << row.file << ": 30 frames a second by default";
    }
}

TEST(Host_record, a_video_shows_each_picture_when_it_appeared)
{
    if (!have_ffmpeg() || !have_program("Xvfb") || !have_program("xsetroot"))
        GTEST_SKIP() << "needs ffmpeg, Xvfb and xsetroot";
    Xvfb const x(640, 480);
    ASSERT_NE(x.display(), "") << "Xvfb did not start:\n" << x.log();
    ASSERT_EQ(x.run({"xsetroot", "-solid", "black"}), 0);
    Temp_dir dir;

    using Clock = std::chrono::steady_clock;
    // Records in the background for 4 s while the test changes the screen: red about 1.5 s after
    // the launch and blue about a second later, both well before the end.
    Background record({vfs_binary(), "--source", "x11:" + x.display(), "record", "--fps", "20",
                       "--duration", "4s", "-o", dir / "x.mkv"},
                      dir / "record.log");
    auto const launched = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(x.run({"xsetroot", "-solid", "red"}), 0);
    // Taken after xsetroot has returned, so the colour was requested before this moment.
    auto const red = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_EQ(x.run({"xsetroot", "-solid", "blue"}), 0);
    auto const blue = Clock::now();
    ASSERT_EQ(record.wait(20), 0) << record.log();
    ASSERT_EQ(decode_errors(dir / "x.mkv"), "");

    /* each frame's time and its mean luma (black 16, red 81, blue 41) */
    Result const shown = run({"/usr/bin/env", "ffmpeg", "-nostdin", "-hide_banner", "-i",
                              dir / "x.mkv", "-vf", "scale=1:1,showinfo", "-f", "null", "-"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    // -1 stands for a colour not seen yet; a real time may be 0.
    double red_at = -1, blue_at = -1;
    std::istringstream lines(shown.err);
    for (std::string line; std::getline(lines, line);) {
        std::size_t const t = line.find("pts_time:"), m = line.find("mean:[");
        if (t == std::string::npos || m == std::string::npos) continue;
        // 9 and 6 are the lengths of "pts_time:" and "mean:[". strtol stops after the first number
        // in the brackets, the luma plane.
        double const time = std::strtod(line.c_str() + t + 9, nullptr);
        long const luma   = std::strtol(line.c_str() + m + 6, nullptr, 10);
        // Keeps the first frame of each colour only. The accepted values, 71 to 89 for red and 33
        // to 49 for blue, leave room for coding loss, do not overlap and exclude black at 16.
        if (red_at < 0 && luma > 70 && luma < 90) red_at = time;
        if (blue_at < 0 && luma > 32 && luma < 50) blue_at = time;
    }
    ASSERT_GE(red_at, 0) << shown.err;
    ASSERT_GE(blue_at, 0) << shown.err;

    /* the first frame was read after the launch: a picture appears at most that much later */
    auto const seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_LE(red_at, seconds(red - launched) + 0.1);
    // Video time starts at the first frame and not at the launch, so the program's start makes
    // red_at smaller: with 0.3 s of start, red at 1.5 s shows at 1.2 s. Up to a second of start is
    // allowed.
    EXPECT_GE(red_at, seconds(red - launched) - 1.0);
    /* between the two pictures the video takes the time the screen took, give or take a frame */
    EXPECT_NEAR(blue_at - red_at, seconds(blue - red), 0.15);
}

TEST(Host_record, a_signal_ends_the_recording_with_a_file_that_plays)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    for (int const signal : {SIGINT, SIGTERM}) {
        Temp_dir dir;
        // Neither --duration nor --frames is given, so nothing but the signal ends this recording.
        Background record({vfs_binary(), "record", "-o", dir / "run.mkv"}, dir / "record.log");
        std::this_thread::sleep_for(std::chrono::seconds(2));
        record.signal(signal);
        // Status 0 means the program caught the signal and finished the file; death by the signal
        // would not count as success.
        EXPECT_EQ(record.wait(10), 0) << record.log();
        // Only the beginning is compared, as the number of frames after "holds " varies from run
        // to run.
        EXPECT_EQ(record.log().rfind(std::string("tarnic-vfs: record stopped by ") +
                                         (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": '" +
                                         (dir / "run.mkv") + "' holds ",
                                     0),
                  0u)
            << record.log();
        EXPECT_EQ(decode_errors(dir / "run.mkv"), "");
        std::vector<double> const times = frame_times(dir / "run.mkv");
        ASSERT_TRUE(rising(times));
        /* up to the signal, less the start of the program */
        EXPECT_GT(times.back(), 1.0);
        // The signal comes 2 s after the launch; the extra 0.2 s covers a late wake-up of the
        // test.
        EXPECT_LT(times.back(), 2.2);
    }
}

TEST(Host_record, a_full_disk_ends_the_file_at_its_last_frame)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    /* raw frames and uncompressed video fill the disk in a few frames */
    for (char const *type : {"mkv", "raw"}) {
        // 12 << 20 is 12582912 bytes. A 640x480 frame of four bytes a pixel takes 1228800, so
        // about ten fit. Each type gets a new, empty disk, unmounted at the end of its pass.
        Small_disk const disk(12 << 20);
        if (!disk.error.empty()) GTEST_SKIP() << disk.error;
        std::string const file = disk.dir / (std::string("full.") + type);
        // Without --duration or --frames, only the full disk can end the run.
        std::vector<std::string> args{vfs_binary(), "record", "--fps", "50", "-o", file};
        if (type == std::string("mkv")) args.insert(args.end(), {"--codec", "rawvideo"});
        Result const r = run(args);
        EXPECT_EQ(r.status, 1) << r.shown();
        std::string const line = "tarnic-vfs: the disk is full: '" + file + "' holds ";
        EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
        EXPECT_EQ(count_lines(r.err), 1u) << r.err;
        // Reads the frame count that follows the expected beginning of the message; the checks
        // below hold the file to that number.
        unsigned long const frames = std::strtoul(r.err.c_str() + line.size(), nullptr, 10);
        EXPECT_GT(frames, 1u) << r.err;

        if (type == std::string("raw")) {
            // An exact multiple: the part of a frame that still fitted on the disk must not stay
            // in the file.
            EXPECT_EQ(read_file(file).size(), frames * FRAME_BYTES);
        } else {
            EXPECT_EQ(decode_errors(file), "");
            // The video must decode to as many frames as the message claims, so none is lost at
            // the end and none is counted that was not stored.
            EXPECT_EQ(frame_times(file).size(), frames);
        }
    }
}

TEST(Host_record, matroska_streams_to_a_pipe)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    Result const r =
        shell(vfs_binary() + " record -t mkv -o - --frames 20 | ffprobe -v error -show_entries "
                             "format=format_name:stream=codec_name -of default=nw=1:nk=1 -");
    ASSERT_EQ(r.status, 0) << r.shown();
    EXPECT_TRUE(has_line(r.out, "matroska,webm")) << r.out;
    EXPECT_TRUE(has_line(r.out, "h264")) << r.out;
}

TEST(Host_record, raw_frames_with_their_times_for_mkvmerge)
{
    Temp_dir dir;
    // The output "v" has no ending and is therefore raw, the only kind that --timestamps accepts.
    Result const r = vfs(
        {"record", "--frames", "4", "--fps", "20", "--timestamps", dir / "t.txt", "-o", dir / "v"});
    ASSERT_EQ(r.status, 0) << r.shown();
    EXPECT_EQ(read_file(dir / "v").size(), 4 * FRAME_BYTES);

    std::istringstream lines(read_file(dir / "t.txt"));
    std::string header;
    // The header is taken off first; strtod would turn it into a time of 0.
    std::getline(lines, header);
    EXPECT_EQ(header, "# timestamp format v2");
    std::vector<double> ms;
    for (std::string line; std::getline(lines, line);)
        ms.push_back(std::strtod(line.c_str(), nullptr));
    ASSERT_EQ(ms.size(), 4u);
    EXPECT_EQ(ms[0], 0.0);
    EXPECT_TRUE(rising(ms));
    // Frame 3 is due after 3 * 50 = 150 ms. The tolerance of 40 ms is less than one interval, so a
    // time that is off by a whole frame fails.
    EXPECT_NEAR(ms[3], 150.0, 40.0) << "20 frames a second";
}

TEST(Host_record, a_lossless_codec_keeps_every_pixel)
{
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    Temp_dir dir;
    Result const r = vfs({"record", "--frames", "2", "--codec", "ffv1", "-o", dir / "l.mkv"});
    ASSERT_EQ(r.status, 0) << r.shown();
    // passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, and bgr0
    // gives the four bytes a pixel that frame_bytes is compared with.
    Result const raw =
        run({"/usr/bin/env", "ffmpeg", "-nostdin", "-v", "error", "-i", dir / "l.mkv", "-fps_mode",
             "passthrough", "-f", "rawvideo", "-pix_fmt", "bgr0", "-"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    /* the unused fourth byte is not kept */
    std::string expected = frame_bytes(test_card(0)) + frame_bytes(test_card(1));
    std::string decoded  = raw.out;
    // Fatal, because the loop below uses one index for both strings.
    ASSERT_EQ(decoded.size(), expected.size());
    // Clears bytes 3, 7, 11 and so on in both strings, leaving the three colour bytes of each
    // pixel to compare.
    for (std::size_t i = 3; i < expected.size(); i += 4) expected[i] = decoded[i] = 0;
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of pixels.
    EXPECT_TRUE(decoded == expected);
}

TEST(Host_record, only_a_container_loads_the_libraries_of_ffmpeg)
{
    Temp_dir dir;
    auto const loads_libavformat = [&](std::string const &args) {
        // With LD_DEBUG=files the dynamic loader logs the files it loads on stderr, including
        // libraries opened at run time, so the log shows whether libavformat came in.
        Result const r = shell("LD_DEBUG=files " + vfs_binary() + " " + args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err.substr(r.err.size() - 500);
        return r.err.find("file=libavformat") != std::string::npos;
    };
    EXPECT_FALSE(loads_libavformat("record --frames 1 -o " + (dir / "v.raw")));
    EXPECT_FALSE(loads_libavformat("snapshot -o " + (dir / "v.png")));
    EXPECT_TRUE(loads_libavformat("record --frames 1 -o " + (dir / "v.mkv")));

    /* without the module, one line says so; raw frames are still written */
    std::string const bin = copy_for_other_users(dir.path(), {"tarnic-vfs"});
    // remove returns false if there was no such file; the assertion keeps the test from passing on
    // a wrong path.
    ASSERT_TRUE(std::filesystem::remove(dir / TARNIC_LIBDIR "/tarnic/host/containers.so"));
    Result const missing = run({bin + "/tarnic-vfs", "--plugin-dir", dir / TARNIC_LIBDIR, "record",
                                "--frames", "1", "-o", dir / "v.mp4"});
    EXPECT_EQ(missing.status, 1) << missing.shown();
    EXPECT_EQ(count_lines(missing.err), 1u) << missing.err;
    EXPECT_EQ(missing.err.rfind("tarnic-vfs: containers cannot be written: ", 0), 0u)
        << missing.err;
    // The failure must come before the output is created, so that no empty file is left.
    EXPECT_FALSE(std::filesystem::exists(dir / "v.mp4"));
    Result const raw = run({bin + "/tarnic-vfs", "--plugin-dir", dir / TARNIC_LIBDIR, "record",
                            "--frames", "1", "-o", dir / "v.raw"});
    EXPECT_EQ(raw.status, 0) << raw.shown();
}

TEST(Host_record, an_existing_file_the_user_may_not_write_is_refused)
{
    /* root may write any file: the commands run as nobody then */
    Temp_dir dir;
    std::string const bin = copy_for_other_users(dir.path(), {"tarnic-vfs"});
    std::vector<std::string> as_user;
    if (geteuid() == 0) {
        if (!have_program("setpriv")) GTEST_SKIP() << "as root, this needs setpriv to drop root";
        // --clear-groups drops the supplementary groups, which could otherwise still grant access.
        as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    std::string const out = dir / "out";
    std::filesystem::create_directory(out);
    // Everyone may write in the directory, so only the mode of the file can cause the refusal. A
    // program that replaced the file instead of opening it would succeed here and be caught.
    std::filesystem::permissions(out, std::filesystem::perms::all);

    struct Row
    {
        char const *file;
        // Ends in -o, as the loop appends the file name last.
        std::vector<std::string> args;
    } const rows[] = {
        {"old.raw", {"record", "--frames", "1", "-o"}},
        {"old.mkv", {"record", "--frames", "1", "-o"}},
        {"old.png", {"snapshot", "-o"}},
        {"old.data", {"read", "/dev/capture", "-o"}},
    };
    for (Row const &row : rows) {
        std::string const file = out + "/" + row.file;
        write_file(file, "the old content");
        std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::group_read |
                                               std::filesystem::perms::others_read);
        // Stays empty before the program name unless the tests run as root, and then the command
        // runs directly.
        std::vector<std::string> args = as_user;
        args.insert(args.end(), {bin + "/tarnic-vfs", "--plugin-dir", dir / TARNIC_LIBDIR});
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back(file);
        Result const r = run(args);
        EXPECT_EQ(r.status, 1) << r.shown();
        EXPECT_EQ(r.err, "tarnic-vfs: cannot write '" + file + "': Permission denied\n");
        // The refusal must not have truncated the file first.
        EXPECT_EQ(read_file(file), "the old content") << row.file;
    }
}
