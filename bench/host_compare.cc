// SPDX-License-Identifier: Apache-2.0
/*
 * The host and the service against their floors, for bench/compare.
 *
 * A read is one read of the plug-in's capture file with the test card: one
 * capture_at round trip plus one copy of the 1228800-byte frame. The floor
 * is the least such a read can cost: a server that answers each request on
 * a SEQPACKET socket with a 64-byte reply, and a client that then copies the
 * frame out of a memfd mapping. The floor's server either leaves the buffer
 * untouched or writes every byte of it (memset) before it answers, the work
 * of a source that redraws the whole frame. Rows (x11_compare has the
 * embedded read against the untouched floor):
 *
 *   - test-card read through the embedded service, against the floor
 *     whose server thread writes every byte;
 *   - the same through a tarnic-capture process, against a floor process,
 *     in both forms;
 *   - Tarnic::memcpy (memcpy_cpu and its byte tail) against memcpy, one
 *     frame out of a page-aligned source (as out of the shared buffer)
 *     into a page-aligned buffer and into one 16 bytes past a page (where
 *     malloc puts a large block), in the cache, and out of it: frames from
 *     and to a pool of 118 MB in turn;
 *   - heap allocations (every malloc, calloc, realloc and aligned form,
 *     counted by hooks in this binary) per read in steady state, on the
 *     host's thread and on the embedded service's threads, against the
 *     floor's;
 *   - first open: from the session request to the attached buffer (the
 *     first open of the capture file), against the floor's set-up: a socket
 *     pair, a sealed memfd sent back, mapped;
 *   - 1, 2, 4, 8 and 16 hosts (threads of their own, each its own
 *     environment, session and buffer) reading at once from one
 *     tarnic-capture, against as many floor clients of one floor process:
 *     frames a second in all, over one window for all; at 16, the slowest
 *     host's rate against the fastest's, the same of the floor clients
 *     (how the kernel shares the CPUs among 16 pairs of threads), and what a
 *     session adds to the service's memory (Rss) and address space
 *     (VmSize), against its buffer.
 *
 * Rounds alternate between the sides; each row is the median of the rounds.
 *
 *   build/bin/host_compare [--quick] [--pinned] [--cpus LIST]
 *
 * --pinned runs this process and the processes it starts on the first CPU
 * of the list; the rows of N hosts get the list's first N CPUs. Prints ROW lines and nothing else
 * on stdout.
 */
#include "compare_support.h"

#include "support/capture_process.h"

#include "capture/service/wire/connector.h"
#include "platform/socket_channel.h"
#include "util/memcpy_cpu.h"

#include <atomic>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <memory>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

using namespace Capture_compare;

/*
 * Allocation counting. The hooks replace malloc and its kin for the whole
 * process (the plug-in and the platform library included) and count each
 * call on the thread's own side: the host's thread or any other (the
 * embedded service). dlsym may allocate before the real functions are
 * known; that comes from a small static arena that is never given back.
 */
namespace {

std::atomic<unsigned long> host_allocs{0}, service_allocs{0};
thread_local bool host_thread = false;

struct Real_malloc
{
    void *(*malloc)(size_t)                        = nullptr;
    void *(*calloc)(size_t, size_t)                = nullptr;
    void *(*realloc)(void *, size_t)               = nullptr;
    void (*free)(void *)                           = nullptr;
    void *(*memalign)(size_t, size_t)              = nullptr;
    int (*posix_memalign)(void **, size_t, size_t) = nullptr;
    void *(*aligned_alloc)(size_t, size_t)         = nullptr;
} real;

alignas(16) char arena[4096];
std::size_t arena_used = 0;
bool resolving         = false;

bool from_arena(void const *p) { return p >= arena && p < arena + sizeof(arena); }

void *arena_alloc(size_t n)
{
    n = (n + 15) & ~size_t(15);
    if (arena_used + n > sizeof(arena)) return nullptr;
    void *const p = arena + arena_used;
    arena_used += n;
    return p;
}

void resolve()
{
    if (real.malloc || resolving) return;
    resolving           = true;
    real.calloc         = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "calloc");
    real.realloc        = (void *(*)(void *, size_t))dlsym(RTLD_NEXT, "realloc");
    real.free           = (void (*)(void *))dlsym(RTLD_NEXT, "free");
    real.memalign       = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "memalign");
    real.posix_memalign = (int (*)(void **, size_t, size_t))dlsym(RTLD_NEXT, "posix_memalign");
    real.aligned_alloc  = (void *(*)(size_t, size_t))dlsym(RTLD_NEXT, "aligned_alloc");
    real.malloc         = (void *(*)(size_t))dlsym(RTLD_NEXT, "malloc");
    resolving           = false;
}

void counted()
{
    (host_thread ? host_allocs : service_allocs).fetch_add(1, std::memory_order_relaxed);
}

} /* anonymous namespace */

extern "C" {

void *malloc(size_t n)
{
    resolve();
    if (!real.malloc) return arena_alloc(n);
    counted();
    return real.malloc(n);
}

void *calloc(size_t count, size_t size)
{
    resolve();
    if (!real.calloc) return arena_alloc(count * size); /* static memory is zero */
    counted();
    return real.calloc(count, size);
}

void *realloc(void *p, size_t n)
{
    resolve();
    counted();
    if (from_arena(p)) {
        void *const q = real.malloc(n);
        if (q) std::memcpy(q, p, std::min<size_t>(n, arena + sizeof(arena) - (char *)p));
        return q;
    }
    return real.realloc(p, n);
}

void free(void *p)
{
    if (!p || from_arena(p)) return;
    resolve();
    real.free(p);
}

void *memalign(size_t alignment, size_t n)
{
    resolve();
    counted();
    return real.memalign(alignment, n);
}

int posix_memalign(void **out, size_t alignment, size_t n)
{
    resolve();
    counted();
    return real.posix_memalign(out, alignment, n);
}

void *aligned_alloc(size_t alignment, size_t n)
{
    resolve();
    counted();
    return real.aligned_alloc(alignment, n);
}

} /* extern "C" */

namespace {

/* a tarnic-capture process listening in a private directory of its own */
struct Capture_process : Test::Capture_process
{
    Capture_process()
    {
        if (!error().empty()) fail("tarnic-capture did not start");
    }
};

/* a frame-sized memfd mapping */
struct Frame_map
{
    int fd     = memfd_create("host_compare", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    char *base = nullptr;

    Frame_map()
    {
        if (fd < 0 || ftruncate(fd, FRAME) != 0) fail("no memfd");
        void *const p = mmap(nullptr, FRAME, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) fail("cannot map the memfd");
        base = static_cast<char *>(p);
    }

    ~Frame_map()
    {
        munmap(base, FRAME);
        close(fd);
    }
};

enum class Floor_work { UNTOUCHED, WRITES_EVERY_BYTE };

/* the floor's server side of one client: answer until the client hangs up */
void serve_floor(int fd, char *buffer, Floor_work work)
{
    char request[64], reply[16 + 48] = {};
    for (unsigned frame = 0; recv(fd, request, sizeof(request), 0) > 0; frame++) {
        if (work == Floor_work::WRITES_EVERY_BYTE) std::memset(buffer, (int)(frame & 0xff), FRAME);
        if (send(fd, reply, sizeof(reply), MSG_NOSIGNAL) < 0) break;
    }
}

/*
 * `clients` floor clients with their server on a thread each of this
 * process, or (in_process false) of one forked process. Each client has its
 * buffer, mapped on both sides.
 */
class Floor
{
private:
    struct Client
    {
        int fds[2] = {-1, -1};
        Frame_map map{};
        std::vector<char> dst = std::vector<char>(FRAME);
    };

    std::vector<std::unique_ptr<Client>> _clients{};
    std::vector<std::thread> _threads{};
    pid_t _child = -1;

public:
    Floor(Floor_work work, bool in_process, unsigned clients = 1)
    {
        for (unsigned i = 0; i < clients; i++) {
            auto client = std::make_unique<Client>();
            if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, client->fds) != 0)
                fail("no socket pair");
            _clients.push_back(std::move(client));
        }
        auto const start = [&](std::vector<std::thread> &threads) {
            for (auto &c : _clients)
                threads.emplace_back(serve_floor, c->fds[1], c->map.base, work);
        };
        if (in_process) {
            start(_threads);
        } else {
            _child = fork();
            if (_child == 0) {
                std::vector<std::thread> threads;
                for (auto &c : _clients) close(c->fds[0]);
                start(threads);
                for (std::thread &t : threads) t.join();
                _exit(0);
            }
        }
        for (auto &c : _clients)
            if (!in_process) close(std::exchange(c->fds[1], -1));
    }

    ~Floor()
    {
        for (auto &c : _clients) shutdown(c->fds[0], SHUT_RDWR);
        for (std::thread &t : _threads) t.join();
        if (_child > 0) waitpid(_child, nullptr, 0);
        for (auto &c : _clients) {
            close(c->fds[0]);
            if (c->fds[1] >= 0) close(c->fds[1]);
        }
    }

    void read(unsigned client = 0)
    {
        Client &c             = *_clients[client];
        char request[16 + 16] = {}, reply[16 + 48];
        if (send(c.fds[0], request, sizeof(request), MSG_NOSIGNAL) < 0) fail("floor send");
        if (recv(c.fds[0], reply, sizeof(reply), 0) <= 0) fail("floor receive");
        std::memcpy(c.dst.data(), c.map.base, FRAME);
    }
};

/* frames a second of `frames` calls of `read` */
template <typename Read>
double rate(unsigned frames, Read const &read)
{
    Clock::time_point const start = Clock::now();
    for (unsigned i = 0; i < frames; i++) read();
    return frames / seconds_since(start);
}

struct Pair_of_rounds
{
    std::vector<double> ours{}, theirs{};
};

void read_rows(unsigned rounds, unsigned frames)
{
    Capture::Service::Embedded_service embedded;
    Capture_process process;
    Capture::Service::Socket_connector external(process.socket_path());

    Capture_file embedded_reader(embedded), external_reader(external);
    Floor writing_thread(Floor_work::WRITES_EVERY_BYTE, true);
    Floor untouched_process(Floor_work::UNTOUCHED, false);
    Floor writing_process(Floor_work::WRITES_EVERY_BYTE, false);

    Pair_of_rounds embedded_writes, external_untouched, external_writes;
    for (unsigned r = 0; r < rounds; r++) {
        embedded_writes.ours.push_back(rate(frames, [&] { embedded_reader.read(); }));
        embedded_writes.theirs.push_back(rate(frames, [&] { writing_thread.read(); }));
        double const ours = rate(frames, [&] { external_reader.read(); });
        external_untouched.ours.push_back(ours);
        external_writes.ours.push_back(ours);
        external_untouched.theirs.push_back(rate(frames, [&] { untouched_process.read(); }));
        external_writes.theirs.push_back(rate(frames, [&] { writing_process.read(); }));
    }
    row("test-card read (embedded service)", median(embedded_writes.ours),
        "floor: service writes every byte", median(embedded_writes.theirs), "frames/s");
    row("test-card read (tarnic-capture process)", median(external_untouched.ours),
        "floor process: buffer left untouched", median(external_untouched.theirs), "frames/s");
    row("test-card read (tarnic-capture process)", median(external_writes.ours),
        "floor process: service writes every byte", median(external_writes.theirs), "frames/s");
}

/* one frame out of a page-aligned source, as out of the shared buffer, at a destination offset */
/*
 * Copies of one frame each, from and to `pool` frames in turn: 1 keeps
 * them in the cache, a pool beyond the last-level cache is what a reader
 * at a real rate sees
 */
void memcpy_row(unsigned rounds, unsigned copies, unsigned long offset, unsigned pool,
                char const *name)
{
    unsigned long const stride = FRAME + 4096 * 2; /* room for the page start and the offset */
    std::vector<char> src(stride * pool + 4096, 1), dst(stride * pool + 4096);
    auto const page = [](std::vector<char> &v) {
        return v.data() + (4096 - (uintptr_t)v.data() % 4096) % 4096;
    };
    char const *const from = page(src);
    char *const to         = page(dst) + offset;
    auto const gbps        = [&](auto const &copy) {
        Clock::time_point const start = Clock::now();
        for (unsigned i = 0; i < copies; i++) {
            unsigned long const at = i % pool * stride;
            copy(to + at, from + at, FRAME);
            asm volatile("" : : "r"(to) : "memory");
        }
        return (double)copies * FRAME / seconds_since(start) / 1e9;
    };
    Pair_of_rounds p;
    for (unsigned r = 0; r < rounds; r++) {
        p.ours.push_back(
            gbps([](void *d, void const *s, unsigned long n) { Tarnic::memcpy(d, s, n); }));
        p.theirs.push_back(
            gbps([](void *d, void const *s, unsigned long n) { std::memcpy(d, s, n); }));
    }
    row(name, median(p.ours), "memcpy", median(p.theirs), "GB/s");
}

void allocation_rows(unsigned reads)
{
    Capture::Service::Embedded_service embedded;
    Capture_file reader(embedded);
    Floor floor(Floor_work::UNTOUCHED, true);

    /* the same count of host and service allocations for the floor and for us */
    auto const per_read = [&](auto const &read, double &host, double &service) {
        for (unsigned i = 0; i < 50; i++) read();
        unsigned long const h = host_allocs, s = service_allocs;
        for (unsigned i = 0; i < reads; i++) read();
        host    = (double)(host_allocs - h) / reads;
        service = (double)(service_allocs - s) / reads;
    };
    /* the hooks see what they should */
    unsigned long const seen = host_allocs;
    char *volatile copy      = strdup("counted");
    free(copy);
    if (host_allocs == seen) fail("the allocation hooks do not count");

    double host = 0, service = 0, floor_host = 0, floor_service = 0;
    per_read([&] { reader.read(); }, host, service);
    per_read([&] { floor.read(); }, floor_host, floor_service);
    row("heap allocations per read, host", host, "floor client", floor_host, "allocations/read");
    row("heap allocations per read, service", service, "floor server", floor_service,
        "allocations/read");
}

/* the floor's set-up: a socket pair, a request, a sealed memfd back, mapped (one packet each way)
 */
double floor_setup_us()
{
    using Tarnic::Channel_io;
    Clock::time_point const start = Clock::now();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) fail("no socket pair");
    std::thread server([&] {
        Tarnic::Channel_packet request;
        if (Channel_io::receive(fds[1], request, 5000) != Channel_io::Receive_result::OK) return;
        int const fd = memfd_create("host_compare-setup", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ftruncate(fd, FRAME) != 0) fail("no memfd");
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
        Channel_io::send(fds[1], Tarnic::Channel::REPLY, 1, nullptr, 0, &fd, 1, 5000);
        close(fd);
    });
    Tarnic::Channel_packet reply;
    if (!Channel_io::send(fds[0], Tarnic::Channel::CALL, 1, nullptr, 0, nullptr, 0, 5000) ||
        Channel_io::receive(fds[0], reply, 5000) != Channel_io::Receive_result::OK)
        fail("floor set-up");
    int const fd      = reply.take_fd(0);
    void *const map   = mmap(nullptr, FRAME, PROT_READ, MAP_SHARED, fd, 0);
    double const took = seconds_since(start) * 1e6;
    server.join();
    munmap(map, FRAME);
    close(fd);
    close(fds[0]);
    close(fds[1]);
    return took;
}

/* microseconds to start a thread and join it, the median of `count` */
double thread_start_and_join_us(unsigned count)
{
    std::vector<double> us;
    for (unsigned i = 0; i < count; i++) {
        Clock::time_point const start = Clock::now();
        std::thread([] {}).join();
        us.push_back(seconds_since(start) * 1e6);
    }
    return median(us);
}

/*
 * The first open alone (no read), against the floor's set-up and, with
 * --floors, against openfloor plus a thread started and joined: the
 * service gives each session a thread of its own.
 */
void setup_row(unsigned rounds, unsigned opens, Options const &options)
{
    Capture::Service::Embedded_service embedded;
    Capture_file reader(embedded);
    Row row{"first open: session request to attached buffer",
            "floor: socket pair, sealed memfd back, mapped"};
    row.unit = "us";
    if (!options.floors.empty()) row.floor_name = "openfloor + a thread started and joined";
    for (unsigned r = 0; r < rounds; r++) {
        std::vector<double> ours, theirs;
        for (unsigned i = 0; i < opens; i++) {
            reader.close(); /* the last handle: the session goes */
            Clock::time_point const start = Clock::now();
            if (!reader.open()) fail("cannot open the capture file again");
            ours.push_back(seconds_since(start) * 1e6);
            theirs.push_back(floor_setup_us());
        }
        row.ours.push_back(median(ours));
        row.theirs.push_back(median(theirs));
        if (!options.floors.empty())
            row.floor.push_back(
                figure_after(floor_output(options, {"openfloor", "none", std::to_string(opens)}, {},
                                          options.pinned ? options.cpu(0) : -1),
                             "median ") +
                thread_start_and_join_us(opens));
    }
    row.print();
}

/* VmRSS and VmSize of a process, in kB */
std::pair<double, double> memory_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double rss = 0, size = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6);
        if (line.rfind("VmSize:", 0) == 0) size = std::atof(line.c_str() + 7);
    }
    return {rss, size};
}

void hosts_rows(unsigned rounds, double seconds, Options const &options)
{
    Capture_process process;
    Capture::Service::Socket_connector external(process.socket_path());
    std::pair<double, double> one_session{};

    for (unsigned hosts : {1u, 2u, 4u, 8u, 16u}) {
        if (options.pinned) {
            pin_all(0, options, hosts);
            pin_all(process.pid(), options, hosts);
        }
        std::vector<std::unique_ptr<Capture_file>> readers;
        for (unsigned i = 0; i < hosts; i++)
            readers.push_back(std::make_unique<Capture_file>(external));
        Floor floor(Floor_work::UNTOUCHED, false, hosts);

        Pair_of_rounds p, fairness, floor_fairness;
        std::vector<double> each;
        auto const spread = [&](Pair_of_rounds &f) {
            f.ours.push_back(*std::min_element(each.begin(), each.end()));
            f.theirs.push_back(*std::max_element(each.begin(), each.end()));
        };
        for (unsigned r = 0; r < rounds; r++) {
            p.ours.push_back(total_rate(
                hosts, seconds, [&](unsigned i) { return [&, i] { readers[i]->read(); }; }, &each));
            spread(fairness);
            p.theirs.push_back(total_rate(
                hosts, seconds, [&](unsigned i) { return [&, i] { floor.read(i); }; }, &each));
            spread(floor_fairness);
        }
        std::string const name = std::to_string(hosts) + (hosts == 1 ? " host" : " hosts") +
                                 " on one tarnic-capture, frames/s in all";
        std::string const reference = std::to_string(hosts) +
                                      (hosts == 1 ? " floor client" : " floor clients") +
                                      " of one floor process";
        row(name.c_str(), median(p.ours), reference.c_str(), median(p.theirs), "frames/s");

        if (hosts == 1) one_session = memory_kb(process.pid());
        if (hosts < 16) continue;
        row("16 hosts on one tarnic-capture: the slowest one's frames/s", median(fairness.ours),
            "the fastest one's", median(fairness.theirs), "frames/s");
        /* how the kernel shares the CPUs among as many pairs of threads that do not wait for us */
        row("16 floor clients of one floor process: the slowest one's frames/s",
            median(floor_fairness.ours), "the fastest one's", median(floor_fairness.theirs),
            "frames/s");

        /* what a session adds to the service: 15 more than the one of the first row */
        std::pair<double, double> const all = memory_kb(process.pid());
        double const buffer_kb              = FRAME / 1024.0;
        row("tarnic-capture memory (Rss) a session", (all.first - one_session.first) / 15,
            "its buffer", buffer_kb, "kB");
        row("tarnic-capture address space (VmSize) a session",
            (all.second - one_session.second) / 15, "its buffer", buffer_kb, "kB");
    }
    if (options.pinned) pin(0, options.cpu(0));
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);
    host_thread           = true;
    if (options.pinned) pin(0, options.cpu(0));

    bool const quick = options.quick;
    read_rows(quick ? 3 : 11, quick ? 200 : 2000);
    /* short rounds: a burst of load spoils fewer of them */
    memcpy_row(quick ? 21 : 101, 20, 0, 1, "memcpy_cpu, 1228800 bytes to a page-aligned buffer");
    memcpy_row(quick ? 21 : 101, 20, 16, 1, "memcpy_cpu, 1228800 bytes to 16 bytes past a page");
    /* 2 x 48 frames, 118 MB: beyond any last-level cache of today */
    memcpy_row(quick ? 5 : 21, 96, 0, 48, "memcpy_cpu, 1228800 bytes out of the cache");
    allocation_rows(quick ? 200 : 2000);
    setup_row(quick ? 3 : 7, quick ? 10 : 40, options);
    hosts_rows(quick ? 1 : 5, quick ? 0.1 : 0.5, options);
    return 0;
}
