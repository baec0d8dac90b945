// SPDX-License-Identifier: Apache-2.0
/*
 * The capture service and its clients under attack, against the real
 * processes: buffers shrunk from either side, another user, quotas claimed
 * beyond the service's budget, descriptors kept after the session, a flood
 * of refusals into a stderr nobody reads, sockets in unsafe places, many
 * clients at once and many sessions one after the other.
 *
 * The load counts are scaled down by SANITIZED_SHARE in builds with
 * AddressSanitizer, which runs the same code several times slower, and by
 * the environment's TARNIC_LOAD_SHARE where it is set (the test script sets
 * it for the builds that only check another compiler); the attacks
 * themselves are the same in every build.
 */
#include "capture/attack_fixture.h"
#include "capture/client_fixture.h"
#include "capture/xvfb.h"

#include "capture/card/test_card.h"
#include "capture/service/wire/socket_path.h"
#include "host/vfs_tree.h"

#include "support/rgb_image.h"

#include "platform/allocator.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

using namespace Test;
namespace Card = Capture::Service::Test_card;

namespace {

constexpr unsigned SANITIZED_SHARE = address_sanitized ? 4 : 1;

/* how many of `count` a build runs */
unsigned scaled(unsigned count)
{
    char const *const share = getenv("TARNIC_LOAD_SHARE");
    unsigned long const n   = share ? strtoul(share, nullptr, 10) : 0;
    return count / SANITIZED_SHARE / (n > 1 && n <= count ? (unsigned)n : 1);
}

std::string vfs_binary() { return std::string(TARNIC_BIN_DIR) + "/tarnic-vfs"; }

/* how many times `text` occurs in `log` */
unsigned occurrences(std::string const &log, std::string const &text)
{
    unsigned n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

/* what the service holds, read from outside */
struct Holdings
{
    unsigned fds, threads, sessions;

    static Holdings of(Service_process const &service)
    {
        std::string const log = service.log();
        return Holdings{open_fds(service.pid()), thread_count(service.pid()),
                        occurrences(log, "session opened") - occurrences(log, "session closed")};
    }

    bool operator==(Holdings const &) const = default;
};

std::ostream &operator<<(std::ostream &out, Holdings const &h)
{
    return out << h.fds << " descriptors, " << h.threads << " threads, " << h.sessions
               << " sessions";
}

/*
 * What an idle service holds. Connections are taken in order, so once a
 * session of ours has been served, the start-up probe's connection was
 * taken before; both are gone when no connection thread is left (a
 * connection's thread closes its descriptor before it ends).
 */
Holdings idle(Service_process const &service)
{
    {
        Raw_client client(service.socket_path());
        EXPECT_TRUE(client.open_session(client_args("idle")));
    }
    Holdings settled{};
    EXPECT_TRUE(eventually([&] {
        settled = Holdings::of(service);
        return settled.threads == 1 && settled.sessions == 0;
    })) << settled;
    return settled;
}

/* wait until the service holds what it held at the start */
void expect_back_to(Service_process const &service, Holdings const &start)
{
    eventually([&] { return Holdings::of(service) == start; });
    EXPECT_EQ(Holdings::of(service), start);
}

} /* anonymous namespace */

TEST(Attack, a_client_that_shrinks_its_buffer_harms_no_session)
{
    std::unique_ptr<Xvfb> xvfb;
    std::vector<std::string> sources{"pattern"};
    if (xvfb_installed()) {
        xvfb = std::make_unique<Xvfb>();
        ASSERT_FALSE(xvfb->display().empty()) << xvfb->log();
        sources.push_back("x11:" + xvfb->display());
    }

    for (std::string const &source : sources) {
        Service_process service({"--source", source});

        Raw_client attacker(service.socket_path()), bystander(service.socket_path());
        ASSERT_TRUE(attacker.open_session(client_args("attacker"))) << source;
        ASSERT_TRUE(bystander.open_session(client_args("bystander"))) << source;
        ASSERT_EQ(attacker.buffer_with_upgrades(640, 480).back(), 0) << source;
        ASSERT_EQ(bystander.buffer_with_upgrades(640, 480).back(), 0) << source;

        int const fd = attacker.dataspace();
        ASSERT_GE(fd, 0) << source;
        for (off_t size : {0L, 4096L, 64L << 20}) {
            EXPECT_EQ(ftruncate(fd, size), -1) << source << ", size " << size;
            EXPECT_EQ(errno, EPERM) << source << ", size " << size;
        }
        /* nor seal it against the service's writes; punched-out pages only read zeros */
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_FUTURE_WRITE), -1) << source;
        EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 640 * 480 * 4), 0)
            << source;
        struct stat st
        {};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 640 * 480 * 4) << source;
        close(fd);

        /* both sessions go on, in the same process */
        for (int i = 0; i < 3; i++) {
            EXPECT_TRUE(attacker.capture_at(0, 0).has_value()) << source;
            EXPECT_TRUE(bystander.capture_at(0, 0).has_value()) << source;
        }
        EXPECT_EQ(waitpid(service.pid(), nullptr, WNOHANG), 0) << source;
    }
}

TEST(Attack, a_buffer_that_can_shrink_is_refused_by_the_client)
{
    Hostile_service hostile;

    /* the session client: an invalid dataspace instead of a mapping that can fault */
    Capture::Service::Socket_connector connector(hostile.socket_path());
    Host::Host_env env(connector, roomy);
    EXPECT_THROW(Screen(env, "victim", 64, 48), Tarnic::Attached_dataspace::Invalid_dataspace);

    /* the host: one line, no signal */
    ::Test::Result const e = ::Test::run({vfs_binary(), "--capture-socket", hostile.socket_path(),
                                          "read", "/dev/capture", "-o", "/dev/null"});
    EXPECT_EQ(e.status, 1) << e.shown();
    EXPECT_EQ(e.err, "tarnic-vfs: the capture service at " + hostile.socket_path() +
                         " handed out a buffer that can shrink\n");
    EXPECT_EQ(hostile.shrunk(), 0u); /* nobody got as far as a capture */
}

TEST(Attack, a_buffer_smaller_than_the_area_is_refused_by_the_client)
{
    Hostile_service hostile(Hostile_service::Buffer::SMALL);

    ::Test::Result const e =
        ::Test::run({vfs_binary(), "--capture-socket", hostile.socket_path(), "read",
                     "/dev/capture", "--frames", "5", "-o", "/dev/null"});
    EXPECT_EQ(e.status, 1) << e.shown();
    EXPECT_EQ(e.err, "tarnic-vfs: the capture service at " + hostile.socket_path() +
                         " handed out a buffer smaller than the screen area asked for\n");
}

TEST(Attack, another_user_is_refused)
{
    if (geteuid() != 0) GTEST_SKIP() << "only root can be another user";
    Service_process service;

    /* the other user's host runs from a copy it can read, wherever the build lies */
    Temp_dir copy;
    std::string const bin = ::Test::copy_for_other_users(copy.path(), {"tarnic-vfs"});

    /* open the way to the socket, so that only the service's own check stands */
    ASSERT_EQ(chmod(service.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod((service.dir() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(chmod(service.socket_path().c_str(), 0777), 0);

    /* each time the refusal itself arrives, not a connection reset before it is read */
    for (int i = 0; i < 8; i++) {
        ::Test::Result const e = ::Test::run(
            {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
             bin + "/tarnic-vfs", "--plugin-dir", copy.path() + "/" TARNIC_LIBDIR,
             "--capture-socket", service.socket_path(), "read", "/dev/capture", "-o", "/dev/null"});
        EXPECT_EQ(e.status, 1) << e.shown();
        EXPECT_EQ(e.err, "tarnic-vfs: cannot open /dev/capture: the capture service at " +
                             service.socket_path() + " does not serve this user (uid 65534)\n")
            << "run " << i;
    }
    EXPECT_TRUE(service.log_shows(", uid 65534: not the service's user")) << service.log();
    EXPECT_EQ(occurrences(service.log(), "session opened"), 0u);

    /* the service's own user is still served */
    Raw_client own(service.socket_path());
    EXPECT_TRUE(own.open_session(client_args("own")));
}

TEST(Attack, thirty_two_clients_read_whole_frames_at_once)
{
    enum : unsigned { CLIENTS = 32, W = 128, H = 64 };
    unsigned const reads = scaled(1000);
    Protocol::Position const at{220, 400}; /* the counter's last digits: every frame differs */

    Service_process service({"--max-sessions", std::to_string(CLIENTS)});
    Holdings const start = idle(service);

    /* frame N of every session, rendered once */
    std::vector<std::vector<uint32_t>> expected(reads, std::vector<uint32_t>(W * H));
    for (unsigned frame = 0; frame < reads; frame++)
        Card::render(frame, at, W, H, expected[frame].data());

    std::vector<std::string> failures(CLIENTS);
    {
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, Host::Host_env::Budget{1ULL << 30, 10000});
        std::vector<std::thread> clients;
        for (unsigned c = 0; c < CLIENTS; c++)
            clients.emplace_back([&, c] {
                try {
                    Screen screen(env, ("load-" + std::to_string(c)).c_str(), W, H);
                    for (unsigned frame = 0; frame < reads && failures[c].empty(); frame++) {
                        screen.capture(at.x, at.y);
                        std::string const diff =
                            first_difference(screen.pixels(), expected[frame].data(), W, H);
                        if (!diff.empty())
                            failures[c] = "frame " + std::to_string(frame) + ": " + diff;
                    }
                } catch (...) {
                    failures[c] = "the session failed";
                }
            });
        for (std::thread &t : clients) t.join();
    }
    for (unsigned c = 0; c < CLIENTS; c++) EXPECT_EQ(failures[c], "") << "client " << c;

    expect_back_to(service, start);
}

TEST(Attack, the_plugin_opens_reads_and_closes_ten_thousand_times)
{
    unsigned const cycles = scaled(10000);

    Service_process service;
    Holdings const start = idle(service);
    {
        Capture::Service::Socket_connector connector(service.socket_path());
        Host::Host_env env(connector, roomy);
        Tarnic::Heap heap(64ULL << 20);
        Host::Vfs_tree tree(env, heap, "<vfs><dir name=\"dev\"><capture/></dir></vfs>", "",
                            TARNIC_LIB_DIR);

        std::vector<unsigned char> frame(640 * 480 * 4);
        for (unsigned i = 0; i < cycles; i++) {
            Host::File_reader reader(tree, "/dev/capture");
            ASSERT_EQ(reader.read(frame.data(), frame.size()), frame.size()) << "cycle " << i;
        }
        EXPECT_EQ(env.sessions(), 0u);
        EXPECT_EQ(env.ram_used(), 0u);
    }
    EXPECT_EQ(occurrences(service.log(), "session opened"), cycles + 1); /* and idle()'s */
    expect_back_to(service, start);
}

TEST(Attack, a_claimed_quota_buys_no_more_than_the_service_budget)
{
    enum : unsigned { SIDE = 2048 }; /* 16 MiB buffers: three fit into 64M, a fourth does not */
    Service_process service({"--max-ram", "64M", "--max-sessions", "8"});
    uint64_t const budget = 64ULL << 20;

    std::vector<std::unique_ptr<Raw_client>> clients;
    auto greedy_client = [&] {
        clients.push_back(std::make_unique<Raw_client>(service.socket_path()));
        EXPECT_TRUE(
            clients.back()->open_session("label=\"greedy\", ram_quota=1000G, cap_quota=1000, "));
        return clients.back().get();
    };

    for (int i = 0; i < 3; i++) {
        Raw_client *c = greedy_client();
        ASSERT_EQ(c->buffer(SIDE, SIDE), 0) << "buffer " << i;
        ASSERT_TRUE(c->capture_at(0, 0).has_value()); /* every page touched */
    }

    /* the fourth buffer: refused at once, naming the budget, and no upgrade would help */
    Raw_client *fourth = greedy_client();
    Raw_client::Answer const answer =
        fourth->call(Protocol::Rpc_buffer::NUMBER, buffer_attr(SIDE, SIDE));
    EXPECT_EQ(error_reason(answer), (uint32_t)Protocol::Error::SERVICE_OUT_OF_RAM);
    EXPECT_EQ(answer.payload.substr(4),
              "its RAM budget of 64M cannot hold a buffer of 2048x2048 (--max-ram raises it)");

    unsigned long long const shmem =
        proc_kib_field("/proc/" + std::to_string(service.pid()) + "/status", "RssShmem");
    EXPECT_GT(shmem, 3ULL * SIDE * SIDE * 4 - (1 << 20)) << "the buffers hold their pages";
    EXPECT_LE(shmem, budget);

    /* a session that ends gives its share back */
    clients.front().reset();
    EXPECT_TRUE(eventually([&] { return fourth->buffer(SIDE, SIDE) == 0; }));
}

TEST(Attack, a_session_the_budget_cannot_hold_is_refused_naming_the_budget)
{
    Service_process service({"--max-ram", "32K"}); /* one session object, no buffer */
    Raw_client first(service.socket_path()), second(service.socket_path());
    ASSERT_TRUE(first.open_session(client_args("first")));

    Raw_client::Answer const a = second.exchange(Protocol::SESSION_REQUEST, client_args("second"));
    ASSERT_EQ(a.kind, Protocol::SESSION_REFUSED);
    ASSERT_GE(a.payload.size(), 4u);
    uint32_t reason = 0;
    memcpy(&reason, a.payload.data(), 4);
    EXPECT_EQ(reason, (uint32_t)Protocol::Refusal::SERVICE_OUT_OF_RAM);
    EXPECT_EQ(a.payload.substr(4),
              "its RAM budget of 32K cannot hold a session (--max-ram raises it)");
}

TEST(Attack, the_host_names_the_budget_of_a_service_out_of_memory)
{
    Service_process service({"--max-ram", "1M"});
    ::Test::Result const e = ::Test::run({vfs_binary(), "--capture-socket", service.socket_path(),
                                          "read", "/dev/capture", "-o", "/dev/null"});
    EXPECT_EQ(e.status, 1) << e.shown();
    EXPECT_EQ(e.err, "tarnic-vfs: the capture service at " + service.socket_path() +
                         " is out of memory: its RAM budget of 1M cannot hold a buffer of "
                         "640x480 (--max-ram raises it)\n");
    EXPECT_TRUE(service.log_shows("session closed")) << service.log();
}

TEST(Attack, a_descriptor_kept_after_the_session_holds_no_memory)
{
    Service_process service;
    Raw_client client(service.socket_path());
    ASSERT_TRUE(client.open_session(client_args("keeper")));
    ASSERT_EQ(client.buffer_with_upgrades(640, 480).back(), 0);
    int const fd = client.dataspace();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(client.capture_at(0, 0).has_value());

    struct stat st
    {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_GE((unsigned long long)st.st_blocks * 512, 640ULL * 480 * 4);
    Mapping const kept(fd, 640 * 480 * 4);
    ASSERT_NE(kept.pixels(), nullptr);

    EXPECT_EQ(client.exchange(Protocol::CLOSE).kind, Protocol::CLOSED);
    ASSERT_TRUE(service.log_shows("session closed, label \"keeper\""));

    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(st.st_size, 640 * 480 * 4); /* the mapping stays valid: it reads zeros */
    unsigned long nonzero = 0;
    for (size_t i = 0; i < 640 * 480; i++) nonzero += kept.pixels()[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    close(fd);
}

TEST(Attack, refusals_into_a_full_stderr_pipe_stall_nobody)
{
    enum : unsigned { BAD_PACKETS = 10000 };
    Temp_dir dir;
    std::string const socket = dir.path() + "/run/capture.sock";

    /* stderr a pipe that nobody reads */
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    Spawn_options io;
    io.err          = err[1];
    pid_t const pid = spawn({capture_binary(), "--socket", socket}, io);
    ASSERT_GT(pid, 0);
    close(err[1]);
    ASSERT_TRUE(eventually([&] { return connect_to(socket).valid(); }));

    /* refused messages, a connection closed after every MAX_BAD_MESSAGES of them */
    unsigned sent = 0;
    while (sent < BAD_PACKETS) {
        Raw_client attacker(socket);
        ASSERT_TRUE(attacker.connected());
        for (unsigned i = 0; i < Protocol::MAX_BAD_MESSAGES && sent < BAD_PACKETS; i++, sent++) {
            ASSERT_TRUE(attacker.send(99)) << "packet " << sent;
            ASSERT_EQ(error_reason(attacker.receive()), (uint32_t)Protocol::Error::UNKNOWN_KIND)
                << "packet " << sent;
        }
    }
    int pending = 0;
    ASSERT_EQ(ioctl(err[0], FIONREAD, &pending), 0);
    EXPECT_GE(pending, 60000) << "the pipe is full";

    /* a valid session is still answered (the timeout only bounds a broken service) */
    Raw_client client(socket);
    EXPECT_TRUE(client.open_session(client_args("after the flood")));
    EXPECT_EQ(client.buffer_with_upgrades(64, 48).back(), 0);

    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(err[0]);
}

TEST(Attack, a_socket_that_replaced_the_service_s_stays_when_it_stops)
{
    Service_process service;
    std::string const path = service.socket_path();

    /* another socket takes the path */
    ASSERT_EQ(unlink(path.c_str()), 0);
    Tarnic::Unique_fd other(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    ASSERT_EQ(bind(other.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);

    EXPECT_EQ(service.terminate(), 0);
    struct stat st
    {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << "the other socket was removed";
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(Attack, a_socket_below_a_directory_others_can_change_is_refused)
{
    Temp_dir dir;
    struct Row
    {
        char const *what;
        mode_t mode;
        bool other_user; /* else ours */
        bool served;
    } const rows[] = {
        {"writable by everybody", 0777, false, false},
        {"writable by the group", 0770, false, false},
        {"another user's", 0755, true, false},
        {"writable by everybody, sticky", 01777, false, true},
        {"private", 0700, false, true},
    };
    bool skipped_other_user = false;
    for (Row const &row : rows) {
        /* only root can give a directory to another user */
        if (row.other_user && geteuid() != 0) {
            skipped_other_user = true;
            continue;
        }
        uid_t const owner = row.other_user ? 65534 : geteuid();
        std::string const parent =
            dir.path() + "/" + std::to_string(row.mode) + "-" + std::to_string(owner);
        ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(chmod(parent.c_str(), row.mode), 0);
        ASSERT_EQ(chown(parent.c_str(), owner, getegid()), 0);
        std::string const socket = parent + "/run/capture.sock";

        ::Test::Background service({capture_binary(), "--socket", socket}, parent + ".log");
        if (row.served) {
            EXPECT_TRUE(eventually([&] { return connect_to(socket).valid(); })) << row.what;
            service.signal(SIGTERM);
            EXPECT_EQ(service.wait(20), 0) << row.what << "\n" << service.log();
        } else {
            EXPECT_EQ(service.wait(20), 1) << row.what << "\n" << service.log();
            EXPECT_NE(
                service.log().find("tarnic-capture: refusing the socket " + socket + ": " + parent),
                std::string::npos)
                << row.what << "\n"
                << service.log();
        }
    }
    if (skipped_other_user) GTEST_SKIP() << "a directory of another user needs root to be made";
}

TEST(Attack, both_programs_take_the_socket_from_the_environment)
{
    Temp_dir dir;
    std::string const socket = dir.path() + "/run/capture.sock";
    std::string const env    = std::string(Capture::Service::SOCKET_ENVIRONMENT) + "=" + socket;

    ::Test::Result const r = ::Test::shell(
        "export " + env + "; " + capture_binary() + " 2>" + dir.path() + "/service.log & pid=$!; " +
        "for i in $(seq 200); do [ -S " + socket + " ] && break; sleep 0.05; done; " +
        vfs_binary() + " read /dev/capture -o /dev/null; status=$?; kill $pid; wait $pid; " +
        "exit $status");
    EXPECT_EQ(r.status, 0) << r.shown();
    EXPECT_NE(read_file(dir.path() + "/service.log").find("session opened"), std::string::npos)
        << read_file(dir.path() + "/service.log");
}

TEST(Attack, a_fifo_at_the_policy_path_stops_neither_the_start_nor_a_reread)
{
    Temp_dir dir;
    std::string const fifo = dir / "fifo.xml";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ::Test::Result const start =
        ::Test::run({capture_binary(), "--socket", dir / "s.sock", "--policy", fifo}, "", 20);
    EXPECT_EQ(start.status, 2) << start.shown();
    EXPECT_EQ(start.err, "tarnic-capture: the policy " + fifo + ": is no regular file (a FIFO)\n");

    /* a policy that becomes a FIFO keeps the old rules, and the service its connections */
    std::string const file = dir / "policy.xml";
    ::Test::write_file(file, "<policy><rule label=\"a\" source=\"pattern\"/></policy>");
    Service_process service({"--policy", file});
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    kill(service.pid(), SIGHUP);
    EXPECT_TRUE(service.log_shows("kept the old rules: the policy " + file +
                                  ": is no regular file (a FIFO)"))
        << service.log();
    Raw_client client(service.socket_path());
    EXPECT_TRUE(client.open_session(client_args("a")));
}

TEST(Attack, a_picture_the_budget_cannot_hold_is_refused_before_it_is_decoded)
{
    Temp_dir dir;
    std::string const picture = dir / "big.png";
    ::Test::write_file(picture, png_of(random_picture(2048, 2048, 7))); /* 16 MiB as XRGB */
    std::string const file = dir / "policy.xml";
    ::Test::write_file(file, "<policy><rule label=\"big\" source=\"image:" + picture +
                                 "\"/><rule source=\"pattern\"/></policy>");
    Service_process service({"--policy", file, "--max-ram", "1M"});
    std::string const status             = "/proc/" + std::to_string(service.pid()) + "/status";
    unsigned long long const peak_before = proc_kib_field(status, "VmHWM");

    for (int attempt = 0; attempt < 2; attempt++) {
        Raw_client client(service.socket_path());
        auto const [reason, words] =
            refusal_and_words(client.exchange(Protocol::SESSION_REQUEST, client_args("big")));
        EXPECT_EQ(reason, (uint32_t)Protocol::Refusal::SOURCE_UNAVAILABLE);
        EXPECT_EQ(words, "image:" + picture +
                             ": image source: the service's RAM budget of 1M cannot hold the "
                             "2048x2048 picture of '" +
                             picture + "' (--max-ram raises it)");
    }
    EXPECT_LT(proc_kib_field(status, "VmHWM"), peak_before + (8 << 20)) << "nothing decoded";
    Raw_client other(service.socket_path());
    EXPECT_TRUE(other.open_session(client_args("other")));
}

TEST(Attack, sessions_are_refused_before_they_pass_the_descriptor_limit)
{
    /* started with a low soft limit, the service raises it to the hard one */
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit low   = own;
    low.rlim_cur = 64 < own.rlim_max ? 64 : own.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    auto service =
        std::make_unique<Service_process>(std::vector<std::string>{"--max-sessions", "200"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    rlimit raised{};
    ASSERT_EQ(prlimit(service->pid(), RLIMIT_NOFILE, nullptr, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, own.rlim_max);

    /* a limit of 48 leaves room for some sessions, then refuses with one line that names it */
    rlimit const tight{48, 48};
    ASSERT_EQ(prlimit(service->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<Raw_client>> clients;
    std::pair<uint32_t, std::string> refusal{};
    while (clients.size() < 60 && !refusal.first) {
        clients.push_back(std::make_unique<Raw_client>(service->socket_path()));
        refusal = refusal_and_words(
            clients.back()->exchange(Protocol::SESSION_REQUEST, client_args("fd")));
    }
    EXPECT_GT(clients.size(), 10u);
    EXPECT_EQ(refusal.first, (uint32_t)Protocol::Refusal::TOO_MANY_SESSIONS);
    EXPECT_EQ(refusal.second.rfind("its limit of 48 descriptors, ", 0), 0u) << refusal.second;
    EXPECT_NE(refusal.second.find("(ulimit -n, or LimitNOFILE= in its unit, raises it)"),
              std::string::npos)
        << refusal.second;
    EXPECT_TRUE(service->log_shows("too many sessions (its limit of 48 descriptors"))
        << service->log();
}
