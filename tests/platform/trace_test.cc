// SPDX-License-Identifier: Apache-2.0
#include "platform/trace.h"
#include "support/scripted_capability.h"
#include "support/trace_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Tarnic;
using Lines = std::vector<std::string>;

namespace {

// Checks tracing from the thread's logger down to the bytes in the buffer. An event goes to the
// logger of the current thread, if it has one; the logger reserves space, lets its policy format
// the event there and commits the length the policy returns. The buffer is also driven directly
// through reserve and commit, and records come back oldest first. A reservation has to be open for
// a commit to have an effect.
std::vector<std::string> records(Trace::Partitioned_buffer const &buffer)
{
    std::vector<std::string> out;
    buffer.for_each_record([&](char const *data, unsigned long n) { out.emplace_back(data, n); });
    return out;
}

void put(Trace::Partitioned_buffer &buffer, std::string const &text)
{
    char *dst = buffer.reserve(text.size());
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(dst, nullptr) << text;
    text.copy(dst, text.size());
    buffer.commit(text.size());
}

} /* anonymous namespace */

TEST(Trace, untraced_thread_has_no_logger_and_logs_nothing)
{
    EXPECT_EQ(Thread::_logger(), nullptr);
    Msgbuf<8> msg;
    Trace::log(Trace::Rpc_call{"buffer", msg}); /* nothing to observe, nothing to crash */
}

TEST(Trace, text_tracing_writes_one_line_per_event_on_its_own_thread)
{
    Msgbuf<40> call;
    // One 64-bit value makes the 8 bytes reported for the call. A capability counts as a cap and
    // adds no bytes, hence "0 bytes, 1 cap" for the reply.
    call.insert(4ULL);
    Msgbuf<48> reply;
    reply.insert(Native_capability(::Test::Memory_dataspace::create(16)));

    Lines other_thread_lines;
    {
        ::Test::Trace_recorder trace;
        EXPECT_EQ(Thread::_logger(), &trace.logger());

        Trace::log(Trace::Rpc_call{"dataspace", call});
        Trace::log(Trace::Rpc_returned{"dataspace", reply});

        /* another thread is not traced by it */
        std::thread([&] {
            // The logger belongs to the thread that created the recorder, so a new thread starts
            // without one.
            EXPECT_EQ(Thread::_logger(), nullptr);
            Trace::log(Trace::Rpc_call{"capture_at", call});
        }).join();

        // The call logged while disabled leaves no line, which is why three lines are expected and
        // not four.
        trace.logger().enabled(false);
        Trace::log(Trace::Rpc_call{"buffer", call});
        trace.logger().enabled(true);
        reply.insert(Native_capability(::Test::Memory_dataspace::create(16)));
        Trace::log(Trace::Rpc_returned{"buffer", reply});

        EXPECT_EQ(trace.lines(), (Lines{"rpc-call dataspace: 8 bytes, 0 caps",
                                        "rpc-returned dataspace: 0 bytes, 1 cap",
                                        "rpc-returned buffer: 0 bytes, 2 caps"}));
    }
    EXPECT_EQ(Thread::_logger(), nullptr);
}

TEST(Trace, logger_reserves_the_policy_event_size_and_commits_what_was_written)
{
    /* a policy that claims to write more than it may */
    struct Greedy_policy : Trace::Policy_module
    {
        unsigned long max_event_size() const override { return 6; }
        unsigned long rpc_call(char *dst, char const *, Msgbuf_base const &) override
        {
            std::string("abcdef").copy(dst, 6);
            // The logger reserved 6 bytes, so the commit is cut to 6 and the record reads
            // "abcdef".
            return 1000;
        }
        unsigned long rpc_returned(char *dst, char const *name, Msgbuf_base const &) override
        {
            dst[0] = name[0];
            // Only the one byte reported is kept, not the 6 reserved, so the second record is just
            // "y".
            return 1;
        }
    } policy;

    char memory[64];
    Trace::Partitioned_buffer buffer(memory, sizeof(memory));
    Trace::Logger logger(policy, buffer);
    Msgbuf<8> msg;
    logger.log(Trace::Rpc_call{"x", msg});
    logger.log(Trace::Rpc_returned{"y", msg});
    EXPECT_EQ(records(buffer), (Lines{"abcdef", "y"}));
}

TEST(Trace, buffer_switches_partitions_and_loses_the_oldest_records)
{
    /* two partitions of 32 bytes: two records of 8 + 8 bytes each */
    char memory[64];
    Trace::Partitioned_buffer buffer(memory, sizeof(memory));

    put(buffer, "record-1");
    put(buffer, "record-2");
    EXPECT_EQ(buffer.wraps(), 0u);
    put(buffer, "record-3"); /* into the second partition */
    EXPECT_EQ(records(buffer), (Lines{"record-1", "record-2", "record-3"}));

    put(buffer, "record-4");
    // Records 3 and 4 fill the second partition, so this one returns to the first and discards
    // records 1 and 2 together. That is the second switch, hence 2 wraps.
    put(buffer, "record-5"); /* back to the first, which starts afresh */
    EXPECT_EQ(buffer.wraps(), 2u);
    EXPECT_EQ(records(buffer), (Lines{"record-3", "record-4", "record-5"}));
    // Counts the lost records too: five were committed, three can still be read.
    EXPECT_EQ(buffer.committed(), 5u);

    /* larger than a partition can hold */
    EXPECT_EQ(buffer.reserve(32 - Trace::Partitioned_buffer::HEADER + 1), nullptr);
    buffer.commit(3); /* no reservation open: ignored */

    /* a commit never exceeds its reservation, and an empty one is no record */
    char *dst = buffer.reserve(2);
    ASSERT_NE(dst, nullptr);
    dst[0] = 'a', dst[1] = 'b';
    // Two bytes were reserved, so of the five claimed only "ab" is recorded.
    buffer.commit(5);
    buffer.reserve(4);
    buffer.commit(0);
    EXPECT_EQ(records(buffer).back(), "ab");
    // Five records plus "ab" make six; the empty commit adds nothing.
    EXPECT_EQ(buffer.committed(), 6u);
}
