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
 * frames a second, against each reference.
 *
 *   build/bin/mount_compare [--quick] [--pinned] [--cpus LIST]
 *
 * --pinned runs the reader and every file system on the first CPU of the
 * list. Prints ROW lines (or SKIP lines where FUSE cannot be used) and
 * nothing else on stdout.
 */
#include "compare_options.h"
#include "compare_process.h"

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

int main(int argc, char **argv)
{
    Capture_compare::Options const options = Capture_compare::parse_options(argc, argv);

    int const fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        skip_all("/dev/fuse cannot be opened here");
        return 0;
    }
    close(fuse);

    if (options.pinned) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(options.cpu(0), &cpus);
        sched_setaffinity(0, sizeof(cpus), &cpus); /* the file systems inherit it */
    }

    char dir_template[] = "/tmp/mount_compare.XXXXXX";
    if (!mkdtemp(dir_template)) {
        skip_all("no temporary directory");
        return 0;
    }
    std::string const dir  = dir_template;
    std::string const bin  = Capture_compare::bin_dir();
    std::string const ours = dir + "/frame", stream = dir + "/stream", ref = dir + "/reference",
                      single = dir + "/single";
    for (std::string const &point : {ours, stream, ref, single}) mkdir(point.c_str(), 0700);

    int status = 0;
    {
        Test::Fuse_mount servers[] = {
            {{bin + "/tarnic-vfs", "--source", "pattern", "mount", "-f", ours},
             ours,
             ours + ".log"},
            {{bin + "/tarnic-vfs", "--source", "pattern", "mount", "-f", "--stream", stream},
             stream,
             stream + ".log"},
            {{bin + "/mount_reference_fs", ref}, ref, ref + ".log"},
            {{bin + "/mount_reference_fs", "-s", single}, single, single + ".log"},
        };
        bool ready = true;
        for (Test::Fuse_mount &server : servers) ready = server.ready() && ready;

        if (!ready) {
            skip_all("FUSE mounts are not permitted here");
        } else {
            std::string const files[] = {ours + "/dev/capture", stream + "/dev/capture",
                                         ref + "/frame", single + "/frame"};
            std::vector<double> rounds[4];

            unsigned const round_count = options.quick ? 3 : 15;
            unsigned const cycles      = options.quick ? 50 : 300;
            std::vector<char> buffer(FRAME);

            /* a warm-up round for every side, then the rounds, interleaved */
            for (std::string const &file : files) frames_per_second(file, cycles / 5, buffer);
            for (unsigned round = 0; round < round_count; round++)
                for (unsigned i = 0; i < 4; i++)
                    rounds[i].push_back(frames_per_second(files[i], cycles, buffer));

            for (unsigned i = 0; i < 4; i++) {
                if (median(rounds[i]) != 0) continue;
                std::fprintf(stderr, "mount_compare: a read of %s failed\n", files[i].c_str());
                status = 1;
            }
            if (status == 0)
                for (unsigned i = 0; i < 2; i++)
                    for (unsigned ref_i = 0; ref_i < 2; ref_i++)
                        std::printf("ROW\t%s\t%.1f\t%s\t%.1f\tframes/s\n", row_names[i],
                                    median(rounds[i]), reference_names[ref_i],
                                    median(rounds[2 + ref_i]));
        }
    }
    for (std::string const &point : {ours, stream, ref, single}) {
        rmdir(point.c_str());
        unlink((point + ".log").c_str());
    }
    rmdir(dir.c_str());
    return status;
}
