// SPDX-License-Identifier: Apache-2.0
/*
 * The capture data file against the real capture service: embedded on a
 * thread of this process, and as a tarnic-capture process, reached through
 * Host_env as the plug-in is in the host.
 */
#include "plugin/data_file_system.h"

#include "capture/embedded.h"
#include "capture/fixture.h"
#include "host/host_env.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Lumetra::Data_file_system;
using Vfs::Open_result;
using Vfs::Read_result;
using Vfs::Vfs_handle;

namespace {

unsigned long const BUFFER_SIZE = 640 * 480 * 4;

/* what the session costs the component: its request and the donation */
unsigned long long const SESSION_RAM  = 36864 + BUFFER_SIZE;
unsigned long long const SESSION_CAPS = 3;

// Ample for one session: 16 MiB against the 36,864 + 1,228,800 = 1,265,664 bytes it costs.
Host::Host_env::Budget const BUDGET{16 << 20, 64};

struct Frame_reader
{
    Data_file_system &fs;
    Vfs_handle *handle;

    // Asks by default for 4096 bytes more than a frame, so a result of exactly BUFFER_SIZE shows
    // that the read ended with the frame and not with the destination.
    std::vector<char> read(unsigned long size = BUFFER_SIZE + 4096)
    {
        std::vector<char> dst(size);
        unsigned long count = 0;
        EXPECT_EQ(fs.complete_read(handle, Tarnic::Byte_range_ptr(dst.data(), dst.size()), count),
                  Read_result::READ_OK);
        dst.resize(count);
        return dst;
    }
};

bool any_pixel_set(std::vector<char> const &frame)
{
    for (char c : frame)
        if (c) return true;
    return false;
}

/* open, read two frames, close: the session lives exactly as long as the handles */
void read_frames(Host::Host_env &env)
{
    // The handles are allocated here; declared before fs, the heap outlives the file system.
    Tarnic::Heap heap;
    Tarnic::String<64> const label{"vfs-test"};
    Tarnic::String<64> const name{"capture"};
    Data_file_system fs(env, label, name);

    Vfs_handle *first = nullptr, *second = nullptr;
    ASSERT_EQ(fs.open("/capture", 0, &first, heap), Open_result::OK);
    ASSERT_EQ(fs.open("/capture", 0, &second, heap), Open_result::OK);

    /* one session for both handles, paid with the donation and the upgrades of the loop */
    EXPECT_EQ(env.sessions(), 1u);
    EXPECT_EQ(env.ram_used(), SESSION_RAM);
    EXPECT_EQ(env.caps_used(), SESSION_CAPS);

    // Each of the two reads makes a capture of its own, although both handles share one session;
    // the comparison below relies on that.
    std::vector<char> const a = Frame_reader{fs, first}.read();
    std::vector<char> const b = Frame_reader{fs, second}.read();
    ASSERT_EQ(a.size(), BUFFER_SIZE);
    ASSERT_EQ(b.size(), BUFFER_SIZE);
    // A zeroed frame would have the right size too, so the content is checked as well.
    EXPECT_TRUE(any_pixel_set(a));
    EXPECT_TRUE(a != b) << "every capture of the test card differs";

    // A destination smaller than the frame is filled, and the read still succeeds with 100 bytes.
    std::vector<char> const head = Frame_reader{fs, first}.read(100);
    EXPECT_EQ(head.size(), 100u);

    // The second handle is still open, so the shared session must survive this close.
    fs.close(first);
    EXPECT_EQ(env.sessions(), 1u);
    fs.close(second);
    EXPECT_EQ(env.sessions(), 0u);
    EXPECT_EQ(env.ram_used(), 0u);
    EXPECT_EQ(env.caps_used(), 0u);
    EXPECT_EQ(heap.ram_used(), 0u);
}

} /* namespace */

TEST(Data_file_service, reads_frames_of_the_embedded_service)
{
    // Locals are destroyed in reverse order, so env is gone before the service it was given.
    Capture::Service::Embedded_service service;
    Host::Host_env env(service, BUDGET);
    read_frames(env);
}

TEST(Data_file_service, reads_frames_of_the_service_process)
{
    ::Test::Service_process process;
    Capture::Service::Socket_connector connector(process.socket_path());
    Host::Host_env env(connector, BUDGET);
    read_frames(env);
}

TEST(Data_file_service, refused_label_gives_no_entry_and_an_allowed_one_opens)
{
    ::Test::Log_recorder log;
    Capture::Service::Service_config config;
    // A label is accepted when it starts with a listed prefix: "allowed-1" does, "other" does not.
    config.limits.allow_label_prefixes = {"allowed"};
    Capture::Service::Embedded_service service(config);
    Host::Host_env env(service, BUDGET);
    Tarnic::Heap heap;

    Tarnic::String<64> const refused{"other"};
    Tarnic::String<64> const allowed{"allowed-1"};
    Tarnic::String<64> const name{"capture"};
    Data_file_system refused_fs(env, refused, name);
    Data_file_system allowed_fs(env, allowed, name);

    Vfs_handle *handle = nullptr;
    // The service's refusal comes out as a missing entry rather than an exception, and nothing
    // stays charged to env.
    EXPECT_EQ(refused_fs.open("/capture", 0, &handle, heap), Open_result::ERR_NO_ENTRY);
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(refused_fs.holds_session());
    EXPECT_EQ(env.sessions(), 0u);
    EXPECT_EQ(env.ram_used(), 0u);

    ASSERT_EQ(allowed_fs.open("/capture", 0, &handle, heap), Open_result::OK);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((Frame_reader{allowed_fs, handle}.read().size()), BUFFER_SIZE);
    allowed_fs.close(handle);
    EXPECT_EQ(env.sessions(), 0u);
}

TEST(Data_file_service, budget_short_of_the_buffer_fails_the_open_and_keeps_the_session)
{
    ::Test::Log_recorder log;
    Capture::Service::Embedded_service service;
    // Half the buffer is 614,400 bytes: enough for the 36,864 of the session request, too little
    // for the 1,228,800 the buffer needs on top. So the session gets made and the open fails
    // afterwards.
    Host::Host_env env(service, Host::Host_env::Budget{BUFFER_SIZE / 2, 64});
    Tarnic::Heap heap;
    Tarnic::String<64> const label{"vfs-test"};
    Tarnic::String<64> const name{"capture"};

    {
        Data_file_system fs(env, label, name);
        Vfs_handle *handle = nullptr;
        EXPECT_THROW(fs.open("/capture", 0, &handle, heap), Tarnic::Out_of_ram);
        EXPECT_EQ(handle, nullptr);
        // No handle exists whose close could release the session; it stays with fs until the inner
        // block ends.
        EXPECT_EQ(fs.handle_count(), 0u);
        EXPECT_TRUE(fs.holds_session());
        EXPECT_EQ(env.sessions(), 1u);
    }

    /* the file system's destruction closes the left-over session */
    EXPECT_EQ(env.sessions(), 0u);
    EXPECT_EQ(env.ram_used(), 0u);
}
