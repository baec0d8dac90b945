// SPDX-License-Identifier: Apache-2.0
/*
 * Memfd dataspaces: sealed on allocation, adopted only when sealed and of
 * the announced size, and their pages given back on request.
 */
#include "platform/dataspace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using Tarnic::Memfd_dataspace;
using Tarnic::Native_capability;

namespace {

// Checks Memfd_dataspace against the kernel: the tests take the descriptor out of a capability and
// ask fcntl, ftruncate, fstat and a mapping what really holds. One helper reaches the descriptor
// of an existing dataspace, the other builds memfds with chosen seals for adopt to accept or
// refuse. The first helper uses the capability's object without a check, so each test asserts
// valid() before calling it.
int fd_of(Native_capability const &cap) { return cap.object()->dataspace_fd(); }

/* a memfd of `size` bytes that may be sealed, with `seals` added */
int memfd(unsigned long size, int seals)
{
    // Without MFD_ALLOW_SEALING a memfd starts out with F_SEAL_SEAL, and adding seals later would
    // fail.
    int const fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    // The size has to be set before the seals, since F_SEAL_GROW would forbid growing from 0.
    EXPECT_EQ(ftruncate(fd, (off_t)size), 0);
    if (seals) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

} /* anonymous namespace */

TEST(Memfd_dataspace, an_allocated_buffer_can_neither_shrink_nor_grow)
{
    Native_capability const ds = Memfd_dataspace::allocate("test", 3 * 4096);
    ASSERT_TRUE(ds.valid());
    int const fd = fd_of(ds);

    // Exactly these three seals. F_SEAL_SEAL closes the set, which is why adding F_SEAL_WRITE
    // fails further down.
    EXPECT_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_EQ(ftruncate(fd, 0), -1);
    EXPECT_EQ(errno, EPERM);
    // One page more than the three allocated, to try the grow seal after the shrink seal.
    EXPECT_EQ(ftruncate(fd, 4 * 4096), -1);
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), -1); /* nobody can make it read-only */

    struct stat st
    {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 3 * 4096);
    EXPECT_EQ(ds.object()->dataspace_size(), 3u * 4096);
}

TEST(Memfd_dataspace, adopts_only_sealed_memfds_of_the_announced_size)
{
    // A writable array, because mkstemp puts the real name in place of the X characters.
    char tmpl[] = "/tmp/tarnic-dataspace-test-XXXXXX";

    struct Row
    {
        char const *what;
        // A function and not a descriptor, so that each one is created only when its row runs.
        std::function<int()> make;
        // The size told to adopt. It must equal the real one, yet 0 is refused even for an empty
        // memfd that matches.
        unsigned long announced;
        bool taken;
    } const rows[] = {
        {"sealed against shrinking and growing",
         [] { return memfd(8192, F_SEAL_SHRINK | F_SEAL_GROW); }, 8192, true},
        {"sealed completely", [] { return memfd(8192, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL); },
         8192, true},
        {"without seals", [] { return memfd(8192, 0); }, 8192, false},
        {"only against shrinking", [] { return memfd(8192, F_SEAL_SHRINK); }, 8192, false},
        {"only against growing", [] { return memfd(8192, F_SEAL_GROW); }, 8192, false},
        {"announced larger", [] { return memfd(8192, F_SEAL_SHRINK | F_SEAL_GROW); }, 16384, false},
        {"announced smaller", [] { return memfd(8192, F_SEAL_SHRINK | F_SEAL_GROW); }, 4096, false},
        {"empty", [] { return memfd(0, F_SEAL_SHRINK | F_SEAL_GROW); }, 0, false},
        {"a plain file",
         [&] {
             // The file has the same 8192 bytes as the accepted rows, so its size is no reason for
             // the refusal. Unlinked at once, it vanishes with its last descriptor.
             int const fd = mkstemp(tmpl);
             unlink(tmpl);
             EXPECT_EQ(ftruncate(fd, 8192), 0);
             return fd;
         },
         8192, false},
        {"a pipe",
         [] {
             int p[2];
             EXPECT_EQ(pipe(p), 0);
             close(p[1]);
             return p[0];
         },
         0, false},
        {"no descriptor", [] { return -1; }, 8192, false},
    };

    for (Row const &row : rows) {
        Native_capability const ds = Memfd_dataspace::adopt(row.make(), row.announced);
        EXPECT_EQ(ds.valid(), row.taken) << row.what;
        if (ds.valid()) {
            EXPECT_EQ(ds.object()->dataspace_size(), row.announced) << row.what;
        }
    }
}

TEST(Memfd_dataspace, discarded_pages_read_zero_and_take_no_memory)
{
    unsigned long const size   = 64 * 4096;
    Native_capability const ds = Memfd_dataspace::allocate("test", size);
    ASSERT_TRUE(ds.valid());
    int const fd = fd_of(ds);

    // The mapping must be shared: writes to a private one would go to copies and leave the memfd
    // without pages.
    auto *mem = static_cast<unsigned char *>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(mem, MAP_FAILED);
    // Pages of a memfd get memory only when touched. The nonzero filler also makes the zeros read
    // later proof of the discard.
    memset(mem, 0xab, size);

    struct stat st
    {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // st_blocks counts units of 512 bytes, so 64 pages of 4096 bytes need at least 512 of them.
    EXPECT_GE((unsigned long)st.st_blocks * 512, size);

    ASSERT_TRUE(Memfd_dataspace::discard_pages(fd));

    // This has to come before the bytes are read back, because reading a hole through a shared
    // mapping can give it memory again.
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ((unsigned long)st.st_size, size);
    unsigned long nonzero = 0;
    // Reads through the mapping made before the discard, which stays usable because the size is
    // unchanged. Counting first gives one failure in place of up to 262144.
    for (unsigned long i = 0; i < size; i++) nonzero += mem[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    munmap(mem, size);
}
