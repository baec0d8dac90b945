// SPDX-License-Identifier: Apache-2.0
/*
 * A fleet of remote screens in one mount, for bench/compare.
 *
 * K Xvnc servers (800 x 600, -FrameRate 1000), a 48 x 48 square moving on
 * each (one thread moves them all in turn, a sweep every millisecond), one
 * tarnic-capture whose policy has a rule for each server, and one
 * `tarnic-vfs mount` of a capture file for each rule. K readers, threads
 * of their own, each read their file (open, read a frame, close) for one
 * window:
 *   - frames a second in all, against K vncbare processes (the floors' bare
 *     libvncclient loop, one a server) at once, and against the same K
 *     readers on the floors' fuse_synth (one FUSE file from memory, the
 *     least a mount does), both with --floors;
 *   - each file's first open and first frame, right after the mount, in
 *     milliseconds (the median of the K);
 *   - at 1, 10 and 30 frames a second a reader: the CPU time that
 *     tarnic-capture and the mount use a screen (ms a second) and their
 *     proportional memory (PSS) a screen, with the figures alone (FIG lines).
 * K is 16 and 64 (4 with --quick).
 *
 *   build/bin/vnc_fleet_compare [--quick] [--pinned] [--cpus LIST] [--floors DIR]
 *
 * --pinned runs the servers and their mover on the list's fourth and fifth
 * CPUs, and the rest (service, mount, readers, vncbare) on its first three.
 * Prints ROW, REF and FIG lines (SKIP where Xvnc or FUSE is missing) and
 * nothing else on stdout.
 */
#include "compare_support.h"

#include "support/capture_process.h"
#include "support/fuse_mount.h"
#include "support/x_server.h"

#include <fcntl.h>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

namespace {

using namespace Capture_compare;

/* open, read a whole frame, close; false when the file fails or is short */
bool cycle(std::string const &file, std::vector<char> &buffer)
{
    int const fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return false;
    unsigned long got = 0;
    while (got < FRAME) {
        ssize_t const n = read(fd, buffer.data() + got, FRAME - got);
        if (n <= 0) break;
        got += (unsigned long)n;
    }
    close(fd);
    return got == FRAME;
}

/*
 * A failure of the fleet: thrown, so that the servers, the service and the
 * mounts end with it
 */
struct Fleet_failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/* frames a second in all of one reader a file, each reading its own for `seconds` */
double readers_rate(std::vector<std::string> const &files, double seconds)
{
    std::atomic<bool> failed{false};
    double const rate = total_rate((unsigned)files.size(), seconds, [&](unsigned i) {
        return [&, i, buffer = std::vector<char>(FRAME)]() mutable {
            if (!failed && !cycle(files[i], buffer)) failed = true;
        };
    });
    if (failed) throw Fleet_failure("a read of a mounted file failed");
    return rate;
}

/* a process's proportional set size, in kB */
double pss_kb(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4);
    return 0;
}

void fig(std::string const &name, double value, char const *unit)
{
    std::printf("FIG\t%s\t%.3f\t%s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

/* moves the square on every server in turn while it lives */
class Movers
{
private:
    std::atomic<bool> _stop{false};
    std::thread _thread;

public:
    Movers(std::vector<std::unique_ptr<Test::Xvnc>> const &servers, Options const &options)
        : _thread([this, &servers, &options] {
              std::vector<std::unique_ptr<Painter>> painters;
              for (auto const &server : servers)
                  painters.push_back(std::make_unique<Painter>(server->display(), 800, 600));
              if (options.pinned) pin(0, options.cpu(3));
              while (!_stop) {
                  for (auto &painter : painters) painter->move();
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {}

    ~Movers()
    {
        _stop = true;
        _thread.join();
    }

    Movers(Movers const &)            = delete;
    Movers &operator=(Movers const &) = delete;
};

void fleet(unsigned k, Options const &options, std::string const &dir)
{
    std::string const name = std::to_string(k) + " VNC screens through one mount";
    std::vector<std::unique_ptr<Test::Xvnc>> servers;
    for (unsigned i = 0; i < k; i++) {
        servers.push_back(
            std::make_unique<Test::Xvnc>(Test::Xvnc::Security{"None", "", {"-FrameRate", "1000"}}));
        if (!servers.back()->running()) throw Fleet_failure("an Xvnc did not start");
    }
    if (options.pinned) {
        Options servers_cpus = options;
        servers_cpus.cpus    = {options.cpu(3), options.cpu(4)};
        for (auto const &server : servers) pin_all(server->pid(), servers_cpus, 2);
        pin_all(getpid(), options, 3); /* what starts from here inherits it */
    }
    Movers const movers(servers, options);

    std::string const policy = dir + "/policy.xml", config = dir + "/vfs.xml";
    {
        std::ofstream p(policy), c(config);
        p << "<policy>\n";
        c << "<vfs><dir name=\"dev\">\n";
        for (unsigned i = 0; i < k; i++) {
            p << "  <rule label=\"s" << i << "\" source=\"" << servers[i]->source() << "\"/>\n";
            c << "  <capture name=\"s" << i << "\" label=\"s" << i << "\"/>\n";
        }
        p << "</policy>\n";
        c << "</dir></vfs>\n";
    }
    Test::Capture_process service(
        {"--policy", policy, "--max-sessions", std::to_string(2 * k), "--max-ram", "4G"});
    if (!service.error().empty()) throw Fleet_failure("tarnic-capture: " + service.error());
    std::string const point = dir + "/mount";
    mkdir(point.c_str(), 0700);
    Test::Fuse_mount mount({bin_dir() + "/tarnic-vfs", "--capture-socket", service.socket_path(),
                            "--config", "@" + config, "--ram", "1G", "mount", "-f", point},
                           point, dir + "/mount.log");
    if (!mount.ready()) throw Fleet_failure("the fleet's mount did not come up");
    std::vector<std::string> files;
    for (unsigned i = 0; i < k; i++) files.push_back(point + "/dev/s" + std::to_string(i));

    /* each file's first open and first frame, one file after another */
    Row first{std::to_string(k) + " VNC files: first open and first frame, median",
              "a whole vncbare process (connect, handshake, 20 + 1 frames, exit)"};
    first.unit = "ms";
    std::vector<char> buffer(FRAME);
    for (std::string const &file : files) {
        Clock::time_point const start = Clock::now();
        if (!cycle(file, buffer)) throw Fleet_failure("a first read of a mounted file failed");
        first.ours.push_back(seconds_since(start) * 1000);
    }
    if (!options.floors.empty())
        for (unsigned i = 0; i < std::min(k, 9u); i++) {
            Clock::time_point const start = Clock::now();
            floor_output(options,
                         {"vncbare", "127.0.0.1", std::to_string(servers[i]->port()), "1"});
            first.theirs.push_back(seconds_since(start) * 1000);
        }
    if (first.theirs.empty())
        fig(first.name, median(first.ours), "ms");
    else {
        /* one figure a side: the medians */
        first.ours   = {median(first.ours)};
        first.theirs = {median(first.theirs)};
        first.print();
    }

    double const seconds  = options.quick ? 0.5 : 2;
    unsigned const rounds = options.quick ? 1 : 3;
    Row bare{name + ", frames/s in all", std::to_string(k) + " vncbare processes"};
    Row synth{bare.name, "the same readers on fuse_synth's one file"};
    std::unique_ptr<Test::Fuse_mount> synth_mount;
    std::string const synth_point = dir + "/synth";
    if (!options.floors.empty()) {
        mkdir(synth_point.c_str(), 0700);
        synth_mount = std::make_unique<Test::Fuse_mount>(
            std::vector<std::string>{options.floors + "/fuse_synth", synth_point, "-f"},
            synth_point, dir + "/synth.log");
        if (!synth_mount->ready()) throw Fleet_failure("fuse_synth did not mount");
    }
    for (unsigned r = 0; r < rounds; r++) {
        double const ours = readers_rate(files, seconds);
        std::fprintf(stderr, "vnc_fleet_compare: %u screens, round %u: %.0f frames/s\n", k, r,
                     ours);
        if (options.floors.empty()) {
            bare.ours.push_back(ours);
            continue;
        }
        bare.ours.push_back(ours);
        synth.ours.push_back(ours);
        std::vector<std::vector<std::string>> runs;
        unsigned const frames = std::max(50u, (unsigned)(20000 * seconds) / k);
        for (auto const &server : servers)
            runs.push_back(
                {"vncbare", "127.0.0.1", std::to_string(server->port()), std::to_string(frames)});
        double total = 0;
        for (std::string const &text : floor_outputs(options, runs, {}))
            total += figure_before(text, " frames/s");
        bare.theirs.push_back(total);
        synth.theirs.push_back(
            readers_rate(std::vector<std::string>(k, synth_point + "/screen"), seconds));
    }
    if (options.floors.empty())
        fig(bare.name, median(bare.ours), "frames/s");
    else {
        bare.print();
        synth.print();
    }
    synth_mount.reset();

    /* what a screen costs the service and the mount, read at a given rate */
    for (unsigned rate_each : {1u, 10u, 30u}) {
        double const window = options.quick ? 1 : 3;
        std::vector<pid_t> const pids{service.pid(), mount.server().pid()};
        double cpu_before = 0;
        for (pid_t pid : pids) cpu_before += cpu_seconds(pid);
        Clock::time_point const start = Clock::now();
        std::vector<std::thread> readers;
        for (unsigned i = 0; i < k; i++)
            readers.emplace_back([&, i] {
                std::vector<char> own(FRAME);
                Clock::time_point next = start;
                while (seconds_since(start) < window) {
                    if (!cycle(files[i], own)) return;
                    next += std::chrono::microseconds(1000000 / rate_each);
                    std::this_thread::sleep_until(next);
                }
            });
        for (std::thread &t : readers) t.join();
        double cpu = -cpu_before, pss = 0;
        for (pid_t pid : pids) {
            cpu += cpu_seconds(pid);
            pss += pss_kb(pid);
        }
        std::string const at = std::to_string(k) + " VNC screens read at " +
                               std::to_string(rate_each) + " frames/s each: ";
        fig(at + "service and mount CPU a screen", cpu / seconds_since(start) * 1000 / k, "ms/s");
        fig(at + "service and mount memory (PSS) a screen", pss / k / 1024, "MB");
    }
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    std::vector<unsigned> const ks =
        options.quick ? std::vector<unsigned>{4} : std::vector<unsigned>{16, 64};
    std::string const unusable =
        access("/usr/bin/Xvnc", X_OK) != 0 ? "Xvnc is not installed" : Test::fuse_unusable();
    if (!unusable.empty()) {
        for (unsigned k : ks)
            skip((std::to_string(k) + " VNC screens through one mount").c_str(), unusable);
        return 0;
    }
    char dir_template[] = "/tmp/vnc_fleet_compare.XXXXXX";
    if (!mkdtemp(dir_template)) fail("no temporary directory");
    int status = 0;
    for (unsigned k : ks) {
        try {
            fleet(k, options, dir_template);
        } catch (Fleet_failure const &failure) {
            std::fprintf(stderr,
                         "vnc_fleet_compare: %u screens: %s (the mount's log: %s/mount.log)\n", k,
                         failure.what(), dir_template);
            status = 1;
            break;
        }
        for (char const *left :
             {"/policy.xml", "/vfs.xml", "/mount.log", "/synth.log", "/mount", "/synth"})
            remove((dir_template + std::string(left)).c_str());
    }
    rmdir(dir_template);
    return status;
}
