// SPDX-License-Identifier: Apache-2.0
#include "platform/region_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using Tarnic::Dataspace_capability;
using Tarnic::Region_map;
using Error = Region_map::Attach_error;

namespace {

/* a dataspace with scripted properties, optionally backed by a memfd */
struct Test_dataspace : Tarnic::Capability_object
{
    // Negative means there is no file: the destructor then closes nothing, and without local
    // memory attaching fails.
    int fd             = -1;
    unsigned long size = 0;
    void *local        = nullptr;
    // Set by the destructor, so a test can see when the last reference is gone; the flag has to
    // outlive the object.
    bool *destroyed    = nullptr;

    /* a memfd of `bytes` that claims to be `claimed` bytes large */
    static Test_dataspace *memfd(unsigned long bytes, unsigned long claimed)
    {
        auto *ds = new Test_dataspace;
        ds->fd   = memfd_create("region-map-test", MFD_CLOEXEC);
        // Sets the real length of the file, while the size reported below may differ, so that size
        // 0 or an absurdly large size can be tested.
        EXPECT_EQ(ftruncate(ds->fd, (off_t)bytes), 0);
        ds->size = claimed;
        return ds;
    }

    static Test_dataspace *memfd(unsigned long bytes) { return memfd(bytes, bytes); }

    ~Test_dataspace() override
    {
        if (fd >= 0) ::close(fd);
        if (destroyed) *destroyed = true;
    }

    int dataspace_fd() const override { return fd; }
    unsigned long dataspace_size() const override { return size; }
    void *dataspace_local_addr() const override { return local; }
};

// Hands the raw object over to reference counting: it is destroyed with its last capability, so a
// test may use the pointer only while a capability or a mapping still holds it.
Dataspace_capability cap(Tarnic::Capability_object *obj)
{
    return Dataspace_capability(Tarnic::Native_capability(obj));
}

// The starting point for the other attributes: size 0 asks for everything from the offset to the
// end, and no fixed address is requested. Tests copy it and change one field.
Region_map::Attr const rw{0, 0, false, 0, false, true};

bool mapped(void *addr)
{
    unsigned char vec;
    long const page  = sysconf(_SC_PAGESIZE);
    // mincore demands an aligned address, so the offset within the page is masked off: with
    // 4096-byte pages, 0x5123 becomes 0x5000. The call fails for a page that is not mapped, and
    // that failure is the answer sought.
    void *page_start = (void *)((unsigned long)addr & ~(unsigned long)(page - 1));
    return mincore(page_start, 1, &vec) == 0;
}

/* a platform region map that answers from a script and records detaches */
struct Scripted_region_map : Region_map
{
    // Refuses until a test sets another answer, so a success has to be scripted explicitly.
    Attach_result answer{false, {nullptr, 0}, Error::OUT_OF_RAM};
    unsigned attaches = 0;
    std::vector<void *> detached{};

    Attach_result attach(Dataspace_capability, Attr const &) override
    {
        attaches++;
        return answer;
    }
    void detach(void *start) override { detached.push_back(start); }
};

} /* anonymous namespace */

TEST(Mmap_region_map, maps_a_memfd_shared_and_unmaps_it_on_detach)
{
    Tarnic::Mmap_region_map rm;
    Test_dataspace *ds          = Test_dataspace::memfd(3 * 4096);
    Dataspace_capability ds_cap = cap(ds);

    Region_map::Attach_result const r = rm.attach(ds_cap, rw);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.range.num_bytes, 3 * 4096u);

    /* writes through the mapping reach the file */
    char *bytes = static_cast<char *>(r.range.start);
    // Offset 5000 lies beyond the first 4096 bytes. With a private mapping the pread below would
    // not find these bytes in the file.
    std::memcpy(bytes + 5000, "pixels", 6);
    char back[6] = {};
    ASSERT_EQ(pread(ds->fd, back, 6, 5000), 6);
    EXPECT_EQ(std::string(back, 6), "pixels");

    EXPECT_TRUE(mapped(bytes));
    rm.detach(bytes);
    EXPECT_FALSE(mapped(bytes));
    rm.detach(bytes); /* unknown by now: ignored */
}

TEST(Mmap_region_map, hands_out_memory_that_is_already_local)
{
    Tarnic::Mmap_region_map rm;
    std::vector<char> memory(100);
    auto *ds  = new Test_dataspace;
    ds->local = memory.data();
    ds->size  = memory.size();

    Region_map::Attach_result const r = rm.attach(cap(ds), rw);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.range.start, memory.data());
    EXPECT_EQ(r.range.num_bytes, 100u);

    Region_map::Attr at_offset        = rw;
    // An offset of 10 is fine here although it is not page-aligned, because local memory needs no
    // mmap; 100 - 10 leaves 90 bytes.
    at_offset.offset                  = 10;
    // Wraps the same object a second time, which relies on the first attachment still holding it.
    Region_map::Attach_result const o = rm.attach(cap(ds), at_offset);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.range.start, memory.data() + 10);
    EXPECT_EQ(o.range.num_bytes, 90u);

    rm.detach(r.range.start);
    rm.detach(o.range.start);
}

TEST(Mmap_region_map, keeps_the_dataspace_alive_while_mapped)
{
    // Declared before the region map, so that it still exists if the map's destructor is what
    // releases the dataspace.
    bool destroyed = false;
    Tarnic::Mmap_region_map rm;
    void *start = nullptr;
    {
        Test_dataspace *ds = Test_dataspace::memfd(4096);
        ds->destroyed      = &destroyed;
        start              = rm.attach(cap(ds), rw).range.start;
        ASSERT_NE(start, nullptr);
    }
    // The capability passed to attach was a temporary, so by now only the mapping keeps the object
    // alive.
    EXPECT_FALSE(destroyed);
    rm.detach(start);
    EXPECT_TRUE(destroyed);
}

TEST(Mmap_region_map, destructor_removes_remaining_mappings)
{
    bool destroyed = false;
    void *start    = nullptr;
    {
        // The inner scope ends the map without a detach, so both checks after it depend on its
        // destructor alone.
        Tarnic::Mmap_region_map rm;
        Test_dataspace *ds = Test_dataspace::memfd(4096);
        ds->destroyed      = &destroyed;
        start              = rm.attach(cap(ds), rw).range.start;
        ASSERT_TRUE(mapped(start));
    }
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(mapped(start));
}

TEST(Mmap_region_map, reports_each_kind_of_failure)
{
    /* an address that is surely taken: a mapping of our own */
    void *taken = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(taken, MAP_FAILED);

    struct Row
    {
        char const *what;
        Tarnic::Capability_object *ds; /* nullptr: an invalid capability */
        Region_map::Attr attr;
        Error error;
    };

    auto sized = [](unsigned long size, int fd) {
        auto *ds = new Test_dataspace;
        ds->size = size;
        ds->fd   = fd;
        return ds;
    };
    // Opening the file again through /proc gives a separate descriptor with read access only. The
    // writable one is closed, so the object owns just the new one.
    auto read_only = [] {
        Test_dataspace *ds     = Test_dataspace::memfd(4096);
        std::string const path = "/proc/self/fd/" + std::to_string(ds->fd);
        int const ro           = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ::close(ds->fd);
        ds->fd = ro;
        return ds;
    };
    // Static, so that the lambda can name it without a capture.
    static char local_memory[64];
    auto local = [] {
        auto *ds  = new Test_dataspace;
        ds->local = local_memory;
        ds->size  = sizeof(local_memory);
        return ds;
    };

    Region_map::Attr offset_beyond = rw, size_beyond = rw, unaligned = rw, fixed = rw;
    offset_beyond.offset = 4096;
    size_beyond.size     = 8192;
    // Well inside the 8192 bytes, so it is only the alignment that makes this offset fail.
    unaligned.offset     = 100;
    fixed.use_at         = true;
    // Points at the mapping made above, so a memfd cannot be placed there, and local memory lies
    // at another address.
    fixed.at             = (unsigned long)taken;

    // The rows hold raw pointers that the loop wraps one by one. The row claiming 1UL << 52 bytes
    // (4 PiB) has a file of only 4096, so it is the mapping itself that must fail.
    Row const rows[] = {
        {"invalid capability", nullptr, rw, Error::INVALID_DATASPACE},
        {"no fd, no local memory", sized(4096, -1), rw, Error::INVALID_DATASPACE},
        {"size 0", Test_dataspace::memfd(4096, 0), rw, Error::INVALID_DATASPACE},
        {"offset beyond the end", Test_dataspace::memfd(4096), offset_beyond,
         Error::INVALID_DATASPACE},
        {"size beyond the end", Test_dataspace::memfd(4096), size_beyond, Error::INVALID_DATASPACE},
        {"offset not page-aligned", Test_dataspace::memfd(8192), unaligned,
         Error::INVALID_DATASPACE},
        {"writeable mapping of a read-only fd", read_only(), rw, Error::INVALID_DATASPACE},
        {"more than the address space", Test_dataspace::memfd(4096, 1UL << 52), rw,
         Error::OUT_OF_RAM},
        {"fixed address taken", Test_dataspace::memfd(4096), fixed, Error::REGION_CONFLICT},
        {"local memory elsewhere than asked", local(), fixed, Error::REGION_CONFLICT},
    };

    Tarnic::Mmap_region_map rm;
    for (Row const &row : rows) {
        // Each object is wrapped exactly once; after a refused attach it is destroyed at the end
        // of its round, so no row can be used twice.
        Dataspace_capability const ds_cap = row.ds ? cap(row.ds) : Dataspace_capability();
        Region_map::Attach_result const r = rm.attach(ds_cap, row.attr);
        EXPECT_FALSE(r.ok) << row.what;
        if (r.ok) {
            // An unexpected success is undone, so that it does not disturb the rows that follow.
            rm.detach(r.range.start);
        } else {
            EXPECT_EQ(int(r.error), int(row.error)) << row.what;
        }
    }
    // Only after the loop, since the rows with a fixed address need this range to stay occupied.
    munmap(taken, 4096);
}

TEST(Pd_local_rm, refuses_an_invalid_capability_without_asking_the_region_map)
{
    Scripted_region_map platform_rm;
    // The platform map would report success, so the error seen below can only come from
    // Pd_local_rm itself.
    platform_rm.answer = {true, {(void *)0x1000, 10}, {}};
    Tarnic::Pd_local_rm rm(platform_rm);

    auto const r = rm.attach(Dataspace_capability(), rw);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, Error::INVALID_DATASPACE);
    EXPECT_EQ(platform_rm.attaches, 0u);
}

TEST(Pd_local_rm, hands_on_error_codes_unchanged)
{
    for (Error error : {Error::OUT_OF_RAM, Error::OUT_OF_CAPS, Error::REGION_CONFLICT,
                        Error::INVALID_DATASPACE}) {
        // A fresh map for each code, so the attach count of 1 holds for every round.
        Scripted_region_map platform_rm;
        platform_rm.answer = {false, {nullptr, 0}, error};
        Tarnic::Pd_local_rm rm(platform_rm);

        auto const r = rm.attach(cap(new Test_dataspace), rw);
        EXPECT_FALSE(r.ok) << int(error);
        EXPECT_EQ(r.error, error) << int(error);
        EXPECT_EQ(platform_rm.attaches, 1u);
    }
}

TEST(Pd_local_rm, turns_a_range_into_an_allocation_it_releases)
{
    Scripted_region_map platform_rm;
    // The address is made up and only passed along; nothing may read or write through it.
    platform_rm.answer = {true, {(void *)0x5000, 1228800}, {}};
    Tarnic::Pd_local_rm rm(platform_rm);

    auto const r = rm.attach(cap(new Test_dataspace), rw);
    ASSERT_TRUE(r.ok);
    Tarnic::Allocation<Tarnic::Local::Constrained_region_map> allocation = r.allocation();
    EXPECT_EQ(allocation.ptr, (void *)0x5000);
    EXPECT_EQ(allocation.num_bytes, 1228800u);
    // The allocation refers to the wrapper, not to the platform map, so releasing it goes through
    // Pd_local_rm, which then detaches the same start address.
    EXPECT_EQ(&allocation.obj, &rm);
    EXPECT_TRUE(allocation.deallocate);

    allocation.obj._free(allocation);
    EXPECT_EQ(platform_rm.detached, std::vector<void *>{(void *)0x5000});
}

TEST(Pd_local_rm, over_the_mmap_region_map_gives_readable_memory)
{
    Tarnic::Mmap_region_map platform_rm;
    Tarnic::Pd_local_rm rm(platform_rm);
    Test_dataspace *ds = Test_dataspace::memfd(4096);
    // Written through the descriptor before attaching, so reading "abc" shows that the mapping has
    // the file's contents.
    ASSERT_EQ(pwrite(ds->fd, "abc", 3, 0), 3);

    auto const r = rm.attach(cap(ds), rw);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(std::string(static_cast<char *>(r.start), 3), "abc");

    auto allocation = r.allocation();
    rm._free(allocation);
    // The start address is still known after the release but must not be read through; mapped()
    // only asks about its page.
    EXPECT_FALSE(mapped(r.start));
}
