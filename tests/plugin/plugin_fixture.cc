// SPDX-License-Identifier: Apache-2.0
/*
 * Fixture of the plug-in suites.
 */
#include "plugin_fixture.h"

#include "support/scripted_capability.h"

#include <algorithm>

using namespace Test;

// Scripts what a capture session answers and reads directories back into plain Entry values. A
// test calls serve_one_session() before the open that needs the session. listing() goes through
// opendir, queue_read, complete_read and close, and shown() turns its result into text for failure
// messages.
void Env::serve_one_session()
{
    using ::Test::Reply;
    ::Test::Scripted_capability &far = recording.session_object();
    far.script(Reply::value(0u)); /* buffer */
    // One 640x480 frame at four bytes a pixel: 1228800 bytes.
    far.script(Reply::capability(::Test::Memory_dataspace::create(640 * 480 * 4)));
}

std::vector<Entry> Test::listing(Vfs::File_system &fs, char const *path, Tarnic::Allocator &alloc)
{
    Vfs::Vfs_handle *handle = nullptr;
    if (fs.opendir(path, false, &handle, alloc) != Vfs::Opendir_result::OK) return {};

    std::vector<Entry> entries;
    for (unsigned i = 0; i < 100; i++) {
        Vfs::Dirent dirent{};
        // Entry i lies at offset i * sizeof(dirent), so each round reads one whole entry. The
        // bound of 100 ends the loop even if no end marker comes.
        handle->seek(i * sizeof(dirent));
        handle->fs().queue_read(handle, sizeof(dirent));
        unsigned long count = 0;
        Tarnic::Byte_range_ptr const dst{reinterpret_cast<char *>(&dirent), sizeof(dirent)};
        if (handle->fs().complete_read(handle, dst, count) != Vfs::Read_result::READ_OK) break;
        if (dirent.type == 0) break;
        // Terminates the name, since the std::string made from it reads up to a NUL.
        dirent.name[127] = 0;
        entries.push_back({dirent.type,
                           std::string(dirent.readable ? "r" : "-") +
                               (dirent.writeable ? "w" : "-") + (dirent.executable ? "x" : "-"),
                           dirent.name});
    }
    handle->ds().close(handle);

    std::sort(entries.begin(), entries.end(),
              [](Entry const &a, Entry const &b) { return a.name < b.name; });
    return entries;
}

std::string Test::shown(std::vector<Entry> const &entries)
{
    std::string text;
    for (Entry const &e : entries)
        text += std::string(e.type == 1 ? "dir" : "file") + " " + e.rwx + " '" + e.name + "'\n";
    return text;
}
