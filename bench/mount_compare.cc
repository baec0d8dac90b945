// SPDX-License-Identifier: Apache-2.0
/*
 * The FUSE mount against a minimal libfuse3 file system, for bench/compare.
 *
 * Four mounts side by side: `tarnic-vfs mount` (frame files), `tarnic-vfs
 * mount --stream`, and mount_reference_fs, which serves a file of the same
 * 1228800 bytes from memory with direct I/O, as the mount does, once with
 * libfuse's multi-threaded loop and once single-threaded (-s). A cycle is
 * what a reader of a frame does: open, read a whole frame, close. Rounds
 * alternate between the four; each row is the median of the rounds, in
 * frames a second, against each reference. With --floors the floors'
 * fuse_synth, the same file written apart from the project, runs beside
 * the references (both loops) in the same rounds.
 *
 *   build/bin/mount_compare [--quick] [--pinned] [--cpus LIST] [--floors DIR]
 *
 * --pinned runs the reader and every file system on the first CPU of the
 * list, then all again on its first three CPUs. Prints ROW and REF lines
 * (or SKIP lines where FUSE cannot be used) and nothing else on stdout.
 */
#include "compare_options.h"
#include "compare_process.h"
#include "floors.h"

#include "support/fuse_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t FRAME = 640 * 480 * 4;

char const *const row_names[]       = {"mount: open, read a frame, close",
                                       "mount --stream: open, read a frame, close"};
char const *const reference_names[] = {"direct-I/O libfuse3 file, multi-threaded",
                                       "direct-I/O libfuse3 file, -s"};
char const *const floor_names[]     = {"fuse_synth, multi-threaded", "fuse_synth -s"};

/* open, read a whole frame, close: false when the file fails or is short */
bool cycle(std::string const &file, std::vector<char> &buffer)
{
    int const fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    std::size_t got = 0;
    while (got < FRAME) {
        ssize_t const n = read(fd, buffer.data() + got, FRAME - got);
        if (n <= 0) break;
        got += (std::size_t)n;
    }
    close(fd);
    return got == FRAME;
}

/* frames a second over `cycles` cycles; 0 when a cycle failed */
double frames_per_second(std::string const &file, unsigned cycles, std::vector<char> &buffer)
{
    auto const start = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < cycles; i++)
        if (!cycle(file, buffer)) return 0;
    std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
    return cycles / took.count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void skip_all(char const *why)
{
    for (char const *row : row_names) std::printf("SKIP\t%s\t%s\n", row, why);
}

} /* namespace */

namespace {

/* "a [b-c]": the median and range of ours[i] / theirs[i] */
std::string ratios(std::vector<double> const &ours, std::vector<double> const &theirs)
{
    std::vector<double> r;
    for (std::size_t i = 0; i < ours.size(); i++) r.push_back(ours[i] / theirs[i]);
    char text[64];
    std::snprintf(text, sizeof(text), "%.3f\t%.3f\t%.3f", median(r),
                  *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()));
    return text;
}

/* the mounts, the rounds and the rows, their names ending in `suffix`; the exit status */
int measure(Capture_compare::Options const &options, std::string const &suffix)
{
    char dir_template[] = "/tmp/mount_compare.XXXXXX";
    if (!mkdtemp(dir_template)) {
        skip_all("no temporary directory");
        return 0;
    }
    std::string const dir = dir_template;
    std::string const bin = Capture_compare::bin_dir();
    bool const floors     = !options.floors.empty();
    std::vector<std::string> points;
    for (char const *name : {"frame", "stream", "reference", "single", "synth", "synth-single"})
        if (points.size() < (floors ? 6u : 4u)) points.push_back(dir + "/" + name);
    for (std::string const &point : points) mkdir(point.c_str(), 0700);

    int status = 0;
    {
        std::vector<std::vector<std::string>> const commands = {
            {bin + "/tarnic-vfs", "--source", "pattern", "mount", "-f", points[0]},
            {bin + "/tarnic-vfs", "--source", "pattern", "mount", "-f", "--stream", points[1]},
            {bin + "/mount_reference_fs", points[2]},
            {bin + "/mount_reference_fs", "-s", points[3]},
            {options.floors + "/fuse_synth", floors ? points[4] : "", "-f"},
            {options.floors + "/fuse_synth", floors ? points[5] : "", "-f", "-s"}};
        std::vector<std::unique_ptr<Test::Fuse_mount>> servers;
        for (std::size_t i = 0; i < points.size(); i++)
            servers.push_back(
                std::make_unique<Test::Fuse_mount>(commands[i], points[i], points[i] + ".log"));
        bool ready = true;
        for (auto &server : servers) ready = server->ready() && ready;

        if (!ready) {
            skip_all("FUSE mounts are not permitted here");
        } else {
            std::vector<std::string> files = {points[0] + "/dev/capture",
                                              points[1] + "/dev/capture", points[2] + "/frame",
                                              points[3] + "/frame"};
            if (floors) files.insert(files.end(), {points[4] + "/screen", points[5] + "/screen"});
            std::vector<std::vector<double>> rounds(files.size());

            unsigned const round_count = options.quick ? 3 : 15;
            unsigned const cycles      = options.quick ? 50 : 300;
            std::vector<char> buffer(FRAME);

            /* a warm-up round for every side, then the rounds, interleaved */
            for (std::string const &file : files) frames_per_second(file, cycles / 5, buffer);
            for (unsigned round = 0; round < round_count; round++)
                for (std::size_t i = 0; i < files.size(); i++)
                    rounds[i].push_back(frames_per_second(files[i], cycles, buffer));

            for (std::size_t i = 0; i < files.size(); i++) {
                if (median(rounds[i]) != 0) continue;
                std::fprintf(stderr, "mount_compare: a read of %s failed\n", files[i].c_str());
                status = 1;
            }
            for (unsigned ref_i = 0; status == 0 && floors && ref_i < 2; ref_i++)
                std::printf("REF\t%s%s\t%.1f\t%s%s\t%.1f\tframes/s\t%s\n", reference_names[ref_i],
                            suffix.c_str(), median(rounds[2 + ref_i]), floor_names[ref_i],
                            suffix.c_str(), median(rounds[4 + ref_i]),
                            ratios(rounds[2 + ref_i], rounds[4 + ref_i]).c_str());
            for (unsigned i = 0; status == 0 && i < 2; i++)
                for (unsigned ref_i = 0; ref_i < 2; ref_i++) {
                    /* the floor in place of a weak reference */
                    unsigned const ref =
                        floors && median(rounds[2 + ref_i]) <
                                      Capture_compare::WEAK * median(rounds[4 + ref_i])
                            ? 4 + ref_i
                            : 2 + ref_i;
                    std::string const name = ref >= 4 ? std::string(floor_names[ref_i]) +
                                                            " (in place of the weak " +
                                                            reference_names[ref_i] + ")"
                                                      : reference_names[ref_i];
                    std::printf("ROW\t%s%s\t%.1f\t%s%s\t%.1f\tframes/s\t%s\n", row_names[i],
                                suffix.c_str(), median(rounds[i]), name.c_str(), suffix.c_str(),
                                median(rounds[ref]), ratios(rounds[i], rounds[ref]).c_str());
                }
        }
    }
    for (std::string const &point : points) {
        rmdir(point.c_str());
        unlink((point + ".log").c_str());
    }
    rmdir(dir.c_str());
    return status;
}

} /* namespace */

int main(int argc, char **argv)
{
    Capture_compare::Options const options = Capture_compare::parse_options(argc, argv);

    int const fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        skip_all("/dev/fuse cannot be opened here");
        return 0;
    }
    close(fuse);

    if (!options.pinned) return measure(options, "");
    int status = 0;
    for (unsigned count : {1u, 3u}) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        for (unsigned i = 0; i < count; i++) CPU_SET(options.cpu(i), &cpus);
        sched_setaffinity(0, sizeof(cpus), &cpus); /* the file systems inherit it */
        status |= measure(options, count == 1 ? ", 1 CPU" : ", 3 CPUs");
    }
    return status;
}
