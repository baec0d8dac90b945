// SPDX-License-Identifier: Apache-2.0
/*
 * The tarnic-capture process, spoken to over its socket with raw protocol
 * messages: sessions, quota, pixels, refusals, bad messages, clients and
 * services that die.
 */
#include "capture/attack_fixture.h"
#include "capture/fixture.h"

#include "capture/card/test_card.h"
#include "capture/service/serving/server.h"

#include "platform/socket_channel.h"

#include <atomic>
#include <sys/prctl.h>

using namespace Test;
namespace Card = Capture::Service::Test_card;
using Protocol::Error;
using Protocol::Refusal;

namespace {

// The picture is rendered in the test process by Test_card itself, so a captured buffer can be
// compared with it pixel by pixel. The frame number has to match the session's own count of
// captures, which the tests start at 0 for each new session.
std::vector<uint32_t> expected_card(uint64_t frame, int x, int y, unsigned w, unsigned h)
{
    // Widening w first makes the product a size_t: 65536 x 65536 would wrap to 0 in 32 bits.
    std::vector<uint32_t> px((size_t)w * h);
    Card::render(frame, Protocol::Position{x, y}, w, h, px.data());
    return px;
}

// Gives 0 for an answer that is no refusal or is too short to carry a reason. Comparing the result
// with a Refusal therefore checks the answer's kind as well, as long as no Refusal has the value
// 0.
uint32_t refusal_of(Raw_client::Answer const &a)
{
    if (a.kind != Protocol::SESSION_REFUSED || a.payload.size() < 4) return 0;
    uint32_t v = 0;
    // Copied instead of cast, because the payload's bytes need not be aligned for a uint32_t. The
    // byte order is the host's, as both ends run on the same machine.
    memcpy(&v, a.payload.data(), 4);
    return v;
}

// Compares raw bytes, so every byte of the struct counts, not just the rectangles that matter to a
// caller. Both sides have to fill the whole struct in the same way to be equal.
bool same_rects(Protocol::Affected_rects const &a, Protocol::Affected_rects const &b)
{
    return memcmp(&a, &b, sizeof(a)) == 0;
}

} /* anonymous namespace */

// Access is limited twice: only the owner may enter the directory, and only the owner may open the
// socket in it.
TEST(Service, the_socket_is_private)
{
    Service_process service;
    struct stat dir
    {
    }, sock{};
    ASSERT_EQ(stat((service.dir() + "/run").c_str(), &dir), 0);
    ASSERT_EQ(stat(service.socket_path().c_str(), &sock), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    // The mask drops the file type, which the line above has checked: a directory's 040700 becomes
    // 0700.
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    EXPECT_EQ(sock.st_mode & 0777, 0600u);
}

// Follows one session from request to close, and checks the pixels in shared memory as well as the
// rectangles in each reply.
TEST(Service, a_session_pays_for_its_buffer_and_captures_the_test_card)
{
    Service_process service;
    Raw_client client(service.socket_path());
    ASSERT_TRUE(client.open_session(client_args("vfs -> capture")));
    // The client lives in the test process, so the pid the service logs for its peer has to be our
    // own.
    EXPECT_TRUE(service.log_shows("session opened, label \"vfs -> capture\", pid " +
                                  std::to_string(getpid())));

    /* 36K and 3 caps, then 640x480x4: the first request is served */
    EXPECT_EQ(client.buffer_with_upgrades(640, 480), (std::vector<long>{0}));

    int const fd = client.dataspace();
    ASSERT_GE(fd, 0);
    Mapping const buffer(fd, 640 * 480 * 4);
    // A mapping outlives the descriptor it was made from, so the pixels stay readable to the end
    // of the test.
    close(fd);
    ASSERT_TRUE(buffer.pixels());

    // Positions repeat on purpose. Frames 1, 2 and 4 look at the same place as the frame before
    // and expect only the card's changes; frame 0 has no predecessor, and frames 3 and 5 have
    // moved, so these expect the whole buffer. The last row also puts the view's origin at
    // negative coordinates.
    struct Row
    {
        int x, y;
    } const rows[] = {{0, 0}, {0, 0}, {0, 0}, {400, 300}, {400, 300}, {-100, -20}};

    Protocol::Position last{0, 0};
    for (uint64_t frame = 0; frame < std::size(rows); frame++) {
        Row const &row   = rows[frame];
        auto const rects = client.capture_at(row.x, row.y);
        ASSERT_TRUE(rects.has_value()) << "frame " << frame;

        std::vector<uint32_t> const expected = expected_card(frame, row.x, row.y, 640, 480);
        // The buffer was mapped once, before the loop, so each capture must write into that same
        // memory for the comparison to hold.
        EXPECT_EQ(first_difference(buffer.pixels(), expected.data(), 640, 480), "")
            << "frame " << frame;

        // The test on frame is needed because last starts as {0, 0}, which equals the first row:
        // without it the first capture would be taken for an unchanged view.
        bool const same_view = frame > 0 && last.x == row.x && last.y == row.y;
        Protocol::Affected_rects const expected_rects =
            same_view ? Card::changes(frame, {row.x, row.y}, 640, 480)
                      : Capture::Service::whole_buffer(640, 480);
        EXPECT_TRUE(same_rects(*rects, expected_rects)) << "frame " << frame;
        last = {row.x, row.y};
    }

    /* each reply answers its own request */
    Raw_client::Answer const a =
        client.call(Protocol::Rpc_capture_at::NUMBER, Protocol::Position{});
    EXPECT_EQ(a.seq, client.last_seq());

    // The order counts: the service first answers CLOSE with CLOSED, and only then does the next
    // receive find the connection ended.
    EXPECT_EQ(client.exchange(Protocol::CLOSE).kind, Protocol::CLOSED);
    EXPECT_EQ(client.receive().result, Channel_io::Receive_result::CLOSED);
    EXPECT_TRUE(service.log_shows("session closed, label \"vfs -> capture\", pid " +
                                  std::to_string(getpid())));
}

// Twelve requests are refused under a limit of four sessions. If a refusal kept its session's
// place, the three good clients at the end would find no room.
TEST(Service, session_requests_that_are_refused)
{
    Service_process service(
        {"--allow-label", "app/", "--allow-label", "tool", "--max-sessions", "4"});

    // Each row is meant to fail for one reason. "ap" is shorter than the allowed "app/";
    // 99999999999999999999 is more than 64 bits can hold; one row names cap_quota twice. The row
    // with a NUL gives its length, 42 (13 bytes, the NUL, 28 more), because a plain literal would
    // end at the NUL and lose the rest.
    struct Row
    {
        std::string args;
        Refusal refusal;
    } const rows[] = {
        {"label=\"other\", ram_quota=36K, cap_quota=3, ", Refusal::LABEL_NOT_ALLOWED},
        {"label=\"ap\", ram_quota=36K, cap_quota=3, ", Refusal::LABEL_NOT_ALLOWED},
        {"label=\"app/x\", ram_quota=16K, cap_quota=3, ", Refusal::INSUFFICIENT_RAM},
        {"label=\"app/x\", ram_quota=36K, cap_quota=1, ", Refusal::INSUFFICIENT_CAPS},
        {"label=\"app/x\", ram_quota=36X, cap_quota=3, ", Refusal::MALFORMED_ARGS},
        {"label=app, ram_quota=36K, cap_quota=3, ", Refusal::MALFORMED_ARGS},
        {"label=\"app/x\", ram_quota=36K", Refusal::MALFORMED_ARGS},
        {"label=\"app/x\", ram_quota=36K, cap_quota=3, cap_quota=4", Refusal::MALFORMED_ARGS},
        {"label=\"app/x\", ram_quota=99999999999999999999, cap_quota=3", Refusal::MALFORMED_ARGS},
        {std::string("label=\"app/x\"\0, ram_quota=36K, cap_quota=3", 42), Refusal::MALFORMED_ARGS},
        {"label=\"app/" + std::string(200, 'x') + "\", ram_quota=36K, cap_quota=3",
         Refusal::MALFORMED_ARGS},
        {"", Refusal::MALFORMED_ARGS},
    };
    for (Row const &row : rows) {
        Raw_client client(service.socket_path());
        Raw_client::Answer const a = client.exchange(Protocol::SESSION_REQUEST, row.args);
        EXPECT_EQ(refusal_of(a), (uint32_t)row.refusal) << row.args;
        // Even a refusal carries the sequence number of the request it answers.
        EXPECT_EQ(a.seq, client.last_seq());
        /* a refusal ends the connection */
        EXPECT_EQ(client.receive().result, Channel_io::Receive_result::CLOSED) << row.args;
    }
    EXPECT_TRUE(service.log_shows("refused session of pid " + std::to_string(getpid()) +
                                  " (label \"other\"): label not allowed"));

    // An allowed label is a prefix: "app/" admits "app/viewer", and "tool" admits "toolbox" as
    // well as "tool" itself.
    for (char const *label : {"app/viewer", "tool", "toolbox"}) {
        Raw_client client(service.socket_path());
        EXPECT_TRUE(client.open_session(client_args(label))) << label;
    }
}

// Covers both sides of the limit: a third session is refused while two are open, and one is
// accepted once a place is free.
TEST(Service, sessions_are_limited_and_a_closed_one_makes_room)
{
    Service_process service({"--max-sessions", "2"});
    // Held by pointer so that the first client can be destroyed in the middle of the test, which
    // closes its socket without a CLOSE message.
    auto first  = std::make_unique<Raw_client>(service.socket_path());
    auto second = std::make_unique<Raw_client>(service.socket_path());
    ASSERT_TRUE(first->open_session(client_args("one")));
    ASSERT_TRUE(second->open_session(client_args("two")));

    Raw_client third(service.socket_path());
    EXPECT_EQ(refusal_of(third.exchange(Protocol::SESSION_REQUEST, client_args("three"))),
              (uint32_t)Refusal::TOO_MANY_SESSIONS);

    /* a client that just goes away frees its session too */
    first.reset();
    // The service notices the hang-up in its own time. The log line has to be there before the
    // fourth client asks, or that request could arrive while both places are still taken.
    ASSERT_TRUE(service.log_shows("session closed, label \"one\""));
    Raw_client fourth(service.socket_path());
    EXPECT_TRUE(fourth.open_session(client_args("four")));
}

// A buffer of 8192 x 8192 x 4 bytes takes 268435456 bytes, or 262144K. The 36K of the session and
// four upgrades of 8K come to 68K, so each of the first four requests has to fail for lack of RAM
// quota.
TEST(Service, a_buffer_beyond_the_quota_is_refused_by_quota)
{
    Service_process service;
    Raw_client client(service.socket_path());
    ASSERT_TRUE(client.open_session(client_args("greedy")));

    /* the largest area, paid with the small donations only: RAM answers, never memory */
    for (int i = 0; i < 4; i++) {
        // A result of 1 means the RAM quota is too small, and 0 that the buffer was made. The
        // request can be repeated after an upgrade.
        EXPECT_EQ(client.buffer(8192, 8192), 1);
        ASSERT_TRUE(client.upgrade("ram_quota=8K, cap_quota=2"));
    }

    /* with the pixels paid as well (the small upgrades cover the bookkeeping), it is served */
    EXPECT_EQ(client.buffer_with_upgrades(8192, 8192), (std::vector<long>{0}));
    int const fd = client.dataspace();
    ASSERT_GE(fd, 0);
    struct stat st
    {};
    fstat(fd, &st);
    // The size must be exactly that of the pixels, with nothing added for bookkeeping.
    EXPECT_EQ(st.st_size, 8192L * 8192 * 4);
    close(fd);

    /* a second buffer replaces the first and its quota */
    EXPECT_EQ(client.buffer(16, 16), 0);
    // No upgrade comes before this request or the one above. The large buffer fits again only if a
    // replaced buffer gives back the quota it took.
    EXPECT_EQ(client.buffer(8192, 8192), 0);
}

// Each row sends one bad message on a connection of its own and checks three things: the error's
// reason, the sequence number in the answer, and that the same connection still works afterwards.
TEST(Service, bad_messages_are_refused_and_the_connection_goes_on)
{
    Service_process service;

    // Builds a header from fields that need not agree with what is really sent, so a row can
    // announce a wrong size or a wrong number of descriptors.
    auto header = [](uint32_t magic, unsigned kind, unsigned fds, unsigned seq, unsigned size) {
        Tarnic::Channel_header h{magic, (unsigned short)kind, (unsigned short)fds, seq, size};
        return std::string(reinterpret_cast<char *>(&h), sizeof(h));
    };
    // The payload of a call is the function number in eight bytes, then the arguments. Passing
    // other bytes than the function expects gives a call that is too short or too long.
    auto call = [](uint64_t function, std::string const &args) {
        return std::string(reinterpret_cast<char *>(&function), 8) + args;
    };
    auto attr = [](unsigned w, unsigned h) {
        Protocol::Buffer_attr const a = buffer_attr(w, h);
        return std::string(reinterpret_cast<char const *>(&a), sizeof(a));
    };

    // The expected seq shows how much of the header was usable. Without a complete header or the
    // right magic the answer carries 0; with a readable header that fails a later check it carries
    // that header's own 7. Messages sent through the client's send are numbered by the client,
    // hence -1.
    struct Row
    {
        char const *what;
        bool in_session; /* sent after the session is set up, else on a fresh connection */
        std::function<bool(Raw_client &)> send;
        Error error;
        int seq; /* the answer's sequence number: -1 the client's last, else this one */
    } const rows[] = {
        {"three bytes", true, [](Raw_client &c) { return c.send_raw("abc", 3); },
         Error::MALFORMED_PACKET, 0},
        {"a wrong magic", true,
         [&](Raw_client &c) {
             // The header does hold a 7, but behind a wrong magic it is not used, so the answer is
             // expected to carry 0.
             std::string const p = header(0x12345678, Protocol::CALL, 0, 7, 0);
             return c.send_raw(p.data(), p.size());
         },
         Error::MALFORMED_PACKET, 0},
        {"a size beyond the packet", true,
         [&](Raw_client &c) {
             // The header announces 40 bytes of payload and only 8 follow.
             std::string const p = header(Channel::MAGIC, Protocol::CALL, 0, 7, 40) + "12345678";
             return c.send_raw(p.data(), p.size());
         },
         Error::MALFORMED_PACKET, 7},
        {"an oversized packet", true,
         [&](Raw_client &c) {
             // Header and payload agree on 4000 bytes here, so the length alone is the reason for
             // the refusal.
             std::string const p =
                 header(Channel::MAGIC, Protocol::CALL, 0, 7, 4000) + std::string(4000, 'x');
             return c.send_raw(p.data(), p.size());
         },
         Error::MALFORMED_PACKET, 7},
        {"an unknown kind", true, [](Raw_client &c) { return c.send(99); }, Error::UNKNOWN_KIND,
         -1},
        {"a reply from the client", true, [](Raw_client &c) { return c.send(Protocol::REPLY); },
         Error::UNKNOWN_KIND, -1},
        {"a call of four bytes", true, [](Raw_client &c) { return c.send(Protocol::CALL, "abcd"); },
         Error::BAD_CALL, -1},
        {"an unknown function", true,
         [&](Raw_client &c) { return c.send(Protocol::CALL, call(9, "")); }, Error::BAD_CALL, -1},
        {"a short buffer call", true,
         [&](Raw_client &c) { return c.send(Protocol::CALL, call(3, attr(4, 4).substr(0, 20))); },
         Error::BAD_CALL, -1},
        {"a long dataspace call", true,
         [&](Raw_client &c) { return c.send(Protocol::CALL, call(4, "x")); }, Error::BAD_CALL, -1},
        {"a short capture_at call", true,
         [&](Raw_client &c) { return c.send(Protocol::CALL, call(5, "1234")); }, Error::BAD_CALL,
         -1},
        {"a buffer of zero height", true,
         [&](Raw_client &c) { return c.send(Protocol::CALL, call(3, attr(640, 0))); },
         Error::BAD_ARGUMENT, -1},
        {"a buffer wider than the limit", true,
         [&](Raw_client &c) { return c.send(Protocol::CALL, call(3, attr(8193, 1))); },
         Error::BAD_ARGUMENT, -1},
        {"a viewport beyond the buffer", true,
         [&](Raw_client &c) {
             // Everything but the viewport describes a valid 8 x 8 buffer; a width of 9 reaches
             // one pixel past its edge.
             Protocol::Buffer_attr a = buffer_attr(8, 8);
             a.viewport.w            = 9;
             return c.send(Protocol::CALL,
                           call(3, std::string(reinterpret_cast<char *>(&a), sizeof(a))));
         },
         Error::BAD_ARGUMENT, -1},
        {"a second session request", true,
         [](Raw_client &c) { return c.send(Protocol::SESSION_REQUEST, client_args("again")); },
         Error::OUT_OF_ORDER, -1},
        {"a malformed upgrade", true,
         [](Raw_client &c) { return c.send(Protocol::UPGRADE, "ram_quota=lots"); },
         Error::MALFORMED_UPGRADE, -1},
        {"an upgrade beyond 64 bits", true,
         [](Raw_client &c) {
             // The number is 2^64 - 1, the largest that fits in 64 bits. Added to the quota a
             // session already holds, it goes beyond them.
             return c.send(Protocol::UPGRADE, "ram_quota=18446744073709551615, cap_quota=0");
         },
         Error::MALFORMED_UPGRADE, -1},
        {"a call with a descriptor", true,
         [&](Raw_client &c) {
             // Eight zero bytes are a complete position, so this would be a good capture_at call
             // if no descriptor came with it. The client's own socket serves as the descriptor,
             // since any open one will do.
             std::string const p = call(5, std::string(8, '\0'));
             int const fd        = c.fd();
             return c.send(Protocol::CALL, p.data(), p.size(), &fd, 1);
         },
         Error::UNEXPECTED_FDS, -1},
        {"a call with six descriptors", true,
         [&](Raw_client &c) {
             // The size of 0 is true and the count of 6 matches what is attached, so the number of
             // descriptors is what gets the packet refused.
             std::string const p = header(Channel::MAGIC, Protocol::CALL, 6, 7, 0);
             int const fd        = c.fd();
             iovec iov{const_cast<char *>(p.data()), p.size()};
             // The CMSG macros read this array as a cmsghdr, so it needs that type's alignment.
             // CMSG_SPACE includes the padding after the data and sizes the array; CMSG_LEN leaves
             // it out and goes into cmsg_len.
             alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 6)]{};
             msghdr msg{};
             msg.msg_iov        = &iov;
             msg.msg_iovlen     = 1;
             msg.msg_control    = control;
             msg.msg_controllen = sizeof(control);
             cmsghdr *cm        = CMSG_FIRSTHDR(&msg);
             cm->cmsg_level     = SOL_SOCKET;
             cm->cmsg_type      = SCM_RIGHTS;
             cm->cmsg_len       = CMSG_LEN(sizeof(int) * 6);
             // The same descriptor may be passed six times, as the receiver gets a new one for
             // each entry. memcpy is used because CMSG_DATA promises no alignment for an int.
             for (int i = 0; i < 6; i++) memcpy(CMSG_DATA(cm) + i * sizeof(int), &fd, sizeof(int));
             // MSG_NOSIGNAL turns a connection closed by the service into a failed send, where a
             // SIGPIPE would end the whole test program.
             return sendmsg(c.fd(), &msg, MSG_NOSIGNAL) == (ssize_t)p.size();
         },
         Error::MALFORMED_PACKET, 7},
        {"a call before the session", false,
         [&](Raw_client &c) { return c.send(Protocol::CALL, call(4, "")); }, Error::OUT_OF_ORDER,
         -1},
        {"an upgrade before the session", false,
         [](Raw_client &c) { return c.send(Protocol::UPGRADE, "ram_quota=8K"); },
         Error::OUT_OF_ORDER, -1},
        {"a close before the session", false, [](Raw_client &c) { return c.send(Protocol::CLOSE); },
         Error::OUT_OF_ORDER, -1},
    };

    // A new connection for each row keeps the bad messages from adding up towards
    // MAX_BAD_MESSAGES, and keeps one row's session from affecting the next.
    for (Row const &row : rows) {
        Raw_client client(service.socket_path());
        if (row.in_session) {
            ASSERT_TRUE(client.open_session(client_args("victim"))) << row.what;
            // The buffer is made before the bad message so that the capture after it can succeed;
            // without one it would fail with NO_BUFFER whatever the message had done.
            ASSERT_EQ(client.buffer_with_upgrades(8, 8).back(), 0) << row.what;
        }
        ASSERT_TRUE(row.send(client)) << row.what;

        Raw_client::Answer const a = client.receive();
        EXPECT_EQ(error_reason(a), (uint32_t)row.error) << row.what;
        EXPECT_EQ(a.seq, row.seq < 0 ? client.last_seq() : (unsigned)row.seq) << row.what;

        /* the same connection is still served */
        if (row.in_session) {
            EXPECT_TRUE(client.capture_at(0, 0).has_value()) << row.what;
        } else {
            // A message that came too early must not spoil the connection: the session can still
            // be opened on it.
            EXPECT_TRUE(client.open_session(client_args("late"))) << row.what;
        }
    }
    EXPECT_TRUE(service.log_shows("refused message from pid " + std::to_string(getpid())));

    /* a session without a buffer has nothing to capture or hand out */
    Raw_client early(service.socket_path());
    ASSERT_TRUE(early.open_session(client_args("early")));
    EXPECT_EQ(error_reason(early.call(Protocol::Rpc_capture_at::NUMBER, Protocol::Position{})),
              (uint32_t)Error::NO_BUFFER);
    // Asking for the dataspace too early is not an error, unlike the capture above: the reply is
    // an ordinary one that carries no descriptor.
    Raw_client::Answer const ds = early.call(Protocol::Rpc_dataspace::NUMBER);
    EXPECT_EQ(ds.kind, Protocol::REPLY);
    EXPECT_EQ(ds.fd, -1);
}

// The good client has its session and buffer before the flood starts, so its last capture shows
// that a running session is not disturbed.
TEST(Service, a_flood_of_garbage_ends_only_that_connection)
{
    Service_process service;
    Raw_client good(service.socket_path());
    ASSERT_TRUE(good.open_session(client_args("good")));
    ASSERT_EQ(good.buffer_with_upgrades(32, 32).back(), 0);

    Raw_client flood(service.socket_path());
    bool closed = false;
    // One round more than MAX_BAD_MESSAGES leaves room for the connection to end at the limit or
    // just after it. Each round waits for its answer, so the loop stops at the first sign of the
    // close.
    for (unsigned i = 0; i < Protocol::MAX_BAD_MESSAGES + 1 && !closed; i++) {
        flood.send_raw("garbage", 7);
        closed = flood.receive().result == Channel_io::Receive_result::CLOSED;
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(good.capture_at(0, 0).has_value());
}

// The silent client connects first and never sends anything. A service that waited for its request
// before turning to others would never answer the second client.
TEST(Service, a_silent_connection_does_not_hold_up_others)
{
    Service_process service;
    Raw_client silent(service.socket_path());
    Raw_client client(service.socket_path());
    ASSERT_TRUE(client.open_session(client_args("talks")));
    ASSERT_EQ(client.buffer_with_upgrades(16, 16).back(), 0);
    EXPECT_TRUE(client.capture_at(0, 0).has_value());
}

// Each session has its own size, position and frame count, so pixels or counters mixed up between
// sessions show as a difference.
TEST(Service, clients_are_served_at_the_same_time)
{
    Service_process service;

    struct Row
    {
        char const *label;
        unsigned w, h;
        int x, y;
    } const rows[] = {
        {"first", 320, 240, 0, 0}, {"second", 200, 100, 300, 400}, {"third", 1024, 768, 0, 0}};

    std::atomic<int> ready{0};
    // Each thread writes only its own element and the vector is never resized meanwhile, so no
    // lock is needed. The main thread reads the texts after the join.
    std::vector<std::string> failures(std::size(rows));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(rows); i++) {
        // i is captured by value because the loop goes on changing it; the other locals are
        // captured by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            Row const &row = rows[i];
            Raw_client client(service.socket_path());
            if (!client.open_session(client_args(row.label))) {
                failures[i] = "no session";
                return;
            }
            if (client.buffer_with_upgrades(row.w, row.h).back() != 0) {
                failures[i] = "no buffer";
                return;
            }
            int const fd = client.dataspace();
            Mapping const buffer(fd, (size_t)row.w * row.h * 4);
            close(fd);

            /* all sessions are open before anyone captures */
            ready++;
            while (ready < (int)std::size(rows)) std::this_thread::yield();

            // Every thread counts from 0, whatever the others have captured, since frames are
            // numbered per session.
            for (uint64_t frame = 0; frame < 10; frame++) {
                if (!client.capture_at(row.x, row.y)) {
                    failures[i] = "capture failed";
                    return;
                }
                std::vector<uint32_t> const e = expected_card(frame, row.x, row.y, row.w, row.h);
                std::string const diff = first_difference(buffer.pixels(), e.data(), row.w, row.h);
                if (!diff.empty()) {
                    failures[i] = "frame " + std::to_string(frame) + ": " + diff;
                    return;
                }
            }
        });
    }
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < std::size(rows); i++) EXPECT_EQ(failures[i], "") << rows[i].label;
}

// With room for a single session, a new client can be served only if the killed one's session was
// really given up.
TEST(Service, a_client_killed_mid_session_is_freed)
{
    Service_process service({"--max-sessions", "1"});

    // Through this pipe the child reports that its session is up, so the parent does not try its
    // own request too early.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); /* never outlive a test that failed */
        // The connection is made after the fork, so only the child holds it. A socket opened
        // before would have a copy in the parent and stay open when the child is killed.
        Raw_client client(service.socket_path());
        bool const ok = client.open_session(client_args("victim")) &&
                        client.buffer_with_upgrades(640, 480).back() == 0 &&
                        client.capture_at(0, 0).has_value();
        char const c                     = ok ? 'y' : 'n';
        [[maybe_unused]] ssize_t const n = write(pipe_fds[1], &c, 1);
        // The child keeps its session until it is killed, and never returns into the test
        // framework it was forked from.
        for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies before writing makes the
    // read return 0 instead of blocking for ever.
    close(pipe_fds[1]);
    char c = 0;
    ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
    close(pipe_fds[0]);
    EXPECT_EQ(c, 'y');

    /* the only session is taken */
    {
        Raw_client other(service.socket_path());
        EXPECT_EQ(refusal_of(other.exchange(Protocol::SESSION_REQUEST, client_args("other"))),
                  (uint32_t)Refusal::TOO_MANY_SESSIONS);
    }

    kill(child, SIGKILL);
    // Reaps the child, which would otherwise remain as a zombie.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(
        service.log_shows("session closed, label \"victim\", pid " + std::to_string(child)));

    Raw_client next(service.socket_path());
    EXPECT_TRUE(next.open_session(client_args("next")));
    EXPECT_EQ(next.buffer_with_upgrades(640, 480).back(), 0);
}

// A caller must get an error when the service dies, both while it waits for the answer and on any
// call it makes later.
TEST(Service, a_service_killed_mid_call_fails_the_call)
{
    Service_process service;
    Raw_client client(service.socket_path());
    ASSERT_TRUE(client.open_session(client_args("survivor")));
    ASSERT_EQ(client.buffer_with_upgrades(640, 480).back(), 0);

    /* the session's connection as a channel, as Host_env hands it out */
    Tarnic::Native_capability const channel(new Tarnic::Socket_channel(dup(client.fd())));

    /* a stopped service takes the call but cannot answer it; then it dies */
    service.pause_process();
    // Starts at 0, so the check for -1 below can pass only if the call returned that value.
    long result = 0;
    std::thread caller([&] {
        Tarnic::Msgbuf<48> call;
        call.insert(uint64_t(Protocol::Rpc_capture_at::NUMBER));
        call.insert(Protocol::Position{0, 0});
        Tarnic::Msgbuf<88> reply;
        result = Tarnic::ipc_call(channel, call, reply, 0);
    });
    // Gives the other thread time to send its call before the kill. A slower thread would meet a
    // dead service, for which -1 is expected too, as the last call of the test shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service.kill_hard();
    // The join has to come before result is read, since the caller thread writes it without a
    // lock.
    caller.join();
    EXPECT_EQ(result, -1);

    Tarnic::Msgbuf<40> call;
    call.insert(uint64_t(Protocol::Rpc_dataspace::NUMBER));
    Tarnic::Msgbuf<48> reply;
    EXPECT_EQ(Tarnic::ipc_call(channel, call, reply, 1), -1);
}

// A client with an open session is kept across the stop, to see that its connection is ended and
// not left waiting.
TEST(Service, stops_on_sigterm_and_removes_its_socket)
{
    auto service           = std::make_unique<Service_process>();
    std::string const path = service->socket_path();
    Raw_client client(path);
    ASSERT_TRUE(client.open_session(client_args("open at the end")));
    EXPECT_EQ(service->terminate(), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(client.receive().result, Channel_io::Receive_result::CLOSED);
}

TEST(Service, bad_command_lines_and_sources_end_with_one_error_line)
{
    Temp_dir dir;
    std::string const socket = dir.path() + "/run/sock";
    std::string const data   = TARNIC_TEST_DATA;

    // Status 2 goes with a command line that is wrong in itself, such as an unknown option or
    // source. Status 1 goes with a well-formed one whose source cannot be opened or used; the
    // service's own binary stands in as a file that exists but is no PNG.
    struct Row
    {
        std::vector<std::string> args;
        int status;
        char const *message;
    } const rows[] = {
        {{"--source", "image:" + dir.path() + "/missing.png"}, 1, "cannot be read"},
        {{"--source", "image:" + capture_binary()}, 1, "Not a PNG file"},
        {{"--source", "x11:/nonexistent-display:77"}, 1, "cannot open display"},
        {{"--source", "x11:,pointer"}, 2, "unknown option 'pointer'"},
        {{"--source", "television"}, 2, "unknown source 'television' (pattern, x11"},
        {{"--max-sessions", "0"}, 2, "--max-sessions"},
        {{"--frobnicate"}, 2, "unknown option --frobnicate (see tarnic-capture --help)"},
        {{"--socket", ""}, 2, "--socket needs a path"},
    };
    for (Row const &row : rows) {
        // The row's arguments come after a valid --socket, so the row with an empty path gives
        // that option a second time.
        std::vector<std::string> args{capture_binary(), "--socket", socket};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string const err = dir.path() + "/stderr";
        pid_t const pid       = spawn(args, {.err_file = err});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(wait_for(pid, 60), row.status) << row.message;
        std::string const text = read_file(err);
        EXPECT_NE(text.find(row.message), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(text.rfind("tarnic-capture: ", 0), 0u) << text; /* a fatal line, as the host's */
    }

    /* a socket directory that others may enter is refused */
    ASSERT_EQ(mkdir((dir.path() + "/open").c_str(), 0755), 0);
    // Mode 0755 lets the group and others enter the directory, while the service insists on 0700.
    pid_t const pid = spawn({capture_binary(), "--socket", dir.path() + "/open/sock"},
                            {.err_file = dir.path() + "/err"});
    EXPECT_EQ(wait_for(pid, 60), 1);
    EXPECT_NE(read_file(dir.path() + "/err").find("mode 0700"), std::string::npos);
}

/*
 * Too few descriptors to start: whichever step runs out first (the
 * service's wake-up pipe, the socket), the service ends with one line.
 * Below 4 the loader itself fails, before the service runs.
 */
TEST(Service, too_few_descriptors_to_start_end_with_one_error_line)
{
    if (address_sanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
    Temp_dir dir;
    bool pipe_failed = false;
    // A limit of 4 allows the descriptors 0 to 3. With the three standard streams open, at most
    // one is left, and a pipe needs two.
    for (int limit = 4; limit <= 8; limit++) {
        std::string const err = dir.path() + "/stderr";
        // prlimit sets the limit on itself and then executes the service in its place, so pid is
        // the service's own and its exit status reaches the test directly.
        pid_t const pid = spawn({"prlimit", "--nofile=" + std::to_string(limit), capture_binary(),
                                 "--socket", dir.path() + "/few/sock", "--no-sandbox"},
                                {.err_file = err});
        ASSERT_GT(pid, 0);
        /* it ends, or has enough descriptors to listen */
        std::string const socket = dir.path() + "/few/sock";
        int status               = -1;
        // wait_for with 0 only polls and gives a negative status while the process runs. The wait
        // ends with either an exit or the socket's appearance, so a service that starts well does
        // not hold the test up.
        EXPECT_TRUE(eventually([&] {
            status = wait_for(pid, 0);
            return status >= 0 || access(socket.c_str(), F_OK) == 0;
        }));
        // Still running means this limit was enough. The service is stopped and there is no error
        // line to check.
        if (status < 0) {
            stop(pid);
            continue;
        }
        std::string const text = read_file(err);
        EXPECT_EQ(status, 1) << limit << ": " << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << limit << ": " << text;
        EXPECT_EQ(text.rfind("tarnic-capture: ", 0), 0u) << limit << ": " << text;
        pipe_failed |= text.find("cannot create a pipe") != std::string::npos;
    }
    // Without this check the test could pass with the pipe's failure never having been reached.
    EXPECT_TRUE(pipe_failed) << "no limit made the service's pipe fail";
}

TEST(Service, help_describes_the_options)
{
    Temp_dir dir;
    std::string const out = dir.path() + "/out";
    // The help goes to standard output, which the shell redirects into a file; spawn is given a
    // file for the error output only.
    std::vector<std::string> const args{"/bin/sh", "-c", capture_binary() + " --help > " + out};
    pid_t const pid = spawn(args, {.err_file = dir.path() + "/err"});
    EXPECT_EQ(wait_for(pid, 60), 0);
    std::string const text = read_file(out);
    for (char const *option : {"--socket", "--source", "--allow-label", "--max-sessions"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

// Checks the two halves of the decision: packet_peer finds out who is at the other end of a
// socket, and uid_allowed judges that user against the service's own. Root is admitted by any
// service, others only by one of the same user: 1000 is refused by a service of 1001, 0 is not.
TEST(Service, peers_of_other_users_are_not_served)
{
    using Capture::Service::packet_peer;
    using Capture::Service::uid_allowed;

    int own[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, own), 0);
    std::optional<Capture::Service::Peer> const peer = packet_peer(own[0]);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(uid_allowed(peer->uid, getuid()));
    EXPECT_EQ(peer->pid, getpid());
    /* a service of another user serves us only because we are root, or not at all */
    EXPECT_EQ(uid_allowed(peer->uid, getuid() + 1), getuid() == 0);
    close(own[0]);
    close(own[1]);

    int stream[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stream), 0);
    // The peer is the same user as before, so it is the socket's type that makes packet_peer give
    // nothing.
    EXPECT_FALSE(packet_peer(stream[0]));
    close(stream[0]);
    close(stream[1]);

    // The checks above need no privileges and have already run; only the part below is left out.
    if (geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to be made";

    /* a child that becomes another user makes a socket pair and hands us one end */
    int link[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, link), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int pair[2];
        // The group has to change first, because after setuid the process may no longer change it.
        // The socket pair comes last, since the kernel records the credentials at its creation.
        bool const ok = setgid(65534) == 0 && setuid(65534) == 0 &&
                        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) == 0 &&
                        Channel_io::send(link[1], 0, 0, nullptr, 0, &pair[0], 1, 5000);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // program.
        _exit(ok ? 0 : 1);
    }
    close(link[1]);
    // The child may be gone before its message is read: the packet and the descriptor in it wait
    // in the socket.
    ASSERT_EQ(wait_for(child, 60), 0);
    Channel_packet p;
    ASSERT_EQ(Channel_io::receive(link[0], p, 5000), Channel_io::Receive_result::OK);
    // The descriptor now belongs to the test, which closes it at the end.
    int const foreign = p.take_fd(0);
    close(link[0]);

    // The credentials are those of the pair's creation, so they can still be read although the
    // child has exited.
    std::optional<Capture::Service::Peer> const other = packet_peer(foreign);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->uid, 65534u);
    EXPECT_FALSE(uid_allowed(other->uid, 4242));
    EXPECT_TRUE(uid_allowed(other->uid, 65534));
    close(foreign);
}
