// SPDX-License-Identifier: Apache-2.0
/*
 * Fixtures for the directory-composition tests.
 *
 * Script_fs is a sub-file-system that records every call in a shared call
 * list ("name op path") and answers from tables that a test fills in. Its
 * handles are allocated from the allocator it is given, so exhaustion and
 * leaks show in the allocator's count of outstanding allocations. Script_factory makes one
 * Script_fs per node it accepts (named after the node's `name`, else its type) and owns it.
 */
#pragma once

#include "support/failing_allocator.h"
#include "support/log_recorder.h"
#include "vfs/dir_file_system.h"
#include "vfs/single_file_system.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Test {

using namespace Vfs;

using Test_alloc = ::Test::Failing_allocator;
using Failure    = ::Test::Failing_allocator::Failure;
using ::Test::Log_recorder;

// Supplies what the directory-composition tests stand on: an environment around a counting
// allocator, scripted and plain child file systems with the factories that make them, and helpers
// that read listings back. A test fills a setup hook, builds a Tree from a configuration text,
// calls the composition, then compares the shared call list and the handle counters with what it
// expects. The factories own the children and hand out plain pointers to them, so a factory has to
// outlive the composition. A read is queue_read followed by complete_read on the same handle, in
// that order.
struct Test_env : Vfs::Env
{
    Tarnic::Allocator &_alloc;

    explicit Test_env(Tarnic::Allocator &alloc) : _alloc(alloc) {}

    Tarnic::Env &env() override
    {
        ADD_FAILURE() << "the composition must not use the component environment";
        std::abort();
    }

    Tarnic::Allocator &alloc() override { return _alloc; }
};

struct String_output : Tarnic::Output
{
    std::string text{};
    void out_char(char c) override { text += c; }
};

inline std::string node_text(Xml_node const &node)
{
    String_output out;
    node.print(out);
    return out.text;
}

// Null must be caught here, since building a std::string from a null pointer is undefined. The
// text "(null)" then shows in the call list and is the key looked up in the answer tables.
inline std::string str(char const *path) { return path ? path : "(null)"; }

using Calls = std::vector<std::string>;

class Script_fs;

/* counted by its file system while it exists */
struct Script_handle : Vfs_handle
{
    // Needed by the destructor to count down, so the file system has to outlive its handles.
    Script_fs &script_fs;
    std::string const path;

    Script_handle(Script_fs &fs, Allocator &alloc, std::string path);
    ~Script_handle() override;
};

struct Script_watch_handle : Vfs_watch_handle
{
    // Null until a handler is set. The override stores it here, so a test can see which handler
    // reached the child, or call it.
    Watch_response_handler *received = nullptr;

    Script_watch_handle(Directory_service &ds, Allocator &alloc) : Vfs_watch_handle(ds, alloc) {}

    void handler(Watch_response_handler *h) override { received = h; }
};

class Script_fs : public File_system
{
public:
    std::string const name;
    std::string const fs_type;
    // Shared with the factory and the other children, so the order of calls across children can be
    // compared.
    Calls &calls;

    /* path tables; paths missing from a table get the answer named in the comment */
    std::map<std::string, Stat_result> stat_answers{};          /* ERR_NO_ENTRY */
    std::map<std::string, Open_result> open_answers{};          /* ERR_NO_ENTRY */
    std::map<std::string, Opendir_result> opendir_answers{};    /* OK if listed, else 0 */
    std::map<std::string, Opendir_result> create_answers{};     /* ERR_LOOKUP_FAILED */
    std::map<std::string, Openlink_result> openlink_answers{};  /* ERR_LOOKUP_FAILED */
    std::map<std::string, Unlink_result> unlink_answers{};      /* ERR_NO_ENTRY */
    std::map<std::string, Rename_result> rename_answers{};      /* "from>to", ERR_NO_ENTRY */
    std::map<std::string, Watch_result> watch_answers{};        /* ERR_UNACCESSIBLE */
    std::set<std::string> leaves{};                             /* leaf_path: else null */
    bool echo_leaf_path = false;                                /* every path is a leaf */
    std::map<std::string, std::vector<std::string>> listings{}; /* directory → names */
    // Replaces the size of the listing in num_dirent alone. opendir and complete_read keep using
    // listings, so a test can report a count that differs from the names present.
    std::map<std::string, unsigned long long> dirent_counts{};  /* num_dirent: listing size */
    std::map<std::string, Dataspace_capability> dataspaces{};

    // A complete_read takes one result from the front. READ_OK lets the entry be delivered in the
    // same call; another result is returned with buffer and count untouched.
    std::deque<Read_result> read_script{}; /* answered before the entry is delivered */
    bool queue_read_answer = true;
    std::deque<Sync_result> sync_script{}; /* then SYNC_OK */
    bool queue_sync_answer  = true;
    bool read_ready_answer  = false;
    bool write_ready_answer = true;
    bool notify_answer      = false;

    Read_ready_response_handler *queued_with = nullptr; /* handler of the last queued handle */
    std::vector<std::string> configs{};                 /* texts given to apply_config */
    std::vector<Dataspace_capability> released{};
    long open_handles       = 0;
    long open_watch_handles = 0;
    std::vector<Script_watch_handle *> watch_handles{}; /* the open ones */

    Script_fs(std::string name, std::string type, Calls &calls)
        : name(std::move(name)),
          fs_type(std::move(type)),
          calls(calls)
    {}

    // Builds the line that tests compare, for example "m opendir /x". Operations without a path
    // pass an empty one and so leave a trailing space, as in "a read_ready ". It can be const
    // because the list is a reference to an object elsewhere, which lets the const readiness
    // methods record too.
    void record(std::string const &op, char const *path) const
    {
        calls.push_back(name + " " + op + " " + str(path));
    }

    // Looks the path up exactly as given: "/x" and "/x/" are different keys. The default comes
    // with the call, so operations can differ in their answer for unknown paths.
    template <typename MAP>
    static auto answer(MAP const &map, char const *path, typename MAP::mapped_type dflt)
    {
        auto it = map.find(str(path));
        return it == map.end() ? dflt : it->second;
    }

    Dataspace_capability dataspace(char const *path) override
    {
        record("dataspace", path);
        return answer(dataspaces, path, Dataspace_capability());
    }

    void release(char const *path, Dataspace_capability ds) override
    {
        record("release", path);
        released.push_back(ds);
    }

    Open_result open(char const *path, unsigned, Vfs_handle **out, Allocator &alloc) override
    {
        record("open", path);
        Open_result r = answer(open_answers, path, Open_result::ERR_NO_ENTRY);
        // The handle is allocated after the answer is known, so a refusal allocates nothing and
        // leaves *out as it was. If the allocation throws, the exception passes to the caller and
        // open_handles has not been raised.
        if (r == Open_result::OK) *out = new (alloc) Script_handle(*this, alloc, str(path));
        return r;
    }

    Opendir_result opendir(char const *path, bool create, Vfs_handle **out,
                           Allocator &alloc) override
    {
        record(create ? "create" : "opendir", path);
        // Opening falls back on listings: having the key is enough, even with no names, while an
        // entry in opendir_answers takes precedence. Creation has its own table and does not add
        // the new directory to listings.
        Opendir_result r =
            create ? answer(create_answers, path, Opendir_result::ERR_LOOKUP_FAILED)
                   : answer(opendir_answers, path,
                            listings.count(str(path)) ? Opendir_result::OK
                                                      : Opendir_result::ERR_LOOKUP_FAILED);
        if (r == Opendir_result::OK) *out = new (alloc) Script_handle(*this, alloc, str(path));
        return r;
    }

    Openlink_result openlink(char const *path, bool, Vfs_handle **, Allocator &) override
    {
        record("openlink", path);
        return answer(openlink_answers, path, Openlink_result::ERR_LOOKUP_FAILED);
    }

    void close(Vfs_handle *handle) override
    {
        // Ownership is checked before the downcast, since treating another class's handle as a
        // Script_handle would be undefined. The cast of this makes both sides pointers to the same
        // base.
        if (!handle || &handle->ds() != static_cast<Directory_service *>(this)) {
            ADD_FAILURE() << name << ": asked to close a handle it did not make";
            return;
        }
        // The path lives inside the handle, so it has to be recorded before destroy.
        record("close", static_cast<Script_handle *>(handle)->path.c_str());
        Tarnic::destroy(handle->alloc(), handle);
    }

    Watch_result watch(char const *path, Vfs_watch_handle **out, Allocator &alloc) override
    {
        record("watch", path);
        Watch_result r = answer(watch_answers, path, Watch_result::ERR_UNACCESSIBLE);
        if (r == Watch_result::OK) {
            auto *handle = new (alloc) Script_watch_handle(*this, alloc);
            watch_handles.push_back(handle);
            open_watch_handles++;
            *out = handle;
        }
        return r;
    }

    void close(Vfs_watch_handle *handle) override
    {
        if (!handle || &handle->ds() != static_cast<Directory_service *>(this)) {
            ADD_FAILURE() << name << ": asked to close a watch handle it did not make";
            return;
        }
        record("close_watch", "");
        open_watch_handles--;
        std::erase(watch_handles, static_cast<Script_watch_handle *>(handle));
        Tarnic::destroy(handle->alloc(), handle);
    }

    Stat_result stat(char const *path, Stat &out) override
    {
        record("stat", path);
        Stat_result r = answer(stat_answers, path, Stat_result::ERR_NO_ENTRY);
        out.inode     = 42; /* written also when refusing */
        out.device    = (unsigned long long)(unsigned long)this;
        return r;
    }

    Unlink_result unlink(char const *path) override
    {
        record("unlink", path);
        return answer(unlink_answers, path, Unlink_result::ERR_NO_ENTRY);
    }

    Rename_result rename(char const *from, char const *to) override
    {
        record("rename", (str(from) + ">" + str(to)).c_str());
        return answer(rename_answers, (str(from) + ">" + str(to)).c_str(),
                      Rename_result::ERR_NO_ENTRY);
    }

    unsigned long long num_dirent(char const *path) override
    {
        record("num_dirent", path);
        // A scripted count comes first and may exceed 32 bits or disagree with the listing.
        // Without one the number of names is used, and 0 for an unknown path.
        if (auto count = dirent_counts.find(str(path)); count != dirent_counts.end())
            return count->second;
        auto it = listings.find(str(path));
        return it == listings.end() ? 0 : it->second.size();
    }

    bool directory(char const *path) override
    {
        record("directory", path);
        return listings.count(str(path)) > 0;
    }

    char const *leaf_path(char const *path) override
    {
        record("leaf_path", path);
        return (echo_leaf_path || leaves.count(str(path))) ? path : nullptr;
    }

    void apply_config(Xml_node const &node) override { configs.push_back(node_text(node)); }

    char const *type() override { return fs_type.c_str(); }

    Write_result write(Vfs_handle *, Const_byte_range_ptr const &, unsigned long &) override
    {
        return Write_result::WRITE_OK;
    }

    bool queue_read(Vfs_handle *handle, unsigned long size) override
    {
        auto &h = *static_cast<Script_handle *>(handle);
        // Offset and size become part of the operation, for example "c queue_read 144 144 /d" for
        // the entry at offset 144 with a buffer of 144 bytes.
        record("queue_read " + std::to_string(h.seek()) + " " + std::to_string(size),
               h.path.c_str());
        queued_with = h.read_ready_handler();
        return queue_read_answer;
    }

    /* the entry at the handle's seek offset: number 100 + index, a file, readable */
    Read_result complete_read(Vfs_handle *handle, Byte_range_ptr const &dst,
                              unsigned long &out_count) override
    {
        auto &h = *static_cast<Script_handle *>(handle);
        record("complete_read " + std::to_string(h.seek()), h.path.c_str());

        if (!read_script.empty()) {
            Read_result r = read_script.front();
            read_script.pop_front();
            if (r != Read_result::READ_OK) return r;
        }

        std::vector<std::string> const &names = listings[h.path];
        // Rounds down to whole entries: offsets 144 and 287 both mean index 1.
        unsigned long const index             = h.seek() / Dirent::SIZE;

        // Zeroed first: past the last name the entry keeps type 0, which readers take as the end
        // of the listing.
        Dirent entry{};
        if (index < names.size()) {
            entry.fileno   = 100 + index;
            entry.type     = (unsigned)Node_type::TRANSACTIONAL_FILE + 1;
            entry.readable = 1;
            std::strncpy(entry.name, names[index].c_str(), Dirent::MAX_NAME_LEN);
        }
        // The number of bytes copied is WRITTEN while the number reported is SIZE. The caller's
        // buffer must hold at least WRITTEN bytes.
        std::memcpy(dst.start, &entry, Dirent::WRITTEN);
        out_count = Dirent::SIZE;
        return Read_result::READ_OK;
    }

    bool read_ready(Vfs_handle const &) const override
    {
        record("read_ready", "");
        return read_ready_answer;
    }

    bool write_ready(Vfs_handle const &) const override
    {
        record("write_ready", "");
        return write_ready_answer;
    }

    bool notify_read_ready(Vfs_handle *) override
    {
        record("notify_read_ready", "");
        return notify_answer;
    }

    Ftruncate_result ftruncate(Vfs_handle *, unsigned long long) override
    {
        return Ftruncate_result::FTRUNCATE_OK;
    }

    bool queue_sync(Vfs_handle *handle) override
    {
        record("queue_sync", static_cast<Script_handle *>(handle)->path.c_str());
        queued_with = handle->read_ready_handler();
        return queue_sync_answer;
    }

    Sync_result complete_sync(Vfs_handle *handle) override
    {
        record("complete_sync", static_cast<Script_handle *>(handle)->path.c_str());
        if (sync_script.empty()) return Sync_result::SYNC_OK;
        Sync_result r = sync_script.front();
        sync_script.pop_front();
        return r;
    }
};

// The file system is passed as both services of the handle, so ds() leads back to it and passes
// the ownership check in close.
inline Script_handle::Script_handle(Script_fs &fs, Allocator &alloc, std::string path)
    : Vfs_handle(fs, fs, alloc, 0),
      script_fs(fs),
      path(std::move(path))
{
    fs.open_handles++;
}

inline Script_handle::~Script_handle() { script_fs.open_handles--; }

/* one Script_fs per accepted node, owned by the factory */
struct Script_factory : File_system_factory
{
    Calls &calls;
    std::set<std::string> refused{};
    std::function<void(Script_fs &)> setup{};
    std::vector<std::unique_ptr<Script_fs>> made{};

    explicit Script_factory(Calls &calls) : calls(calls) {}

    File_system *create(Vfs::Env &, Xml_node const &node) override
    {
        std::string const type = node.tag_name().text();
        calls.push_back("create " + type);
        if (refused.count(type)) return nullptr;

        // Without a name attribute the type serves as name, so a plain m node becomes "m".
        std::string const name =
            node.attribute_value("name", Tarnic::String<64>(type.c_str())).text();
        // Held through unique_ptr, so the object keeps its address when the vector grows and
        // pointers returned earlier stay valid.
        made.push_back(std::make_unique<Script_fs>(name, type, calls));
        // Runs before the pointer is returned, so the tables are filled by the time the
        // composition can call the child.
        if (setup) setup(*made.back());
        return made.back().get();
    }

    Script_fs &fs(std::string const &name)
    {
        // The first match wins, so children that a test looks up need distinct names.
        for (auto &fs : made)
            if (fs->name == name) return *fs;
        ADD_FAILURE() << "no file system named " << name;
        std::abort();
    }
};

/* one file that cannot be opened: the single-file base with nothing of its own */
struct Plain_file : Single_file_system
{
    Plain_file(Xml_node const &node)
        : Single_file_system(Node_type::TRANSACTIONAL_FILE, "file", Node_rwx{true, false, false},
                             node)
    {}

    Open_result open(char const *, unsigned, Vfs_handle **, Allocator &) override
    {
        return Open_result::ERR_NO_ENTRY;
    }

    char const *type() override { return "file"; }
};

struct Plain_file_factory : File_system_factory
{
    std::vector<std::unique_ptr<Plain_file>> made{};

    File_system *create(Vfs::Env &, Xml_node const &node) override
    {
        if (!node.type_is("file")) return nullptr;
        made.push_back(std::make_unique<Plain_file>(node));
        return made.back().get();
    }
};

/* a composition built from a configuration text, with everything it needs */
struct Tree
{
    // The order matters: members are destroyed in reverse, so the composition in root goes before
    // the factory that owns its children, and the call list and allocator go after both.
    Test_alloc alloc{};
    Test_env env{alloc};
    Calls calls{};
    Script_factory factory{calls};
    std::optional<Dir_file_system> root{};

    Dir_file_system &build(char const *config)
    {
        // emplace destroys an earlier composition before building the next. The length includes
        // the terminating zero.
        root.emplace(env, Xml_node(config, std::strlen(config) + 1), factory);
        // Drops the factory's "create" lines, so a test sees just the calls made after building.
        calls.clear();
        return *root;
    }

    Script_fs &fs(std::string const &name) { return factory.fs(name); }
};

/* one directory read: queue_read, complete_read at the given seek offset */
struct Read
{
    Read_result result;
    unsigned long count;
    Dirent entry;
    unsigned char byte_143;
};

inline Read read_at(Vfs_handle &handle, unsigned long long seek, unsigned long size = 144)
{
    // The known filler shows which bytes a read left alone, byte 143 among them.
    std::vector<char> buf(size, (char)0xaa);
    handle.seek(seek);
    handle.fs().queue_read(&handle, size);

    Read read{};
    // An unlikely start value, so a read that leaves the count unset is noticed.
    read.count  = 777;
    // Asked once, without retrying: READ_QUEUED comes back to the caller as the result.
    read.result = handle.fs().complete_read(&handle, Byte_range_ptr(buf.data(), size), read.count);
    std::memcpy(&read.entry, buf.data(), std::min<unsigned long>(size, sizeof(Dirent)));
    read.byte_143 = size > 143 ? (unsigned char)buf[143] : 0;
    return read;
}

/* the names of a listing, read entry by entry until the end entry */
inline std::vector<std::string> listing(Vfs_handle &handle)
{
    std::vector<std::string> names;
    // The cap ends the loop if no end entry comes; a listing longer than 32 names is returned cut.
    for (unsigned i = 0; i < 32; i++) {
        Read r = read_at(handle, i * 144ULL);
        EXPECT_EQ(r.result, Read_result::READ_OK);
        if (r.result != Read_result::READ_OK || r.entry.type == 0) break;
        names.push_back(r.entry.name);
    }
    return names;
}

// rfind may match at position 0 alone, so this is a starts-with test. The prefix need not end at a
// word: "a close" also selects "a close_watch" lines.
inline Calls calls_of(Calls const &calls, std::string const &prefix)
{
    Calls out;
    for (auto const &c : calls)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

} /* namespace Test */
