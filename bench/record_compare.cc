// SPDX-License-Identifier: Apache-2.0
/*
 * `tarnic-vfs record` into containers, for bench/compare.
 *
 * - CPU time a frame of a whole recording of the test card to H.264 in
 *   Matroska (libx264, preset veryfast, crf 23, 30 frames a second): the
 *   tarnic-vfs process with its embedded service, against ffmpeg encoding
 *   the same frames, read from a pipe, with the same encoder and settings
 *   (and the 4 encoder threads that record gives an encoder):
 *     ffmpeg -f rawvideo -pixel_format bgr0 -video_size 640x480 -framerate 30
 *            -i - -threads 4 -c:v libx264 -preset veryfast -crf 23 -g 60 OUT.mkv
 *   Both are measured by the CPU time the kernel counts for the process
 *   (user and system, all threads), in rounds that alternate.
 * - The highest rate a lossless ffv1 recording keeps up with the test card
 *   (asked for 1000 frames a second, so that the encoder sets the pace),
 *   against ffmpeg encoding ffv1 from a pipe as fast as it can.
 * - Resident memory of a 60 s H.264 recording: its RSS
 *   after the first second, and how much it grew from then to the end (3 s
 *   with --quick).
 *
 *   build/bin/record_compare [--quick] [--pinned] [--cpus LIST]
 *
 * --pinned runs everything on the list's first CPU. Prints ROW and FIG
 * lines (SKIP where ffmpeg is missing) and nothing else on stdout.
 */
#include "compare_support.h"

#include <sys/resource.h>

#include <fstream>

using namespace Capture_compare;

namespace {

char const cpu_row[]    = "record to H.264 mkv, CPU time a frame (whole tarnic-vfs run)";
char const cpu_ref[]    = "ffmpeg -f rawvideo -i - -c:v libx264, same preset and crf";
char const ffv1_row[]   = "record to lossless ffv1 mkv, highest rate kept up";
char const ffv1_ref[]   = "ffmpeg -f rawvideo -i - -c:v ffv1 from a pipe";
char const rss_row[]    = "record to H.264 mkv, resident memory after 1 s";
char const growth_row[] = "record to H.264 mkv, resident memory growth after 1 s";

struct Run
{
    bool ok       = false;
    double cpu_s  = 0;
    double wall_s = 0;
};

/* run `argv` to its end, with `input` (a file) written into its stdin through a pipe */
Run run_measured(std::vector<std::string> const &argv, std::string const &input = "")
{
    int pipe_fds[2] = {-1, -1};
    Test::Spawn_options o;
    if (!input.empty()) {
        if (pipe(pipe_fds) != 0) return {};
        o.in = pipe_fds[0];
    }
    Clock::time_point const start = Clock::now();
    pid_t const pid               = spawn(argv, o);
    if (pid < 0) return {};
    if (!input.empty()) {
        close(pipe_fds[0]);
        std::thread feeder([&] {
            std::ifstream in(input, std::ios::binary);
            std::vector<char> buffer(1 << 20);
            while (in.read(buffer.data(), (std::streamsize)buffer.size()) || in.gcount() > 0)
                if (write(pipe_fds[1], buffer.data(), (size_t)in.gcount()) != in.gcount()) break;
            close(pipe_fds[1]);
        });
        feeder.join();
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return {};
    Run r;
    r.wall_s = seconds_since(start);
    r.ok     = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.cpu_s  = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
              (double)usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
    return r;
}

/* the frames of a video, as ffprobe counts them by decoding; 0 when it cannot */
unsigned long frames_of(std::string const &file)
{
    std::string const command = "ffprobe -v error -count_frames -select_streams v -show_entries "
                                "stream=nb_read_frames -of csv=p=0 '" +
                                file + "'";
    FILE *const p = popen(command.c_str(), "r");
    if (!p) return 0;
    unsigned long n = 0;
    if (std::fscanf(p, "%lu", &n) != 1) n = 0;
    pclose(p);
    return n;
}

/* VmRSS of `pid` in kB, 0 when it is gone */
double rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
    return 0;
}

void fig(char const *name, double value, char const *unit)
{
    std::printf("FIG\t%s\t%.3f\t%s\n", name, value, unit);
    std::fflush(stdout);
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);
    if (access("/usr/bin/ffmpeg", X_OK) != 0 || access("/usr/bin/ffprobe", X_OK) != 0) {
        for (char const *name : {cpu_row, ffv1_row, rss_row, growth_row})
            skip(name, "ffmpeg is not installed");
        return 0;
    }
    if (options.pinned) pin(0, options.cpu(0)); /* the commands inherit it */

    char dir_template[] = "/tmp/record_compare.XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::string const dir = dir_template, vfs = bin_dir() + "/tarnic-vfs";
    std::string const raw = dir + "/card.raw", ours = dir + "/ours.mkv",
                      theirs = dir + "/ffmpeg.mkv";

    unsigned const frames   = options.quick ? 60 : 300;
    std::string const count = std::to_string(frames);
    if (!run_measured({vfs, "--source", "pattern", "record", "--frames", count, "-o", raw}).ok) {
        std::fprintf(stderr, "record_compare: cannot record the raw frames\n");
        return 1;
    }

    std::vector<std::string> const record{vfs,   "--source", "pattern", "record", "--frames",
                                          count, "--fps",    "30",      "-o",     ours};
    std::vector<std::string> const ffmpeg_in{"/usr/bin/ffmpeg",
                                             "-nostdin",
                                             "-loglevel",
                                             "error",
                                             "-y",
                                             "-f",
                                             "rawvideo",
                                             "-pixel_format",
                                             "bgr0",
                                             "-video_size",
                                             "640x480",
                                             "-framerate",
                                             "30",
                                             "-i",
                                             "-"};
    std::vector<std::string> ffmpeg_x264 = ffmpeg_in;
    ffmpeg_x264.insert(ffmpeg_x264.end(),
                       {"-threads", "4", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
                        "-g", "60", "-pix_fmt", "yuv420p", theirs});

    /* CPU time a frame, in ms; the first round of each warms the caches */
    std::vector<double> our_ms, their_ms;
    unsigned const rounds = options.quick ? 1 : 5;
    for (unsigned r = 0; r <= rounds; r++) {
        Run const a = run_measured(record);
        Run const b = run_measured(ffmpeg_x264, raw);
        if (!a.ok || !b.ok) {
            std::fprintf(stderr, "record_compare: an H.264 recording failed\n");
            return 1;
        }
        if (r == 0) continue;
        our_ms.push_back(a.cpu_s * 1000 / frames);
        their_ms.push_back(b.cpu_s * 1000 / frames);
    }
    Row{cpu_row, cpu_ref, our_ms, their_ms, "", {}, "ms"}.print();

    /* ffv1: frames a second of a recording that asks for more than it can take */
    double const seconds = options.quick ? 1 : 5;
    std::vector<double> our_rate, their_rate;
    std::vector<std::string> const ffv1{
        vfs,    "--source", "pattern", "record",     "--codec",
        "ffv1", "--fps",    "1000",    "--duration", std::to_string(seconds),
        "-o",   ours};
    std::vector<std::string> ffmpeg_ffv1 = ffmpeg_in;
    ffmpeg_ffv1.insert(ffmpeg_ffv1.end(), {"-threads", "4", "-c:v", "ffv1", theirs});
    for (unsigned r = 0; r < rounds; r++) {
        Run const a                  = run_measured(ffv1);
        unsigned long const recorded = frames_of(ours);
        Run const b                  = run_measured(ffmpeg_ffv1, raw);
        if (!a.ok || !b.ok || recorded == 0) {
            std::fprintf(stderr, "record_compare: an ffv1 recording failed\n");
            return 1;
        }
        our_rate.push_back((double)recorded / seconds);
        their_rate.push_back(frames / b.wall_s);
    }
    Row{ffv1_row, ffv1_ref, our_rate, their_rate, "", {}, "frames/s"}.print();

    /* resident memory, sampled every 100 ms */
    double const long_s = options.quick ? 3 : 60;
    pid_t const pid     = spawn(
            {vfs, "--source", "pattern", "record", "--duration", std::to_string(long_s), "-o", ours});
    if (pid < 0) return 1;
    Clock::time_point const start = Clock::now();
    double after_first = 0, highest = 0;
    for (;;) {
        double const kb = rss_kb(pid);
        int status      = 0;
        if (kb == 0 || waitpid(pid, &status, WNOHANG) == pid) break;
        double const at = seconds_since(start);
        if (at >= 1 && after_first == 0) after_first = kb;
        if (after_first > 0) highest = std::max(highest, kb);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Test::wait_for(pid, 30);
    fig(rss_row, after_first, "kB");
    fig(growth_row, highest - after_first, "kB");

    for (std::string const &file : {raw, ours, theirs}) unlink(file.c_str());
    rmdir(dir.c_str());
    return 0;
}
