// SPDX-License-Identifier: Apache-2.0
/*
 * The session channel transport: Socket_channel over a real socket pair,
 * with a peer thread that answers as told.
 */
#include "platform/dataspace.h"
#include "platform/socket_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using Tarnic::Channel;
using Tarnic::Channel_io;
using Tarnic::Channel_packet;
using Tarnic::Memfd_dataspace;
using Tarnic::Msgbuf;
using Tarnic::Native_capability;
using Tarnic::Socket_channel;

namespace {

/* a channel and the far end of its socket pair */
struct Pair
{
    // Holds -1 once a test has closed the descriptor itself; the destructor then skips its own
    // close.
    int far_end = -1;
    Native_capability cap{};
    Socket_channel *channel = nullptr;

    explicit Pair(int timeout_ms = 5000, bool nonblocking = false)
    {
        int sv[2];
        // SOCK_SEQPACKET keeps packet boundaries, so one send is one receive and a short or
        // oversized packet arrives as such. The type flags, SOCK_NONBLOCK among them, apply to
        // both ends of the pair.
        EXPECT_EQ(socketpair(AF_UNIX,
                             SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0,
                             sv),
                  0);
        far_end = sv[1];
        channel = new Socket_channel(sv[0], timeout_ms);
        cap     = Native_capability(channel);
    }

    ~Pair()
    {
        if (far_end >= 0) close(far_end);
    }
};

/* the peer: receive one packet, then answer with `answer` */
std::thread peer(int fd, std::function<void(Channel_packet &)> answer)
{
    // The thread copies fd and answer, but the tests' answers capture locals by reference, so the
    // tests join before those go out of scope. If no packet comes within 5 seconds the thread ends
    // without answering, and the join still returns.
    return std::thread([fd, answer] {
        Channel_packet p;
        if (Channel_io::receive(fd, p, 5000) == Channel_io::Receive_result::OK) answer(p);
    });
}

void reply(int fd, Channel_packet const &call, long long result, void const *data, size_t size,
           int const *fds = nullptr, unsigned num_fds = 0)
{
    // The payload is the 8-byte result code followed by the data, so size may be at most 248. The
    // largest use here sends 100 bytes, 108 in all.
    char payload[256];
    memcpy(payload, &result, 8);
    // Callers without data pass a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (size) memcpy(payload + 8, data, size);
    Channel_io::send(fd, Channel::REPLY, call.header.seq, payload, 8 + size, fds, num_fds, 5000);
}

long call_with(Native_capability const &cap, uint64_t function, Msgbuf<48> &reply_msg,
               unsigned long reply_caps = 0)
{
    Msgbuf<40> call;
    call.insert(function);
    return Tarnic::ipc_call(cap, call, reply_msg, reply_caps);
}

} /* anonymous namespace */

TEST(Socket_channel, sends_the_used_data_and_returns_result_and_reply)
{
    Pair pair;
    std::string seen;
    std::thread t = peer(pair.far_end, [&](Channel_packet &p) {
        seen.assign(p.payload, p.header.size);
        uint32_t const v = 0x01020304;
        reply(pair.far_end, p, 0, &v, sizeof(v));
    });

    Msgbuf<72> call;
    call.insert(uint64_t(3));
    call.insert(uint32_t(640));
    Msgbuf<44> reply_msg;
    EXPECT_EQ(Tarnic::ipc_call(pair.cap, call, reply_msg, 0), 0);
    t.join();

    EXPECT_EQ(seen.size(), 12u); /* the used data only, not the capacity */
    uint32_t v = 0;
    ASSERT_TRUE(reply_msg.get(0, v));
    EXPECT_EQ(v, 0x01020304u);
    // The peer's payload was 12 bytes; the 8 of the result code are taken off before the data
    // reaches reply_msg.
    EXPECT_EQ(reply_msg.data_size(), 4u);
}

TEST(Socket_channel, descriptors_arrive_as_mappable_dataspaces)
{
    Native_capability const ds = Memfd_dataspace::allocate("test", 8192);
    ASSERT_TRUE(ds.valid());
    auto *mem = static_cast<char *>(
        mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, ds.object()->dataspace_fd(), 0));
    ASSERT_NE(mem, MAP_FAILED);
    strcpy(mem, "shared pixels");

    struct Row
    {
        unsigned reply_caps;
        // The peer sends two descriptors in both rows, so the count that arrives is set by
        // reply_caps: 1 keeps one of the two, 0 keeps none.
        unsigned long expected_caps;
    } const rows[] = {{1, 1}, {0, 0}};

    for (Row const &row : rows) {
        Pair pair;
        std::thread t = peer(pair.far_end, [&](Channel_packet &p) {
            int const fds[2] = {ds.object()->dataspace_fd(), ds.object()->dataspace_fd()};
            reply(pair.far_end, p, 0, nullptr, 0, fds, 2);
        });
        Msgbuf<48> reply_msg;
        EXPECT_EQ(call_with(pair.cap, 4, reply_msg, row.reply_caps), 0);
        // The join comes before the ASSERT lines, since a failed ASSERT returns from the test, and
        // destroying a thread that is still joinable ends the program.
        t.join();

        ASSERT_EQ(reply_msg.used_caps(), row.expected_caps) << "reply_caps " << row.reply_caps;
        if (!row.expected_caps) continue;
        Tarnic::Capability_object const *got = reply_msg.cap(0).object();
        EXPECT_EQ(got->dataspace_size(), 8192u);
        // Passing a descriptor over a socket installs a new number in the receiver. Both ends live
        // in this process and the original is still open, so the two numbers must differ.
        EXPECT_NE(got->dataspace_fd(), ds.object()->dataspace_fd());
        char *view =
            static_cast<char *>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, got->dataspace_fd(), 0));
        ASSERT_NE(view, MAP_FAILED);
        EXPECT_STREQ(view, "shared pixels");
        munmap(view, 8192);
    }
    munmap(mem, 8192);
}

TEST(Socket_channel, failures_give_minus_one)
{
    struct Row
    {
        char const *what;
        std::function<void(int fd, Channel_packet &)> answer;
        // False where an answer with the right sequence number merely fails this call: an error, a
        // missing result code, too much data. True where the connection ended, or the answer is
        // malformed, out of sequence or of an unexpected kind.
        bool broken_after;
    } const rows[] = {
        {"an error answer",
         [](int fd, Channel_packet &p) { Channel_io::send_error(fd, p.header.seq, 4, 5000); },
         false},
        {"a peer that closes", [](int fd, Channel_packet &) { shutdown(fd, SHUT_RDWR); }, true},
        {"an answer out of sequence",
         [](int fd, Channel_packet &p) {
             long long const r = 0;
             Channel_io::send(fd, Channel::REPLY, p.header.seq + 1, &r, 8, nullptr, 0, 5000);
         },
         true},
        {"a reply without result code",
         [](int fd, Channel_packet &p) {
             Channel_io::send(fd, Channel::REPLY, p.header.seq, "abc", 3, nullptr, 0, 5000);
         },
         false},
        {"a reply larger than the reply message",
         [](int fd, Channel_packet &p) {
             // The payload of 108 bytes still fits a packet, but its 100 bytes of data exceed the
             // 48 of reply_msg.
             char big[100]{};
             reply(fd, p, 0, big, sizeof(big));
         },
         false},
        {"garbage", [](int fd, Channel_packet &) { send(fd, "xyz", 3, MSG_NOSIGNAL); }, true},
        {"an answer of another kind",
         [](int fd, Channel_packet &p) {
             // The sequence number is right, so the kind alone breaks the channel.
             Channel_io::send(fd, 77, p.header.seq, nullptr, 0, nullptr, 0, 5000);
         },
         true},
    };

    for (Row const &row : rows) {
        Pair pair;
        int const fd  = pair.far_end;
        std::thread t = peer(fd, [&](Channel_packet &p) { row.answer(fd, p); });
        Msgbuf<48> reply_msg;
        EXPECT_EQ(call_with(pair.cap, 5, reply_msg), -1) << row.what;
        t.join();
        EXPECT_EQ(pair.channel->broken(), row.broken_after) << row.what;
    }
}

TEST(Socket_channel, a_silent_peer_times_out_and_breaks_the_channel)
{
    Pair pair(200);
    Msgbuf<48> reply_msg;
    EXPECT_EQ(call_with(pair.cap, 5, reply_msg), -1);
    EXPECT_TRUE(pair.channel->broken());

    /* the peer sees the end of the connection */
    Channel_packet p;
    // The request was queued before the channel broke, so it is read first; the end of the
    // connection shows in the next receive.
    EXPECT_EQ(Channel_io::receive(pair.far_end, p, 5000), Channel_io::Receive_result::OK);
    EXPECT_EQ(Channel_io::receive(pair.far_end, p, 5000), Channel_io::Receive_result::CLOSED);

    /* later calls fail without waiting */
    EXPECT_EQ(call_with(pair.cap, 5, reply_msg), -1);
}

/* a blocking socket waits in the receive under its timeout option, a non-blocking one polls */
TEST(Socket_channel, a_late_reply_arrives_and_a_missing_one_times_out_on_either_kind_of_socket)
{
    for (bool const nonblocking : {false, true}) {
        // The reply comes after 100 ms, well inside the 2000 ms limit. Its result code 7 becomes
        // the return value of the call, which cannot be confused with the -1 of a timeout.
        Pair late(2000, nonblocking);
        std::thread t = peer(late.far_end, [&](Channel_packet &p) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            reply(late.far_end, p, 7, nullptr, 0);
        });
        Msgbuf<48> reply_msg;
        EXPECT_EQ(call_with(late.cap, 5, reply_msg), 7) << "non-blocking: " << nonblocking;
        t.join();

        Pair silent(200, nonblocking);
        auto const start = std::chrono::steady_clock::now();
        EXPECT_EQ(call_with(silent.cap, 5, reply_msg), -1) << "non-blocking: " << nonblocking;
        // The bound lies below the 200 ms timeout, which leaves room for a wait that ends slightly
        // early, yet a call that fails at once would not reach it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150))
            << "non-blocking: " << nonblocking;
    }
}

TEST(Socket_channel, a_closed_peer_gives_minus_one_without_sigpipe)
{
    Pair pair;
    close(pair.far_end);
    // Keeps the destructor from closing the number again, which could by then belong to another
    // descriptor.
    pair.far_end = -1;

    /* SIGPIPE's default would end the test program */
    Msgbuf<48> reply_msg;
    EXPECT_EQ(call_with(pair.cap, 5, reply_msg), -1);
    EXPECT_EQ(call_with(pair.cap, 5, reply_msg), -1);
}

TEST(Socket_channel, capabilities_without_memory_are_not_sent)
{
    Pair pair;
    // Adds nothing to Capability_object, so it has no dataspace of its own to offer.
    struct Plain : Tarnic::Capability_object
    {};
    Msgbuf<40> call;
    call.insert(uint64_t(5));
    call.insert(Native_capability(new Plain));
    Msgbuf<48> reply_msg;
    EXPECT_EQ(Tarnic::ipc_call(pair.cap, call, reply_msg, 0), -1);
    // Tells a refusal before sending from a lost answer: no peer runs here, and a call that waited
    // in vain would have broken the channel.
    EXPECT_FALSE(pair.channel->broken());
}

TEST(Channel_io, malformed_packets_are_recognised)
{
    struct Row
    {
        char const *what;
        std::string bytes;
        unsigned fds;
    } const rows[] = {
        {"too short for a header", "abc", 0},
        {"wrong magic", std::string(16, 'x'), 0},
        {"size beyond the packet",
         [] {
             Tarnic::Channel_header h{Channel::MAGIC, 16, 0, 1, 10};
             return std::string(reinterpret_cast<char *>(&h), sizeof(h)) + "abc";
         }(),
         0},
        {"more than a packet",
         [] {
             // Announced and sent size agree at 600, so the refusal rests on the size alone.
             Tarnic::Channel_header h{Channel::MAGIC, 16, 0, 1, 600};
             return std::string(reinterpret_cast<char *>(&h), sizeof(h)) + std::string(600, 'a');
         }(),
         0},
        {"descriptors not announced",
         [] {
             Tarnic::Channel_header h{Channel::MAGIC, 16, 0, 1, 0};
             return std::string(reinterpret_cast<char *>(&h), sizeof(h));
         }(),
         1},
        {"too many descriptors",
         [] {
             // Announced and attached descriptors agree at 6, so the refusal rests on their
             // number.
             Tarnic::Channel_header h{Channel::MAGIC, 16, 6, 1, 0};
             return std::string(reinterpret_cast<char *>(&h), sizeof(h));
         }(),
         6},
    };

    int fd_count_before = 0;
    // F_GETFD gives -1 for a number that is not open, so this counts the open descriptors below
    // 1024. The loop closes both its sockets in each round, so the count at the end must be the
    // same.
    for (int fd = 0; fd < 1024; fd++) fd_count_before += fcntl(fd, F_GETFD) != -1;

    for (Row const &row : rows) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);

        iovec iov{const_cast<char *>(row.bytes.data()), row.bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)]{};
        msghdr msg{};
        msg.msg_iov    = &iov;
        msg.msg_iovlen = 1;
        if (row.fds) {
            msg.msg_control    = control;
            // Must be set before CMSG_FIRSTHDR, which returns null when the control length has no
            // room for a header. This length includes the trailing padding, cmsg_len below does
            // not.
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * row.fds);
            cmsghdr *c         = CMSG_FIRSTHDR(&msg);
            c->cmsg_level      = SOL_SOCKET;
            c->cmsg_type       = SCM_RIGHTS;
            c->cmsg_len        = CMSG_LEN(sizeof(int) * row.fds);
            // The same descriptor is attached each time, but the receiver gets a separate new one
            // per entry, so each one left open would raise the final count.
            for (unsigned i = 0; i < row.fds; i++)
                memcpy(CMSG_DATA(c) + i * sizeof(int), &sv[0], sizeof(int));
        }
        ASSERT_EQ(sendmsg(sv[0], &msg, MSG_NOSIGNAL), (ssize_t)row.bytes.size()) << row.what;

        Channel_packet p;
        EXPECT_EQ(Channel_io::receive(sv[1], p, 1000), Channel_io::Receive_result::MALFORMED)
            << row.what;
        EXPECT_EQ(p.num_fds(), 0u) << row.what;
        close(sv[0]);
        close(sv[1]);
    }

    /* descriptors of refused packets are closed, not leaked */
    int fd_count_after = 0;
    for (int fd = 0; fd < 1024; fd++) fd_count_after += fcntl(fd, F_GETFD) != -1;
    EXPECT_EQ(fd_count_after, fd_count_before);
}
