// SPDX-License-Identifier: Apache-2.0
/*
 * The vnc source against hostile RFB servers written in the tests
 * (support/hostile_rfb_server.h), through the real tarnic-capture process: what a
 * server's numbers make the service hold is charged to its RAM budget, a
 * server that stalls or trickles holds only its own session, and each
 * such failure is said as what it is.
 */
#include "capture/attack_fixture.h"
#include "support/hostile_rfb_server.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pwd.h>
#include <sstream>
#include <thread>

using namespace Test;

namespace {

/* a session's buffer request; true when it is granted */
bool buffer_granted(Service_process const &service, char const *label, unsigned w, unsigned h)
{
    // The steps run in this order and stop at the first that fails: a buffer needs an open
    // session, a capture needs a buffer. The session ends with `client` on return, so a caller
    // holds nothing afterwards.
    Raw_client client(service.socket_path());
    return client.open_session(client_args(label)) &&
           client.buffer_with_upgrades(w, h).back() == 0 && client.capture_at(0, 0).has_value();
}

} /* anonymous namespace */

TEST(Vnc_attack, a_screen_the_budget_cannot_hold_is_refused_before_it_is_allocated)
{
    enum : unsigned { SIDE = 2048 }; /* 16 MiB of pixels, more with the client's own buffers */
    Hostile_rfb_server server([](Rfb_peer const &peer, unsigned) {
        if (peer.handshake(SIDE, SIDE)) peer.serve(0x00ff8040);
    });
    ASSERT_TRUE(server.listening());
    Service_process service({"--source", server.source(), "--max-ram", "64M"});
    // The baseline for both memory checks, taken before any session makes the service hold a
    // screen.
    unsigned long long const before = service_rss(service);

    /* eight sessions at once: one screen copy fits, the others are refused */
    std::vector<std::unique_ptr<Raw_client>> clients;
    unsigned granted = 0;
    // The clients stay in the vector, so what an earlier session was granted is still held when
    // the next one asks.
    for (int i = 0; i < 8; i++) {
        clients.push_back(std::make_unique<Raw_client>(service.socket_path()));
        ASSERT_TRUE(clients.back()->open_session(client_args("greedy")));
        // The client asks for a mere 64x64, so what exhausts the budget is the size of the
        // server's screen.
        if (clients.back()->buffer_with_upgrades(64, 64).back() == 0) granted++;
    }
    // By pixels alone four copies of 16 MiB would fit into 64 MiB; a count of one shows that more
    // than the pixels is charged.
    EXPECT_EQ(granted, 1u);
    EXPECT_TRUE(service.log_shows("the service's RAM budget cannot hold the copy of the VNC "
                                  "server " +
                                  server.address() + "'s screen of 2048x2048"))
        << service.log();
    unsigned long long const held = service_rss(service);
    EXPECT_LE(held, before + (64ULL << 20)) << "service RSS " << (held >> 20) << " MiB";

    /* the copy goes with its session, and its share of the budget with it */
    clients.clear();
    // The service notices a closed session some time after the client is gone, so both checks are
    // repeated until they hold.
    EXPECT_TRUE(eventually([&] { return buffer_granted(service, "later", 64, 64); }));
    EXPECT_TRUE(eventually([&] { return service_rss(service) < before + (8ULL << 20); }))
        << "service RSS " << (service_rss(service) >> 20) << " MiB after the sessions";
}

TEST(Vnc_attack, each_bad_screen_or_stall_is_said_as_what_it_is)
{
    struct Row
    {
        // `line` is what the log must say after the server's address.
        std::string name;
        Hostile_rfb_server::Behaviour behaviour;
        std::string line;
    } const rows[] = {
        {"empty screen",
         [](Rfb_peer const &peer, unsigned) {
             // The connection is held open after the handshake, so the refusal has to come from
             // the size and not from a lost connection.
             if (peer.handshake(0, 0)) peer.hold();
         },
         "reports a screen of 0x0, which holds no pixels"},
        {"wide screen",
         [](Rfb_peer const &peer, unsigned) {
             if (peer.handshake(9000, 10)) peer.hold();
         },
         "has a screen of 9000x10, larger than 8192x8192"},
        {"refused",
         [](Rfb_peer const &peer, unsigned) {
             peer.send("RFB 003.008\n");
             peer.receive(12);
             // No security types, then a reason of 11 bytes: "go away" is 7 and the escape
             // sequence 4. The log must show the escape byte as a question mark, so that a server
             // cannot drive the terminal of whoever reads it. The lone zero byte needs its
             // explicit length, as a literal alone would end at it.
             peer.send(std::string("\0", 1) + Rfb_peer::u32(11) + "go away\x1b[2J");
         },
         "refuses the connection: go away?[2J"},
        {"trickled update",
         [](Rfb_peer const &peer, unsigned) {
             if (!peer.handshake(640, 480)) return;
             peer.serve(0x123456, [&](std::string const &update, bool) {
                 // Each byte comes well in time, but a raw 640x480 update of 1228800 bytes would
                 // take over 40 minutes at 2 ms each. A limit on the single read would never
                 // strike; it has to cover the whole answer.
                 for (char c : update) {
                     if (!peer.send(std::string(1, c))) return false;
                     std::this_thread::sleep_for(std::chrono::milliseconds(2));
                 }
                 return true;
             });
         },
         "sent no whole answer within 1000 ms"},
    };
    for (Row const &row : rows) {
        // Server and service are new for each row, so the expected line cannot stem from an
        // earlier one.
        Hostile_rfb_server server(row.behaviour);
        ASSERT_TRUE(server.listening());
        Service_process service({"--source", server.source()});
        Raw_client client(service.socket_path());
        ASSERT_TRUE(client.open_session(client_args("victim")));
        EXPECT_EQ(client.buffer_with_upgrades(64, 64).back(), -1) << row.name;
        EXPECT_TRUE(service.log_shows("the VNC server " + server.address() + " " + row.line))
            << row.name << ":\n"
            << service.log();
    }
}

/* a raw rectangle of the whole `side` x `side` screen */
std::string whole_screen(unsigned side)
{
    // The header is position, size and encoding 0, which is Raw: 12 bytes, followed by 4 bytes for
    // each pixel. For 128 that makes 12 + 65536 bytes.
    std::string rect = Rfb_peer::u16(0) + Rfb_peer::u16(0) + Rfb_peer::u16(side) +
                       Rfb_peer::u16(side) + Rfb_peer::u32(0);
    // The length is given because the last byte is zero and would otherwise be dropped, which
    // would shift all that follows.
    for (unsigned i = 0; i < side * side; i++) rect += std::string("\x40\x80\xff\0", 4);
    return rect;
}

std::string resize_to(unsigned side)
{
    // The same header as a picture's, but the size is the new screen size and no pixels follow it.
    return Rfb_peer::u16(0) + Rfb_peer::u16(0) + Rfb_peer::u16(side) + Rfb_peer::u16(side) +
           Rfb_peer::u32((uint32_t)-223); /* DesktopSize */
}

/*
 * The protocol lets one update resize the screen as often as it has
 * rectangles, with pixels between the sizes; the screen ends smaller than
 * it was when the update began.
 */
TEST(Vnc_attack, an_update_with_many_resizes_is_taken_as_the_protocol_allows)
{
    for (unsigned const resizes : {1u, 4u, 5u, 9u}) {
        Hostile_rfb_server server([resizes](Rfb_peer const &peer, unsigned) {
            if (!peer.handshake(64, 64)) return;
            auto update = [](std::vector<std::string> const &rects) {
                // Message type 0 and a padding byte, then the number of rectangles; the reader
                // relies on that count to find the end of the update.
                std::string u = std::string("\0\0", 2) + Rfb_peer::u16((unsigned)rects.size());
                for (std::string const &r : rects) u += r;
                return u;
            };
            // Both last as long as the connection, so the screen size carries over from one update
            // to the next.
            unsigned requests = 0, side = 64;
            peer.serve(0x00ff8040, [&](std::string const &, bool) {
                requests++;
                std::vector<std::string> rects;
                // The first two updates are plain. The third grows the screen to 128, which gives
                // the next one something to shrink from.
                if (requests == 3) {
                    rects = {resize_to(side = 128), whole_screen(128)};
                } else if (requests > 3 && side == 128) {
                    /* pixels of the large screen, then sizes down to the first one */
                    rects.push_back(whole_screen(128));
                    // Counts down to 0, so the last size is 64. With 4 resizes the sides are 88,
                    // 80, 72 and 64; with 9 the first is 128 again, a resize to the size it
                    // already has. The pixels after each resize have to be read at that size, or
                    // the rest of the update is misread.
                    for (unsigned k = resizes; k-- > 0;) {
                        side = k ? 64 + 8 * k : 64;
                        rects.push_back(resize_to(side));
                        rects.push_back(whole_screen(side));
                    }
                } else {
                    rects = {whole_screen(side)};
                }
                return peer.send(update(rects));
            });
        });
        ASSERT_TRUE(server.listening());
        Service_process service({"--source", server.source()});
        Raw_client client(service.socket_path());
        ASSERT_TRUE(client.open_session(client_args("resized")));
        ASSERT_EQ(client.buffer_with_upgrades(64, 64).back(), 0) << service.log();
        // Enough captures to go on past the shrinking update, since a reader out of step with the
        // stream may fail only at a later one.
        for (int capture = 0; capture < 6; capture++)
            EXPECT_TRUE(client.capture_at(0, 0).has_value())
                << resizes << " resizes, capture " << capture << "\n"
                << service.log();
    }
}

/* the child of `parent` whose name is `name`, or 0 */
pid_t child_named(pid_t parent, std::string const &name)
{
    // Walks all of /proc and returns the first match; entries without a process status are passed
    // over.
    for (auto const &entry : std::filesystem::directory_iterator("/proc")) {
        std::string const stat = read_file(entry.path() / "stat");
        // The name stands in parentheses and may itself contain some, so its end is the last
        // closing one.
        std::size_t const end  = stat.rfind(')');
        if (end == std::string::npos ||
            stat.compare(stat.find('(') + 1, end - stat.find('(') - 1, name) != 0)
            continue;
        // The state and the parent's pid are the first two fields after the name.
        int ppid   = 0;
        char state = 0;
        if (std::sscanf(stat.c_str() + end + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
            return (pid_t)std::atoi(entry.path().filename().c_str());
    }
    return 0;
}

/* the fields of /proc/PID/status named `names`, each as "Name: value" with blanks squeezed */
std::vector<std::string> status_fields(pid_t pid, std::vector<std::string> const &names)
{
    // The fields come in the order of the status file, not of `names`, so an expected list has to
    // follow the file.
    std::vector<std::string> fields;
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        for (std::string const &name : names)
            if (line.rfind(name + ":", 0) == 0) {
                // Splitting at blanks and joining again turns the file's tabs into single spaces;
                // a field without a value, such as Groups for a process in no group, stays as its
                // bare name.
                std::istringstream words(line);
                std::string field, word;
                while (words >> word) field += (field.empty() ? "" : " ") + word;
                fields.push_back(field);
            }
    return fields;
}

/* a service that runs as root reads no VNC server as root */
TEST(Vnc_attack, a_reader_of_a_root_service_is_nobody_without_capabilities)
{
    if (geteuid() != 0) GTEST_SKIP() << "the service runs as root only for root";

    Hostile_rfb_server server([](Rfb_peer const &peer, unsigned) {
        if (peer.handshake(64, 64)) peer.serve(0x00ff8040);
    });
    ASSERT_TRUE(server.listening());
    Service_process service({"--source", server.source()});
    Raw_client client(service.socket_path());
    ASSERT_TRUE(client.open_session(client_args("reader")));
    ASSERT_EQ(client.buffer_with_upgrades(64, 64).back(), 0) << service.log();
    // A finished capture proves that the reader is up and at work before its identity is looked
    // at.
    ASSERT_TRUE(client.capture_at(0, 0).has_value()) << service.log();

    // The reader is a grandchild: the service starts the broker and the broker the reader.
    pid_t const reader = child_named(child_named(service.pid(), "tarnic-broker"), "tarnic-vnc");
    ASSERT_GT(reader, 0) << "no reader below the service's broker";
    passwd const *const nobody = getpwnam("nobody");
    // 65534 stands in where the system has no such user entry.
    std::string const id       = std::to_string(nobody ? nobody->pw_uid : 65534);
    std::string const group    = std::to_string(nobody ? nobody->pw_gid : 65534);
    // The four ids are the real, effective, saved and filesystem one. All must have changed, since
    // a saved root id could be taken back, and no supplementary group may remain.
    EXPECT_EQ(
        status_fields(reader, {"Uid", "Gid", "Groups", "CapInh", "CapPrm", "CapEff", "CapAmb"}),
        (std::vector<std::string>{"Uid: " + id + " " + id + " " + id + " " + id,
                                  "Gid: " + group + " " + group + " " + group + " " + group,
                                  "Groups:", "CapInh: 0000000000000000", "CapPrm: 0000000000000000",
                                  "CapEff: 0000000000000000", "CapAmb: 0000000000000000"}));
}

/* a killed readers' broker cannot come back: vnc sessions are refused, saying so */
TEST(Vnc_attack, a_killed_readers_broker_is_reaped_and_refuses_with_one_line)
{
    Hostile_rfb_server server([](Rfb_peer const &peer, unsigned) {
        if (peer.handshake(64, 64)) peer.serve(0x00ff8040);
    });
    ASSERT_TRUE(server.listening());
    Service_process service({"--source", server.source()});
    // Shows that sessions work with the broker alive, so that the later refusal is due to its
    // death.
    ASSERT_TRUE(buffer_granted(service, "before", 64, 64)) << service.log();

    pid_t const broker = child_named(service.pid(), "tarnic-broker");
    ASSERT_GT(broker, 0) << "no broker below the service";
    ASSERT_EQ(kill(broker, SIGKILL), 0);
    // Waits until the broker is a zombie, dead but not yet reaped, so the next session meets a
    // broker that has certainly ended.
    EXPECT_TRUE(eventually([&] {
        return read_file("/proc/" + std::to_string(broker) + "/stat").find(") Z") !=
               std::string::npos;
    }));

    EXPECT_FALSE(buffer_granted(service, "after", 64, 64));
    EXPECT_TRUE(service.log_shows("the process broker has ended (it was killed); sessions that "
                                  "need one are refused until the service starts again"))
        << service.log();
    // The zombie disappears from /proc once the service has collected its exit status.
    EXPECT_TRUE(eventually([&] { return child_named(service.pid(), "tarnic-broker") == 0; }))
        << "the broker was not reaped";
}

TEST(Vnc_attack, stalled_and_slow_handshakes_hold_only_their_own_sessions)
{
    // One for each stalling behaviour below, which are chosen by the connection's number from 0 to
    // 3.
    enum : unsigned { STALLED = 4 };
    /* the first connections stall, each at another step; the later ones are fair */
    Hostile_rfb_server server([](Rfb_peer const &peer, unsigned n) {
        if (n == 0) return peer.hold(); /* no version */
        if (n == 1) {
            peer.send("RFB 003.008\n"); /* then nothing */
            return peer.hold();
        }
        if (n == 2) { /* a byte a second */
            for (char c : std::string("RFB 003.008\n"))
                if (!peer.send(std::string(1, c))) return;
            peer.receive(12);
            // The bytes keep coming for up to 20 s, so a limit that started anew with each byte
            // would not end this session within the expected 5 s.
            for (int i = 0; i < 20 && peer.send(std::string("\1", 1)); i++)
                std::this_thread::sleep_for(std::chrono::seconds(1));
            return;
        }
        if (n == 3) { /* a desktop name without end, slowly */
            peer.send("RFB 003.008\n");
            peer.receive(12);
            // One security type is offered, number 1, which needs no password. The steps after it
            // are the client's choice, the result 0 for success and the client's init byte, so the
            // handshake gets as far as the server's own description.
            peer.send(std::string("\1\1", 2));
            peer.receive(1);
            peer.send(Rfb_peer::u32(0));
            peer.receive(1);
            // 20 bytes for screen size and pixel format, then a name length of 0xffffffff. A
            // reader that reserved that much at once would ask for nearly 4 GiB.
            peer.send(std::string(20, '\0') + Rfb_peer::u32(0xffffffff));
            for (int i = 0; i < 100 && peer.send("name"); i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return;
        }
        if (peer.handshake(320, 200)) peer.serve(0x00a0b0c0);
    });
    ASSERT_TRUE(server.listening());
    Service_process service({"--source", server.source()});

    // Counted up by the client threads and read by the test, hence atomic.
    std::atomic<unsigned> stalled_done{0};
    std::vector<std::thread> stalled;
    for (unsigned i = 0; i < STALLED; i++) {
        stalled.emplace_back([&] {
            Raw_client client(service.socket_path());
            if (client.open_session(client_args("stalled"))) client.buffer_with_upgrades(64, 64);
            stalled_done++;
        });
        // The next client starts only after this connection was accepted, so that connection `i`
        // surely meets the behaviour meant for it.
        ASSERT_TRUE(eventually([&] { return server.accepted() == i + 1; })) << i;
    }

    /* a fair session is served while every stalled one still waits */
    EXPECT_TRUE(buffer_granted(service, "fair", 64, 64)) << service.log();
    // Checked after the fair session has finished: none of the stalled clients has an answer yet,
    // so it was served beside them and not after them.
    EXPECT_EQ(stalled_done.load(), 0u);

    // The joins return once the service has given up on each stalled server and answered its
    // client.
    for (std::thread &t : stalled) t.join();
    EXPECT_TRUE(service.log_shows("the VNC server " + server.address() +
                                  " did not finish the handshake within 5 s"))
        << service.log();
    // A stall must not be reported as a server that offers nothing: bytes that never came are not
    // a count of zero.
    EXPECT_EQ(service.log().find("offers no security type"), std::string::npos) << service.log();
}
