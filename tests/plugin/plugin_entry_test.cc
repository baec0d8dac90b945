// SPDX-License-Identifier: Apache-2.0
/*
 * libvfs_capture.so as a host sees it: loaded with dlopen, one exported
 * symbol, one factory, and file systems that the host destroys through the
 * part it receives.
 */
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace Test;

namespace {

// The slash makes dlopen take this as a path and skip the library search, so the built library is
// the one tested.
char const *const library_file = TARNIC_LIB_DIR "/libvfs_capture.so";

// Keeps the library loaded for the length of a test. Code and vtables of the file systems live in
// it, so they have to be destroyed before this object.
struct Library
{
    // RTLD_NOW resolves all function symbols here, so a missing one fails the load and not a later
    // call. RTLD_LOCAL keeps the library's symbols from serving other lookups.
    void *handle = dlopen(library_file, RTLD_NOW | RTLD_LOCAL);

    ~Library()
    {
        if (handle) dlclose(handle);
    }

    using Entry = Vfs::File_system_factory *(*)();

    // Gives null when the symbol is not exported. Tests check `handle` before they call this.
    Entry entry() const
    {
        return reinterpret_cast<Entry>(dlsym(handle, "vfs_file_system_factory"));
    }
};

// Returns what the command prints, or an empty string when it can't be started. The exit status is
// dropped, so callers judge by the text.
std::string command_output(std::string const &command)
{
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    char buf[4096];
    for (std::size_t n; (n = fread(buf, 1, sizeof(buf), pipe.get())) > 0;) out.append(buf, n);
    return out;
}

} /* namespace */

TEST(Plugin_entry, exports_only_vfs_file_system_factory)
{
    std::string const symbols =
        command_output(std::string("nm -D --defined-only ") + library_file + " 2>&1");
    // The T marks a global symbol in the code section; the leading space and the newline keep
    // longer names from matching.
    std::string::size_type const at = symbols.find(" T vfs_file_system_factory\n");
    ASSERT_NE(at, std::string::npos) << symbols;

    /* that one line and nothing else */
    std::string::size_type const line_start = symbols.rfind('\n', at);
    // No newline before the match and the next one at the very end: the output is a single line.
    EXPECT_EQ(line_start, std::string::npos) << symbols;
    EXPECT_EQ(symbols.find('\n', at + 1), symbols.size() - 1) << symbols;
}

TEST(Plugin_entry, one_factory_for_every_call)
{
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    ASSERT_NE(library.entry(), nullptr);

    Vfs::File_system_factory *const first = library.entry()();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(library.entry()(), first);
}

TEST(Plugin_entry, a_host_builds_and_destroys_file_systems_through_the_factory)
{
    // Declared before `env`, so it is unloaded after `env` is gone.
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    Vfs::File_system_factory &factory = *library.entry()();

    Env env;
    {
        Tarnic::Xml_node const node("<capture name=\"screen\"/>", 100);
        Vfs::File_system *const a = factory.create(env, node);
        Vfs::File_system *const b = factory.create(env, node);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(a, b);
        EXPECT_STREQ(a->type(), "capture");

        std::vector<Entry> const want{{1, "rwx", ".screen"}, {4, "rw-", "screen"}};
        EXPECT_EQ(listing(*a, "/", env.heap), want) << shown(listing(*a, "/", env.heap));

        /* read a frame through the loaded library */
        env.serve_one_session();
        Vfs::Vfs_handle *handle = nullptr;
        ASSERT_EQ(a->open("/screen", 0, &handle, env.heap), Vfs::Open_result::OK);
        std::string frame(640 * 480 * 4, 'x');
        unsigned long count = 0;
        Tarnic::Byte_range_ptr const dst{frame.data(), frame.size()};
        EXPECT_EQ(handle->fs().complete_read(handle, dst, count), Vfs::Read_result::READ_OK);
        EXPECT_EQ(count, frame.size());
        // The string was filled with 'x', so the zeros must have come from the read.
        EXPECT_EQ(frame, std::string(frame.size(), '\0'));
        handle->ds().close(handle);

        /* the host holds the composition part: destroy finds the whole object */
        Tarnic::destroy(env.heap, a);
        Tarnic::destroy(env.heap, b);
    }
    EXPECT_EQ(env.heap.outstanding(), 0u);
    // Only `a` was opened, so destroying `b` adds no close.
    EXPECT_EQ(env.recording.requests(::Test::Recording_env::Request::Kind::CLOSE).size(), 1u);
}

TEST(Plugin_entry, a_failed_create_gives_the_memory_back)
{
    Library library;
    ASSERT_NE(library.handle, nullptr) << dlerror();
    Vfs::File_system_factory &factory = *library.entry()();

    Env env;
    Tarnic::Xml_node const node("<capture/>", 100);
    // With n = 2 the first allocation has succeeded and must be given back when the second fails.
    for (unsigned long n : {1ul, 2ul}) {
        env.heap.fail_at(n);
        EXPECT_THROW(factory.create(env, node), Tarnic::Out_of_ram) << "allocation " << n;
        EXPECT_EQ(env.heap.outstanding(), 0u) << "allocation " << n;
    }
}
