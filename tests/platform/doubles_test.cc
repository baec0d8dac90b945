// SPDX-License-Identifier: Apache-2.0
/* The platform's remote-call and mapping paths driven through the shared test doubles. */
#include "support/failing_allocator.h"
#include "support/log_recorder.h"
#include "support/recording_env.h"

#include <gtest/gtest.h>

using namespace Test;
using Tarnic::Msgbuf;
using Tarnic::Native_capability;

// Drives the test doubles along the paths that production code would take and then reads back what
// they recorded. Scripted capabilities answer ipc_call from a queue of replies and keep a record
// of the calls they receive, and memory dataspaces are attached and released through the recording
// environment's region map. The failing allocator and the log recorder are used directly, the one
// by arming failures between allocations, the other by logging while it exists. Scripting or
// arming has to come before the call it is meant to affect.
TEST(Ipc_call, fails_for_an_invalid_capability_and_delivers_scripted_replies)
{
    Msgbuf<16> call;
    Msgbuf<8> reply;
    call.insert(0x1122334455667788ULL);
    EXPECT_EQ(Tarnic::ipc_call(Native_capability(), call, reply, 0), -1);

    Native_capability cap    = Scripted_capability::create();
    Scripted_capability &far = Scripted_capability::of(cap);
    far.script(Reply::value(7u, 42));
    far.script(Reply::bytes(std::vector<char>(9, 'x'))); /* larger than the reply */
    far.script(Reply::failure());

    EXPECT_EQ(Tarnic::ipc_call(cap, call, reply, 0), 42);
    unsigned value = 0;
    EXPECT_TRUE(reply.get(0, value));
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(reply.data_size(), 4u);

    // The first -1 comes from the nine bytes that do not fit the 8-byte reply, the second from the
    // scripted failure.
    EXPECT_EQ(Tarnic::ipc_call(cap, call, reply, 0), -1);
    EXPECT_EQ(Tarnic::ipc_call(cap, call, reply, 0), -1);

    /* unscripted: success with a zeroed reply of the whole capacity */
    EXPECT_EQ(Tarnic::ipc_call(cap, call, reply, 1), 0);
    EXPECT_EQ(reply.data_size(), 8u);

    // Five calls were made but four are counted, since the one on the invalid capability never
    // reached this object.
    ASSERT_EQ(far.call_count(), 4u);
    Call const first = far.calls()[0];
    EXPECT_EQ(first.function(), 0x1122334455667788ULL);
    EXPECT_EQ(first.capacity, 16u);
    EXPECT_EQ(first.reply_capacity, 8u);
    EXPECT_EQ(far.calls()[3].reply_caps, 1u);
}

TEST(Ipc_call, reply_capabilities_are_limited_to_what_the_caller_accepts)
{
    Native_capability cap = Scripted_capability::create();
    Native_capability ds  = Memory_dataspace::create(64);
    // With 0 accepted the call still succeeds and the capability is left out of the reply; with 1
    // it arrives in slot 0.
    for (unsigned long accepted : {0UL, 1UL}) {
        Scripted_capability::of(cap).script(Reply::capability(ds));
        Msgbuf<8> call, reply;
        EXPECT_EQ(Tarnic::ipc_call(cap, call, reply, accepted), 0);
        EXPECT_EQ(reply.used_caps(), accepted);
        if (accepted) {
            EXPECT_TRUE(reply.cap(0) == ds);
        }
    }
}

TEST(Recording_env, maps_memory_dataspaces_of_both_backings_through_its_region_map)
{
    Recording_env env;
    Tarnic::Region_map::Attr const attr{0, 0, false, 0, false, true};

    for (auto backing : {Memory_dataspace::Backing::LOCAL, Memory_dataspace::Backing::MEMFD}) {
        Native_capability ds = Memory_dataspace::create(8192, backing);
        // Offset 4096 lies past the first 4096 bytes, so the later comparison also shows that the
        // mapping reaches beyond them.
        Memory_dataspace::of(ds).write(4096, "frame");

        auto result = env.rm().attach(Tarnic::Dataspace_capability(ds), attr);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.size, 8192u);
        EXPECT_EQ(std::string(static_cast<char *>(result.start) + 4096, 5), "frame");

        auto allocation = result.allocation();
        allocation.obj._free(allocation);
        EXPECT_EQ(env.platform_rm().detaches().back(), result.start);
    }
    EXPECT_EQ(env.platform_rm().attaches().size(), 2u);
}

TEST(Failing_allocator, fails_on_the_nth_call_once_or_from_then_on)
{
    Failing_allocator alloc;
    // Call 1 succeeds, call 2 throws and call 3 succeeds again, which leaves two blocks of 10
    // bytes outstanding.
    alloc.fail_at(2, Failing_allocator::Failure::OUT_OF_CAPS);
    void *a = alloc.alloc(10);
    EXPECT_THROW(alloc.alloc(10), Tarnic::Out_of_caps);
    void *b = alloc.alloc(10);
    EXPECT_EQ(alloc.outstanding(), 2u);
    EXPECT_EQ(alloc.bytes_outstanding(), 20u);

    alloc.fail_always();
    EXPECT_THROW(alloc.alloc(1), Tarnic::Out_of_ram);
    EXPECT_THROW(alloc.alloc(1), Tarnic::Out_of_ram);
    alloc.heal();
    alloc.free(alloc.alloc(1));

    alloc.free(a);
    alloc.free(b);
    EXPECT_EQ(alloc.outstanding(), 0u);
    // Six calls are 3 + 2 + 1 and three failures are 1 + 2; failed calls count as calls, frees do
    // not.
    EXPECT_EQ(alloc.calls(), 6u);
    EXPECT_EQ(alloc.failures(), 3u);
}

TEST(Log_recorder, keeps_lines_with_their_type_while_it_lives)
{
    {
        Log_recorder log;
        Tarnic::log("one ", 1);
        Tarnic::warning("two");
        Tarnic::error("three");
        EXPECT_EQ(log.text(), "L one 1\nW two\nE three\n");
        EXPECT_EQ(log.texts(Tarnic::Log::WARNING), std::vector<std::string>{"two"});
    }
    // Recorders nest: the inner one takes the lines while it lives, and its end hands the log back
    // to the outer one.
    Log_recorder outer;
    {
        Log_recorder inner;
        Tarnic::log("inner");
    }
    Tarnic::log("outer");
    EXPECT_EQ(outer.text(), "L outer\n");
}
