// SPDX-License-Identifier: Apache-2.0
/*
 * The remote calls of the capture connection against a scripted session
 * capability: message layout and capacities, results, trace events and the
 * failures that become Ipc_error.
 */
#include "plugin/capture_connection.h"

#include "support/recording_env.h"
#include "support/scripted_capability.h"
#include "support/trace_recorder.h"
#include "util/reconstructible.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Test;
using Capture::Buffer_result;
using Tarnic::Native_capability;
using Lines = std::vector<std::string>;

namespace {

/* a connection whose session is a scripted capability of the test's */
struct Session_fixture
{
    // The order of the members matters: `session` refers into the object held by `session_cap`,
    // and `connection` comes last so that it is destroyed first, while the environment that
    // handles its close still exists.
    Recording_env env{};
    Native_capability session_cap = Scripted_capability::create();
    Scripted_capability &session  = Scripted_capability::of(session_cap);
    Tarnic::Reconstructible<Capture::Connection> connection{};

    Session_fixture()
    {
        // Must precede the construction, which requests the session at once.
        env.script_session(session_cap);
        connection.construct(env, "screen");
    }
};

// Yields the bytes as they lie in memory, padding and byte order included, so T has to be
// trivially copyable.
template <typename T>
std::vector<char> bytes_of(T const &value)
{
    std::vector<char> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
}

// `a` is taken by value and extended, which leaves the caller's vector as it was.
std::vector<char> concat(std::vector<char> a, std::vector<char> const &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/* a policy that keeps what each event refers to */
struct Event
{
    std::string kind, name;
    unsigned long capacity, data_size, caps;
    // A copy of the message's bytes, since the messages do not outlive the call they belong to.
    std::vector<char> data;
};

struct Recording_policy : Tarnic::Trace::Policy_module
{
    std::vector<Event> events{};

    // _record writes one byte and returns 1, so this limit must not be smaller than that.
    unsigned long max_event_size() const override { return 1; }

    unsigned long _record(char *dst, char const *kind, char const *name,
                          Tarnic::Msgbuf_base const &msg)
    {
        // Everything is copied out of the message at once; the byte put into `dst` only gives the
        // logger an event of non-zero size.
        events.push_back({kind, name, msg.capacity(), msg.data_size(), msg.used_caps(),
                          std::vector<char>(msg.data(), msg.data() + msg.data_size())});
        dst[0] = 'e';
        return 1;
    }
    unsigned long rpc_call(char *dst, char const *name, Tarnic::Msgbuf_base const &msg) override
    {
        return _record(dst, "call", name, msg);
    }
    unsigned long rpc_returned(char *dst, char const *name, Tarnic::Msgbuf_base const &msg) override
    {
        return _record(dst, "returned", name, msg);
    }
};

// Makes the calling thread log through this policy for as long as the object lives. Each member is
// built on those above it: the buffer on `memory`, the logger on the policy and the buffer.
struct Policy_tracing
{
    Recording_policy policy{};
    char memory[256]{};
    Tarnic::Trace::Partitioned_buffer buffer{memory, sizeof(memory)};
    Tarnic::Trace::Logger logger{policy, buffer};
    // Initialised last, so the logger is complete when the thread gets it. The call returns the
    // logger it replaces, which is kept for the destructor.
    Tarnic::Trace::Logger *const previous = Tarnic::Thread::_logger(&logger);

    // Runs before the members are destroyed, so the thread never refers to a dead logger.
    ~Policy_tracing() { Tarnic::Thread::_logger(previous); }
};

Capture::Buffer_attr const attr{{640, 480}, 0, 0, {640, 480}};

} /* anonymous namespace */

TEST(Capture_rpc, buffer_sends_number_and_attributes_and_returns_the_result)
{
    Session_fixture f;
    for (unsigned result : {0u, 1u, 2u}) {
        // The reply has to be queued before the call that consumes it.
        f.session.script(Reply::value(result));
        EXPECT_EQ(unsigned(f.connection->buffer(attr)), result);
    }

    // An 8-byte function number followed by the 32 bytes of attributes, 40 in all.
    std::vector<char> const expected = concat(bytes_of(3ULL), bytes_of(attr));
    // Written out by hand to pin the layout itself in little-endian order: 640 is 0x280 and
    // becomes 80 02, 480 is 0x1e0 and becomes e0 01. Comparing with `expected` also vouches for
    // bytes_of, which the other tests rely on.
    std::vector<char> const wire = {3,          0, 0, 0, 0,          0, 0, 0, /* function number */
                                    (char)0x80, 2, 0, 0, (char)0xe0, 1, 0, 0, /* 640 x 480 */
                                    0,          0, 0, 0, 0,          0, 0, 0, 0,          0, 0, 0,
                                    0,          0, 0, 0, (char)0x80, 2, 0, 0, (char)0xe0, 1, 0, 0};
    EXPECT_EQ(expected, wire);
    for (Call const &call : f.session.calls()) {
        EXPECT_EQ(call.data, wire);
        // The call has room for 32 bytes more than the 40 it sends, and the reply for 40 more than
        // its 4-byte result. capture_at shows the same surplus: 16 + 32 = 48 and 48 + 40 = 88.
        EXPECT_EQ(call.capacity, 72u);
        EXPECT_EQ(call.reply_capacity, 44u);
        EXPECT_EQ(call.reply_caps, 0u);
    }
}

TEST(Capture_rpc, capture_at_sends_the_position_and_hands_back_the_48_bytes)
{
    Session_fixture f;
    Capture::Affected_rects rects{};
    // Different numbers in each rectangle reveal swapped fields or entries; for i = 2 it is {2,
    // -2, 102, 202}. Three rectangles of 16 bytes make up the 48.
    for (int i = 0; i < 3; i++) rects.rects[i] = {i, -i, 100 + i, 200 + i};
    f.session.script(Reply::value(rects));

    Capture::Affected_rects const got = f.connection->capture_at({7, -9});
    EXPECT_EQ(std::memcmp(&got, &rects, sizeof(rects)), 0);

    Call const call = f.session.calls().at(0);
    // The number takes 8 bytes and each coordinate 4; -9 checks that the sign survives.
    EXPECT_EQ(call.data, concat(bytes_of(5ULL), concat(bytes_of(7), bytes_of(-9))));
    EXPECT_EQ(call.capacity, 48u);
    EXPECT_EQ(call.reply_capacity, 88u);
    EXPECT_EQ(call.reply_caps, 0u);
}

TEST(Capture_rpc, dataspace_returns_a_counted_copy_of_the_reply_capability_or_an_invalid_one)
{
    Session_fixture f;
    Native_capability const ds = Memory_dataspace::create(4096);
    f.session.script(Reply::capability(ds));
    // The second reply is a success that carries no capability.
    f.session.script(Reply::empty());

    {
        // The block ends the life of the result, after which the count must fall back to the
        // test's own reference.
        Tarnic::Dataspace_capability const got = f.connection->dataspace();
        EXPECT_TRUE(got == ds);
        EXPECT_EQ(Memory_dataspace::of(ds).refs(),
                  2); /* ours and the result; the messages let go */
    }
    EXPECT_EQ(Memory_dataspace::of(ds).refs(), 1);

    // A missing capability is reported as an invalid one without an exception, unlike a missing
    // value, which is an Ipc_error.
    EXPECT_FALSE(f.connection->dataspace().valid());

    Call const call = f.session.calls().at(0);
    EXPECT_EQ(call.data, bytes_of(4ULL));
    EXPECT_EQ(call.capacity, 40u);
    EXPECT_EQ(call.reply_capacity, 48u);
    // This is the one call of the three whose reply has room for a capability.
    EXPECT_EQ(call.reply_caps, 1u);
}

TEST(Capture_rpc, calls_go_through_a_counted_copy_that_is_released_afterwards)
{
    Session_fixture f;
    long const refs_before = f.session.refs();
    long refs_during       = 0;
    // The handler runs in the middle of the call, the only moment at which the additional
    // reference can be seen.
    f.session.handler([&](Call const &, Tarnic::Msgbuf_base &reply, unsigned long) {
        refs_during = f.session.refs();
        // Fills the reply as a queued script entry would and passes its result code on.
        return Scripted_capability::deliver(Reply::value(0u), reply, 0);
    });
    f.connection->buffer(attr);
    // Only an increase is required, so the number of copies made during a call stays open.
    EXPECT_GT(refs_during, refs_before);
    EXPECT_EQ(f.session.refs(), refs_before);
}

TEST(Capture_rpc, each_call_is_traced_before_and_after)
{
    Session_fixture f;
    Trace_recorder trace;
    f.session.script(Reply::value(1u));
    f.session.script(Reply::capability(Memory_dataspace::create(64)));
    f.session.script(Reply::value(Capture::Affected_rects{}));

    f.connection->buffer(attr);
    f.connection->dataspace();
    f.connection->capture_at({0, 0});

    // The sizes are those of the data, not of the capacity: 8 + 32 for buffer, the bare number for
    // dataspace and 8 + 8 for capture_at. The capability of the dataspace reply is counted apart
    // from its 0 bytes.
    EXPECT_EQ(trace.lines(), (Lines{
                                 "rpc-call buffer: 40 bytes, 0 caps",
                                 "rpc-returned buffer: 4 bytes, 0 caps",
                                 "rpc-call dataspace: 8 bytes, 0 caps",
                                 "rpc-returned dataspace: 0 bytes, 1 cap",
                                 "rpc-call capture_at: 16 bytes, 0 caps",
                                 "rpc-returned capture_at: 48 bytes, 0 caps",
                             }));
}

TEST(Capture_rpc, events_refer_to_the_call_and_the_reply_message)
{
    Session_fixture f;
    Policy_tracing tracing;
    f.session.script(Reply::value(2u));
    f.connection->buffer(attr);

    ASSERT_EQ(tracing.policy.events.size(), 2u);
    Event const &call = tracing.policy.events[0], &returned = tracing.policy.events[1];
    EXPECT_EQ(call.kind + " " + call.name, "call buffer");
    // The capacities 72 and 44 are those the session saw as well, so the policy is given the
    // messages of the call itself.
    EXPECT_EQ(call.capacity, 72u);
    EXPECT_EQ(call.data, concat(bytes_of(3ULL), bytes_of(attr)));
    EXPECT_EQ(returned.kind + " " + returned.name, "returned buffer");
    EXPECT_EQ(returned.capacity, 44u);
    EXPECT_EQ(returned.data, bytes_of(2u));
}

TEST(Capture_rpc, a_failed_call_throws_ipc_error_after_only_the_call_event)
{
    struct Row
    {
        char const *name;
        // Returning void lets one signature cover three functions with different results.
        std::function<void(Capture::Connection &)> call;
    };
    Row const rows[] = {
        {"buffer", [](Capture::Connection &c) { c.buffer(attr); }},
        {"dataspace", [](Capture::Connection &c) { c.dataspace(); }},
        {"capture_at",
         [](Capture::Connection &c) {
             c.capture_at({0, 0});
         }},
    };
    for (Row const &row : rows) {
        Session_fixture f;
        Trace_recorder trace;
        f.session.script(Reply::failure());
        EXPECT_THROW(row.call(*f.connection), Tarnic::Ipc_error) << row.name;
        // The trace must stop at the call event, because a failed call has no reply to report.
        ASSERT_EQ(trace.lines().size(), 1u) << row.name;
        // rfind with position 0 can match only at the start, so this tests for a prefix. The colon
        // ends the name, and the byte count after it is left open.
        EXPECT_EQ(trace.lines()[0].rfind(std::string("rpc-call ") + row.name + ":", 0), 0u)
            << trace.lines()[0];
    }
}

TEST(Capture_rpc, other_result_codes_are_not_examined)
{
    Session_fixture f;
    // The second argument is the result code. Neither 17 nor -2 may change the outcome; the value
    // in the message alone decides.
    f.session.script(Reply::value(1u, 17));
    f.session.script(Reply::value(0u, -2));
    EXPECT_EQ(f.connection->buffer(attr), Buffer_result::OUT_OF_RAM);
    EXPECT_EQ(f.connection->buffer(attr), Buffer_result::OK);
}

TEST(Capture_rpc, a_reply_without_its_result_is_an_ipc_error)
{
    Session_fixture f;
    Trace_recorder trace;
    // Three replies that fall short: nothing and 3 bytes where 4 are needed, then 47 where 48 are
    // needed. A partial result must not be used.
    f.session.script(Reply::empty());
    f.session.script(Reply::bytes({1, 0, 0}));
    f.session.script(Reply::bytes(std::vector<char>(47, 1)));

    EXPECT_THROW(f.connection->buffer(attr), Tarnic::Ipc_error);
    EXPECT_THROW(f.connection->buffer(attr), Tarnic::Ipc_error);
    EXPECT_THROW(f.connection->capture_at({0, 0}), Tarnic::Ipc_error);

    /* the call did return: both events are there */
    EXPECT_EQ(trace.lines().size(), 6u);
}

namespace {

/* functions whose messages are too small for their values */
struct Rpc_small_reply : Capture::Session::Rpc_capture_at
{
    // Hides the inherited constant. 40 bytes cannot hold the 48-byte result, while the rest of the
    // function stays as it is.
    static constexpr unsigned long REPLY_CAPACITY = 40;
};

struct Rpc_small_call : Capture::Session::Rpc_capture_at
{
    // After the 8-byte function number only 4 bytes are left, too few for the 8-byte point.
    static constexpr unsigned long CALL_CAPACITY = 12;
};

} /* anonymous namespace */

TEST(Capture_rpc, a_reply_capacity_smaller_than_the_result_is_an_ipc_error)
{
    Session_fixture f;
    // Fills the reply to its last byte and reports success, so the error can only come from the 40
    // bytes being fewer than the result needs.
    f.session.handler([](Call const &, Tarnic::Msgbuf_base &reply, unsigned long) {
        std::memset(reply.data(), 1, reply.capacity());
        reply.data_size(reply.capacity());
        return 0L;
    });
    Tarnic::Capability<Capture::Session> const cap = f.connection->cap();
    // _call takes the function type as a template argument, which is how the smaller constants
    // come into effect without a changed session.
    EXPECT_THROW(cap._call<Rpc_small_reply>(Capture::Point{0, 0}), Tarnic::Ipc_error);
    EXPECT_EQ(f.session.calls().at(0).reply_capacity, 40u);
}

TEST(Capture_rpc, an_argument_that_does_not_fit_is_left_out_and_the_call_is_made)
{
    Session_fixture f;
    f.session.script(Reply::value(Capture::Affected_rects{}));
    Tarnic::Capability<Capture::Session> const cap = f.connection->cap();
    // No exception is expected here: the call is made and its scripted reply is accepted.
    cap._call<Rpc_small_call>(Capture::Point{1, 2});

    Call const call = f.session.calls().at(0);
    EXPECT_EQ(call.capacity, 12u);
    // Just the function number is sent. The point is dropped as a whole, and its first coordinate
    // is not squeezed into the 4 free bytes.
    EXPECT_EQ(call.data, bytes_of(5ULL));
}
