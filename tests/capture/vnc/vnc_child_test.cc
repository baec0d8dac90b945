// SPDX-License-Identifier: Apache-2.0
/*
 * Each VNC session's protocol in a process of its own, seen from outside
 * the real tarnic-capture with a test RFB server (hostile_rfb_server.h):
 * the readers are the broker's children, confined and holding nothing but
 * /dev/null and two sockets; one that dies or hangs ends its own session
 * with one line while another goes on; none is left after the sessions.
 * And in this process, a broker whose readers lie: each lie ends its
 * session with one line and gives its memory back.
 */
#include "capture/attack_fixture.h"
#include "support/hostile_rfb_server.h"

#include "capture/confinement/child_broker.h"
#include "capture/vnc/vnc_child.h"
#include "capture/vnc/vnc_source.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <sstream>
#include <thread>

using namespace Test;

namespace {

// Starts the capture service and tarnic-vfs as real processes, finds the processes that read VNC
// servers two generations down in /proc, and checks their confinement, their descriptors and what
// a killed or stopped one does to its session. One test instead starts the broker in the test
// process with lying_reader as the reader, where the last octet of the server's address selects
// the lie. The /proc helpers return empty results for a process that is gone, so counts that may
// still be changing are polled with eventually.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d                  = opendir(tasks.c_str());
    if (!d) return found;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // The kernel lists children per thread, so every task has to be read: a child forked by a
        // thread other than the main one stands only in that thread's file.
        std::istringstream list(read_file(tasks + "/" + e->d_name + "/children"));
        for (pid_t child = 0; list >> child;) found.push_back(child);
    }
    closedir(d);
    return found;
}

/* the processes that read VNC servers for the service: its broker's children */
std::vector<pid_t> readers(Service_process const &service)
{
    std::vector<pid_t> found;
    for (pid_t broker : children_of(service.pid()))
        for (pid_t reader : children_of(broker)) found.push_back(reader);
    return found;
}

std::string proc_status(pid_t pid) { return "/proc/" + std::to_string(pid) + "/status"; }

/* what a process's descriptors are, e.g. "/dev/null /dev/null /dev/null socket socket" */
std::string descriptors(pid_t pid)
{
    std::string const dir = "/proc/" + std::to_string(pid) + "/fd";
    std::vector<std::string> kinds;
    DIR *d = opendir(dir.c_str());
    if (!d) return "";
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // readlink writes no terminating zero. The zeroed array and the size less one keep the
        // last byte zero, so the string below always ends.
        char target[PATH_MAX] = {};
        if (readlink((dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1) < 0) continue;
        std::string const t = target;
        // A socket's link reads "socket:[inode]". The inode differs from run to run, so it is
        // dropped to leave a string that tests can compare whole.
        kinds.push_back(t.rfind("socket:", 0) == 0 ? "socket" : t);
    }
    closedir(d);
    // Sorted, the result depends on what the descriptors are and not on their numbers; "/dev/null"
    // comes before "socket".
    std::sort(kinds.begin(), kinds.end());
    std::string all;
    for (std::string const &k : kinds) all += (all.empty() ? "" : " ") + k;
    return all;
}

Hostile_rfb_server fair_server()
{
    return Hostile_rfb_server([](Rfb_peer const &peer, unsigned) {
        if (peer.handshake(320, 200)) peer.serve(0x00a0b0c0);
    });
}

/* a session with a granted buffer and one capture */
std::unique_ptr<Raw_client> session(Service_process const &service, char const *label)
{
    auto client = std::make_unique<Raw_client>(service.socket_path());
    // The order matters: a buffer needs an open session and a capture needs a granted buffer. The
    // last buffer result decides, 0 being granted. The completed capture shows that the reader is
    // at work, so callers may count readers at once.
    if (!client->open_session(client_args(label)) ||
        client->buffer_with_upgrades(64, 64).back() != 0 || !client->capture_at(0, 0))
        return nullptr;
    return client;
}

/* what a lying reader says, picked by its server's address 127.0.0.LIE */
enum Lie { UNGRANTED_SIZE = 1, HUGE_SCREEN, SHORT_PACKET, RECT_OFF_SCREEN, ESCAPED_WORDS };

using Packet = Capture::Service::Vnc_child_packet;

// Plays the reader's side of the control socket. The first packet brings the server's text, from
// which the lie is taken; the other two arguments are not used.
int lying_reader(int control, int, bool)
{
    Packet p{};
    if (recv(control, &p, sizeof(p), 0) != sizeof(p)) return 1;
    int const lie = p.text_string()[8] - '0';
    auto say      = [&](uint32_t type, unsigned w, unsigned h) {
        Packet q{};
        q.type = type;
        q.w    = w;
        q.h    = h;
        // The rectangle starts inside the 64 pixel wide screen but ends at 60 + 10 = 70.
        if (lie == RECT_OFF_SCREEN) q.rects[0] = {60, 0, 10, 10};
        if (lie == ESCAPED_WORDS) q.set_text("\x1b[2Jgone");
        // With MSG_NOSIGNAL a control socket closed at the other end gives an error here and no
        // SIGPIPE.
        send(control, &q, sizeof(q), MSG_NOSIGNAL);
    };
    if (lie == SHORT_PACKET) {
        send(control, "short", 5, MSG_NOSIGNAL);
    } else if (lie == HUGE_SCREEN) {
        say(Packet::SCREEN_WANTED, 9000, 10);
    } else if (lie == ESCAPED_WORDS) {
        say(Packet::FAILED, 0, 0);
    } else {
        // An honest size, so that these two lies get past the first step and are told later: one
        // in READY, the other in the rectangle of ANSWER.
        say(Packet::SCREEN_WANTED, 64, 48);
        recv(control, &p, sizeof(p), 0); /* the screen's memfd goes with it */
        // 65 is one column more than the 64 asked for above, the smallest size beyond the grant.
        say(Packet::READY, lie == UNGRANTED_SIZE ? 65 : 64, 48);
        if (recv(control, &p, sizeof(p), 0) == sizeof(p)) say(Packet::ANSWER, 64, 48);
    }
    // Stay until the other end closes the socket. A reader that left at once could end the session
    // by its exit, and the test would not show that the lie did it.
    while (recv(control, &p, sizeof(p), 0) > 0) {}
    return 0;
}

} /* anonymous namespace */

TEST(Vnc_child, each_session_reads_its_server_in_a_confined_process_of_its_own)
{
    Hostile_rfb_server server = fair_server();
    ASSERT_TRUE(server.listening());
    for (bool const sandboxed : {true, false}) {
        std::vector<std::string> options = {"--source", server.source()};
        if (!sandboxed) options.push_back("--no-sandbox");
        Service_process service(options);

        std::unique_ptr<Raw_client> const first = session(service, "first");
        std::unique_ptr<Raw_client> second      = session(service, "second");
        ASSERT_TRUE(first && second) << service.log();
        std::vector<pid_t> const reading = readers(service);
        ASSERT_EQ(reading.size(), 2u);
        for (pid_t reader : reading) {
            EXPECT_NE(reader, service.pid());
            // In /proc status, Seccomp 2 means a filter is in force and 0 means none. The run
            // without the sandbox shows that the values come from the sandbox, while the
            // descriptors are the same in both.
            EXPECT_EQ(status_field(proc_status(reader), "Seccomp"), sandboxed ? "2" : "0");
            EXPECT_EQ(status_field(proc_status(reader), "NoNewPrivs"), sandboxed ? "1" : "0");
            EXPECT_EQ(descriptors(reader), "/dev/null /dev/null /dev/null socket socket");
        }

        /* a session's end ends its reader, and the broker reaps it */
        second.reset();
        EXPECT_TRUE(eventually([&] { return readers(service).size() == 1; }));
        EXPECT_TRUE(first->capture_at(0, 0).has_value());
    }
}

TEST(Vnc_child, a_reader_that_dies_or_hangs_ends_only_its_own_session)
{
    struct Row
    {
        int signal;
        std::string line;
    } const rows[] = {
        {SIGKILL, "ended"},
        {SIGSTOP, "gave no answer within 2000 ms"},
    };
    Hostile_rfb_server server = fair_server();
    ASSERT_TRUE(server.listening());
    for (Row const &row : rows) {
        Service_process service({"--source", server.source()});
        std::unique_ptr<Raw_client> victim = session(service, "victim");
        ASSERT_TRUE(victim) << service.log();
        // Taken before the bystander opens its session, so reading[0] can only be the victim's
        // reader.
        std::vector<pid_t> const reading = readers(service);
        ASSERT_EQ(reading.size(), 1u);
        std::unique_ptr<Raw_client> const bystander = session(service, "bystander");
        ASSERT_TRUE(bystander) << service.log();

        // A killed reader's sockets close, which the service can notice at once. A stopped one
        // keeps them open and stays silent, so only the time limit reveals it.
        ASSERT_EQ(kill(reading[0], row.signal), 0);
        EXPECT_FALSE(victim->capture_at(0, 0).has_value()) << row.line;
        EXPECT_TRUE(service.log_shows("the process that reads the VNC server " + server.address() +
                                      " " + row.line))
            << service.log();
        EXPECT_TRUE(bystander->capture_at(0, 0).has_value()) << row.line;

        // The one reader left must be the bystander's, so a stopped reader has to be gone as well,
        // though it cannot act on a closed socket itself.
        victim.reset();
        EXPECT_TRUE(eventually([&] { return readers(service).size() == 1; })) << row.line;
    }
}

TEST(Vnc_child, a_reader_that_lies_ends_its_session_with_one_line)
{
    namespace S = Capture::Service;
    // The broker must start while this process has a single thread, and before the sources below
    // need a reader from it.
    if (!S::Child_broker::start(lying_reader))
        GTEST_SKIP() << "this test process has threads already; run it alone";
    int const listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family  = AF_INET;
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len), 0);

    struct Row
    {
        Lie lie;
        std::string line;
    } const rows[] = {
        {UNGRANTED_SIZE, "sent an answer out of bounds"},
        {HUGE_SCREEN, "sent an answer out of bounds"},
        {SHORT_PACKET, "sent an answer out of bounds"},
        {RECT_OFF_SCREEN, "sent an answer out of bounds"},
        {ESCAPED_WORDS, "?[2Jgone"},
    };
    for (Row const &row : rows) {
        std::string const server =
            "127.0.0." + std::to_string(row.lie) + "::" + std::to_string(ntohs(a.sin_port));
        S::Vnc_source source(server, "");
        S::Ram_budget budget(64ULL << 20);
        std::vector<uint32_t> pixels(64 * 48);
        S::Pixels const buffer{pixels.data(), -1, pixels.size() * 4, 64, 48, &budget};
        std::string line;
        // Either call may throw, depending on the step at which the lie is told. If neither does,
        // line stays empty and the search below fails the test.
        try {
            std::unique_ptr<S::Source::Target> target = source.target(buffer, S::View_spec{});
            target->capture(Capture::Protocol::Position{0, 0});
        } catch (S::Capture_error const &e) {
            line = e.what();
        }
        EXPECT_NE(line.find(row.line), std::string::npos) << row.lie << ": " << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << row.lie;
        // The target is destroyed by now, on the exception's way out of the try block, so memory
        // still counted here would be a leak.
        EXPECT_EQ(budget.used(), 0u) << row.lie;
    }
    close(listener);
}

TEST(Vnc_child, a_source_named_at_a_reread_reads_in_a_process_of_its_own)
{
    Hostile_rfb_server server = fair_server();
    ASSERT_TRUE(server.listening());
    Temp_dir dir;
    std::string const policy = dir / "policy.xml";
    write_file(policy, "<policy><rule source=\"pattern\"/></policy>");
    Service_process service({"--policy", policy});

    /* a source made while the service's threads run */
    write_file(policy, "<policy><rule source=\"" + server.source() + "\"/></policy>");
    ASSERT_EQ(kill(service.pid(), SIGHUP), 0);
    std::unique_ptr<Raw_client> client;
    // Nothing tells when the policy has been read again, so each try opens a new session. The new
    // one is made before the assignment ends the old one, so two readers can exist for a moment.
    ASSERT_TRUE(eventually([&] {
        client = session(service, "after the reread");
        return client && readers(service).size() == 1;
    })) << service.log();
    EXPECT_EQ(status_field(proc_status(readers(service).front()), "Seccomp"), "2");
}

TEST(Vnc_child, the_host_reads_its_vnc_source_in_a_process_of_its_own)
{
    std::atomic<bool> connected{false}, release{false};
    Hostile_rfb_server server([&](Rfb_peer const &peer, unsigned) {
        // Holding back the handshake keeps the reader alive and waiting while the test inspects
        // it; a snapshot could be over before that.
        connected = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (peer.handshake(320, 200)) peer.serve(0x00a0b0c0);
    });
    ASSERT_TRUE(server.listening());
    Temp_dir dir;
    pid_t const vfs = spawn({TARNIC_BIN_DIR "/tarnic-vfs", "--source", server.source(), "snapshot",
                             dir / "remote.png"});
    ASSERT_GT(vfs, 0);
    EXPECT_TRUE(eventually([&] { return connected.load(); }));

    /* the service connects and hands the connection to the broker's child, confined */
    std::vector<pid_t> reading;
    bool const one      = eventually([&] {
        // Each try starts afresh; pids of an earlier try would otherwise add up.
        reading.clear();
        for (pid_t broker : children_of(vfs))
            for (pid_t reader : children_of(broker)) reading.push_back(reader);
        return reading.size() == 1;
    });
    // A child can be seen before its filter is in force, hence the polling. Without `one` the
    // vector may be empty and front() undefined.
    bool const confined = one && eventually([&] {
                              return status_field(proc_status(reading.front()), "Seccomp") == "2";
                          });
    // Set before the checks and the wait: until then the handler holds the handshake back and the
    // snapshot cannot finish.
    release             = true;
    EXPECT_TRUE(one) << reading.size() << " readers";
    EXPECT_TRUE(confined);
    EXPECT_EQ(wait_for(vfs, 30), 0);
}

TEST(Vnc_child, a_test_card_run_starts_no_process)
{
    Service_process service({"--source", "pattern"});
    std::unique_ptr<Raw_client> const client = session(service, "card");
    ASSERT_TRUE(client) << service.log();
    // Not even a broker may be there, as no source needs one.
    EXPECT_TRUE(children_of(service.pid()).empty());
}
