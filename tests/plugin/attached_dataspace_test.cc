// SPDX-License-Identifier: Apache-2.0
/*
 * Attaching a dataspace through the environment's region map (a real
 * Pd_local_rm over a recording platform region map).
 */
#include "plugin/attached_dataspace.h"

#include "support/recording_env.h"
#include "support/scripted_capability.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace Test;
using Tarnic::Attached_dataspace;
using Tarnic::Dataspace_capability;
using Error = Tarnic::Region_map::Attach_error;

namespace {

// The returned capability is the reference the tests count as their own, so refs() reads 1
// whenever nothing else holds the dataspace.
Dataspace_capability dataspace(unsigned long size,
                               Memory_dataspace::Backing backing = Memory_dataspace::Backing::LOCAL)
{
    return Dataspace_capability(Memory_dataspace::create(size, backing));
}

} /* anonymous namespace */

TEST(Attached_dataspace, attaches_the_whole_dataspace_writeable_and_detaches_on_destruction)
{
    for (auto backing : {Memory_dataspace::Backing::LOCAL, Memory_dataspace::Backing::MEMFD}) {
        Recording_env env;
        Dataspace_capability const ds = dataspace(640 * 480 * 4, backing);
        // The size is 640 * 480 * 4 = 1228800, so this marks the last byte. Reading it back
        // through the mapping shows that the range reaches the very end.
        Memory_dataspace::of(ds).write(1228799, "p");
        // Kept outside the block because the address is compared after the attachment is gone.
        void *start = nullptr;
        {
            Attached_dataspace attached(env.rm(), ds);
            Tarnic::Byte_range_ptr const bytes = attached.bytes();
            ASSERT_NE(bytes.start, nullptr);
            EXPECT_EQ(bytes.num_bytes, 1228800u);
            EXPECT_EQ(bytes.start[1228799], 'p');
            // A write through the mapping must show up in the dataspace itself, which proves that
            // the memory is shared and not a copy.
            bytes.start[0] = 'w';
            EXPECT_EQ(Memory_dataspace::of(ds).read(0, 1), "w");
            EXPECT_EQ(Memory_dataspace::of(ds).refs(), 3); /* ours, _ds, the mapping's */
            start = bytes.start;

            auto const attaches = env.platform_rm().attaches();
            ASSERT_EQ(attaches.size(), 1u);
            Tarnic::Region_map::Attr const &a = attaches[0].attr;
            // The request carries size 0 although the range handed back has 1228800 bytes: zero
            // asks for the whole dataspace.
            EXPECT_EQ(a.size, 0u);
            EXPECT_EQ(a.offset, 0u);
            EXPECT_FALSE(a.use_at);
            EXPECT_EQ(a.at, 0u);
            EXPECT_FALSE(a.executable);
            EXPECT_TRUE(a.writeable);
            EXPECT_TRUE(env.platform_rm().detaches().empty());
        }
        // Exactly one detach, with the address that was attached; this also rules out a second
        // one.
        EXPECT_EQ(env.platform_rm().detaches(), std::vector<void *>{start});
        EXPECT_EQ(Memory_dataspace::of(ds).refs(), 1);
    }
}

TEST(Attached_dataspace, region_map_errors_become_the_four_exceptions)
{
    struct Row
    {
        Error error;
        // EXPECT_THROW needs its exception type at compile time, so each row wraps the macro with
        // its own type and receives the code to run as an argument.
        std::function<void(std::function<void()> const &)> expect_throw;
    };
    Row const rows[] = {
        {Error::OUT_OF_RAM, [](auto const &fn) { EXPECT_THROW(fn(), Tarnic::Out_of_ram); }},
        {Error::OUT_OF_CAPS, [](auto const &fn) { EXPECT_THROW(fn(), Tarnic::Out_of_caps); }},
        {Error::REGION_CONFLICT,
         [](auto const &fn) { EXPECT_THROW(fn(), Attached_dataspace::Region_conflict); }},
        {Error::INVALID_DATASPACE,
         [](auto const &fn) { EXPECT_THROW(fn(), Attached_dataspace::Invalid_dataspace); }},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE("error " + std::to_string(int(row.error)));
        // A fresh environment for each row keeps the attach and detach counts below from adding
        // up.
        Recording_env env;
        Dataspace_capability const ds = dataspace(4096);
        // The error must be set before the constructor runs, since the constructor makes the
        // attach request.
        env.platform_rm().script_error(row.error);

        row.expect_throw([&] { Attached_dataspace attached(env.rm(), ds); });

        // One attempt only: even the two out-of-resource errors are passed on without a retry, and
        // a failed attach leaves nothing to detach.
        EXPECT_EQ(env.platform_rm().attaches().size(), 1u);
        EXPECT_TRUE(env.platform_rm().detaches().empty());
        EXPECT_EQ(Memory_dataspace::of(ds).refs(), 1); /* the reference taken is released */
    }
}

TEST(Attached_dataspace,
     an_invalid_capability_is_an_invalid_dataspace_without_asking_the_region_map)
{
    Recording_env env;
    // A default-constructed capability refers to nothing, and the constructor has to notice that
    // before it calls attach.
    EXPECT_THROW(Attached_dataspace(env.rm(), Dataspace_capability()),
                 Attached_dataspace::Invalid_dataspace);
    EXPECT_TRUE(env.platform_rm().attaches().empty());
}

TEST(Attached_dataspace, a_dataspace_without_memory_is_refused_by_the_platform_region_map)
{
    Recording_env env;
    Dataspace_capability const ds = dataspace(4096);
    // The capability itself stays valid, so unlike in the test before, the request does reach the
    // region map and is refused there. The attach count of 1 tells the two paths apart.
    Memory_dataspace::of(ds).forget_memory();
    EXPECT_THROW(Attached_dataspace(env.rm(), ds), Attached_dataspace::Invalid_dataspace);
    EXPECT_EQ(env.platform_rm().attaches().size(), 1u);
}

TEST(Attached_dataspace, is_released_through_the_region_map_that_made_the_allocation)
{
    /* a region map that answers a range but names no owner */
    struct Bare_rm : Tarnic::Local::Constrained_region_map
    {
        char memory[16]{};
        std::vector<void *> freed{};

        // Both arguments are ignored, and the answer is the fixed 16 bytes of this object.
        Attach_result attach(Dataspace_capability, Tarnic::Region_map::Attr const &) override
        {
            return {true, memory, sizeof(memory), {}};
        }
        void _free(Tarnic::Allocation<Constrained_region_map> &allocation) override
        {
            // The allocation must name this map as its maker, because that is how the release
            // finds its way back here.
            EXPECT_EQ(&allocation.obj, this);
            EXPECT_EQ(allocation.num_bytes, 16u);
            freed.push_back(allocation.ptr);
        }
    } rm;

    {
        // `rm` has to outlive `attached`, whose destruction calls _free on it; the inner block
        // forces that call before the check below.
        Attached_dataspace attached(rm, dataspace(16));
        EXPECT_EQ(attached.bytes().start, rm.memory);
    }
    EXPECT_EQ(rm.freed, std::vector<void *>{rm.memory});
}
