// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: building, using and destroying nested trees gives
 * every byte back. The allocator is the platform's Heap, which keeps no list
 * of its own, so a leak also shows under LeakSanitizer (-DTARNIC_SANITIZE=ON).
 */
#include "dir_fixture.h"

using namespace Test;

namespace {

/* a Heap that fails from its Nth allocation on, as a budget running out would */
struct Budget_heap : Tarnic::Allocator
{
    Tarnic::Heap heap{};
    unsigned long allowed = ~0UL;

    void *alloc(unsigned long size) override
    {
        if (!allowed) throw Tarnic::Out_of_ram();
        allowed--;
        return heap.alloc(size);
    }

    void free(void *addr) override { heap.free(addr); }
};

char const *const TREE = "<vfs>"
                         "  <file name=\"top\"/>"
                         "  <dir name=\"a\">"
                         "    <file name=\"in_a\"/>"
                         "    <dir name=\"b\"><dir name=\"c\"><file name=\"deep\"/></dir></dir>"
                         "    <dir name=\"e\"/>"
                         "  </dir>"
                         "  <dir name=\".hidden\"/>"
                         "</vfs>";

} /* namespace */

TEST(Dir_leaks, nested_tree_with_handles_gives_everything_back)
{
    Budget_heap heap;
    Test_env env(heap);
    Plain_file_factory factory;

    {
        Dir_file_system fs(env, Xml_node(TREE, std::strlen(TREE) + 1), factory);
        EXPECT_GT(heap.heap.ram_used(), 0u);

        for (char const *path : {"/", "/a", "/a/b", "/a/b/c", "/a/e", "/.hidden"}) {
            Vfs_handle *handle = nullptr;
            ASSERT_EQ(fs.opendir(path, false, &handle, heap), Opendir_result::OK) << path;
            listing(*handle);
            fs.queue_sync(handle);
            EXPECT_EQ(fs.complete_sync(handle), Sync_result::SYNC_OK);
            fs.close(handle);

            ASSERT_EQ(fs.open(path, 0, &handle, heap), Open_result::OK) << path;
            fs.close(handle);
        }

        Vfs_handle *handle = nullptr;
        ASSERT_EQ(fs.opendir("/a/b/c", false, &handle, heap), Opendir_result::OK);
        EXPECT_EQ(listing(*handle), (std::vector<std::string>{"deep"}));
        fs.close(handle);
    }

    EXPECT_EQ(heap.heap.ram_used(), 0u);
}

TEST(Dir_leaks, exhaustion_at_every_allocation_gives_everything_back)
{
    /* construction: five nested compositions */
    for (unsigned long allowed = 0; allowed < 5; allowed++) {
        Budget_heap heap;
        heap.allowed = allowed;
        Test_env env(heap);
        Plain_file_factory factory;

        EXPECT_THROW(Dir_file_system(env, Xml_node(TREE, std::strlen(TREE) + 1), factory),
                     Tarnic::Out_of_ram)
            << allowed;
        EXPECT_EQ(heap.heap.ram_used(), 0u) << allowed;
    }

    /* opening a deep directory with every budget until it succeeds */
    bool opened = false;
    for (unsigned long allowed = 0; !opened && allowed < 20; allowed++) {
        Budget_heap heap;
        Test_env env(heap);
        Plain_file_factory factory;
        {
            Dir_file_system fs(env, Xml_node(TREE, std::strlen(TREE) + 1), factory);
            heap.allowed = allowed;

            Vfs_handle *handle = nullptr;
            Opendir_result r   = fs.opendir("/a/b/c", false, &handle, heap);
            opened             = r == Opendir_result::OK;
            if (opened)
                fs.close(handle);
            else
                EXPECT_EQ(r, Opendir_result::ERR_OUT_OF_RAM) << allowed;
        }
        EXPECT_EQ(heap.heap.ram_used(), 0u) << allowed;
    }
    EXPECT_TRUE(opened);
}
