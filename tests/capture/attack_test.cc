/*
 * The capture service and its clients under attack, against the real
 * processes: buffers shrunk from either side, another user, many clients at
 * once and many sessions one after the other.
 *
 * The load counts are scaled down by SANITIZED_SHARE in builds with
 * AddressSanitizer, which runs the same code several times slower, and by
 * the environment's TARNIC_LOAD_SHARE where it is set (the test script sets
 * it for the builds that only check another compiler); the attacks
 * themselves are the same in every build.
 */
#include "attack_fixture.h"
#include "client_fixture.h"
#include "xvfb.h"

#include "capture/test_card.h"
#include "host/vfs_tree.h"

#include "platform/allocator.h"

#include <cerrno>
#include <sys/wait.h>

using namespace Capture_test;
namespace Card = Capture::Service::Test_card;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned SANITIZED_SHARE = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr unsigned SANITIZED_SHARE = 4;
#else
constexpr unsigned SANITIZED_SHARE = 1;
#endif
#else
constexpr unsigned SANITIZED_SHARE = 1;
#endif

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
 * taken before; both are gone when the connection threads are.
 */
Holdings idle(Service_process const &service)
{
    {
        Raw_client client(service.socket_path());
        EXPECT_TRUE(client.open_session(client_args("idle")));
    }
    eventually([&] {
        Holdings const h = Holdings::of(service);
        return h.threads == 1 && h.sessions == 0;
    });
    return Holdings::of(service);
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

TEST(Attack, another_user_is_refused)
{
    Service_process service;

    /* open the way to the socket, so that only the service's own check stands */
    ASSERT_EQ(chmod(service.dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod((service.dir() + "/run").c_str(), 0755), 0);
    ASSERT_EQ(chmod(service.socket_path().c_str(), 0777), 0);

    ::Test::Result const e = ::Test::run(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", vfs_binary(),
         "--capture-socket", service.socket_path(), "read", "/dev/capture", "-o", "/dev/null"});
    EXPECT_EQ(e.status, 1) << e.shown();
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
