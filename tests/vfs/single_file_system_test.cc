// SPDX-License-Identifier: Apache-2.0
/*
 * The single-file base: path answers, the directory handle and its entries,
 * forwarding of handle operations, and the defaults of the interfaces.
 */
#include "platform/log.h"
#include "vfs/single_file_system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Vfs;

namespace {

/* the base with nothing of its own: no file can be opened */
struct Test_file_system : Single_file_system
{
    // The size is the largest unsigned long instead of a measured length, so the end of the node
    // has to be found from the config text itself.
    Test_file_system(Node_type type, char const *type_name, Node_rwx rwx, char const *config)
        : Single_file_system(type, type_name, rwx, Tarnic::Xml_node(config, ~0UL))
    {}

    Open_result open(char const *, unsigned, Vfs_handle **, Allocator &) override
    {
        return Open_result::ERR_NO_ENTRY;
    }

    char const *type() override { return "test"; }
};

// A raw node type value, used because it shows up differently in two places: stat reports it as 3,
// while a directory entry carries 3 + 1 = 4.
Node_type const DATA_FILE = static_cast<Node_type>(3);
Node_rwx const RW         = {true, true, false};

struct Single_file_system_test : testing::Test
{
    // Declared before the file system and shared by the tests, which read its counters to check
    // that each closed handle gave its memory back.
    Tarnic::Heap heap{};
    Test_file_system fs{DATA_FILE, "data", RW, "<data name=\"capture\"/>"};

    // Uses EXPECT since a fatal assertion cannot be used in a function that returns a value. After
    // a failed opendir the caller therefore receives null.
    Vfs_handle *opendir(Test_file_system &on, char const *path = "/")
    {
        Vfs_handle *handle = nullptr;
        EXPECT_EQ(on.opendir(path, false, &handle, heap), Opendir_result::OK);
        return handle;
    }

    /* one directory read into a buffer of `size` bytes prefilled with 0xaa */
    struct Read
    {
        Read_result result;
        unsigned long count;
        std::vector<unsigned char> bytes;

        // Copies the bytes out instead of casting the buffer, which need not be aligned for a
        // Dirent. The buffer must hold at least sizeof(Dirent) bytes.
        Dirent entry() const
        {
            Dirent d;
            std::memcpy(&d, bytes.data(), sizeof(d));
            return d;
        }
    };

    Read read_dir(Test_file_system &on, Vfs_handle *handle, unsigned long size,
                  unsigned long long seek)
    {
        // The count starts at a value that no row expects, so a count of 0 after a refused read
        // proves that it was written.
        Read r{Read_result::READ_QUEUED, ~0UL, std::vector<unsigned char>(size, 0xaa)};
        // The read takes its position from the handle. Setting it before each read keeps one row
        // from depending on the one before.
        handle->seek(seek);
        r.result = on.complete_read(handle, Byte_range_ptr((char *)r.bytes.data(), size), r.count);
        return r;
    }
};

// Inode and device numbers in this file system are object addresses, so the tests compare them as
// plain integers.
unsigned long long address(void const *p) { return reinterpret_cast<unsigned long>(p); }

} /* namespace */

// A path names the file if everything after its first character equals the file name. "xcapture"
// therefore matches, whereas "/capture/" and "/capturex" have a character too many. The empty path
// and "/" both stand for the directory, which has inode 0 against 1 for the file.
TEST_F(Single_file_system_test, stat_answers_for_the_directory_and_the_file_only)
{
    struct Row
    {
        char const *path;
        Stat_result result;
        unsigned type;
        Node_rwx rwx;
        unsigned long long inode;
    };
    Row const rows[] = {
        {"", Stat_result::OK, 0, {}, 0},
        {"/", Stat_result::OK, 0, {}, 0},
        {"/capture", Stat_result::OK, 3, RW, 1},
        {"xcapture", Stat_result::OK, 3, RW, 1}, /* the first character is not examined */
        {"/captur", Stat_result::ERR_NO_ENTRY, 0, {}, 0},
        {"/capturex", Stat_result::ERR_NO_ENTRY, 0, {}, 0},
        {"/capture/", Stat_result::ERR_NO_ENTRY, 0, {}, 0},
        {"/capture/x", Stat_result::ERR_NO_ENTRY, 0, {}, 0},
        {"//", Stat_result::ERR_NO_ENTRY, 0, {}, 0},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.path);
        Directory_service::Stat st;
        // Filled with a pattern so that the zeros expected below must come from stat itself. This
        // holds for failed lookups too, where the record is reset and the device still set.
        std::memset(&st, 0x5a, sizeof(st));

        EXPECT_EQ(fs.stat(row.path, st), row.result);
        EXPECT_EQ(st.size, 0u);
        EXPECT_EQ(static_cast<unsigned>(st.type), row.type);
        EXPECT_EQ(st.rwx.readable, row.rwx.readable);
        EXPECT_EQ(st.rwx.writeable, row.rwx.writeable);
        EXPECT_EQ(st.rwx.executable, row.rwx.executable);
        EXPECT_EQ(st.inode, row.inode);
        // The device is the address of the File_system base object, which may differ from the
        // address of the whole object, hence the cast.
        EXPECT_EQ(st.device, address(static_cast<File_system *>(&fs)));
        EXPECT_EQ(st.modification_time, 0u);
    }
}

// The directory counts one entry, its file, while a path naming the file counts none. Unlinking
// the file is refused for lack of permission, and any other path in the table, the root included,
// is reported as no entry.
TEST_F(Single_file_system_test, path_answers)
{
    struct Row
    {
        char const *path;
        bool directory;
        unsigned long long num_dirent;
        bool leaf;
        Unlink_result unlink;
        Watch_result watch;
    };
    Row const rows[] = {
        {"", true, 1, false, Unlink_result::ERR_NO_ENTRY, Watch_result::ERR_UNACCESSIBLE},
        {"/", true, 1, false, Unlink_result::ERR_NO_ENTRY, Watch_result::ERR_UNACCESSIBLE},
        {"/capture", false, 0, true, Unlink_result::ERR_NO_PERM, Watch_result::ERR_STATIC},
        {"/captur", false, 0, false, Unlink_result::ERR_NO_ENTRY, Watch_result::ERR_UNACCESSIBLE},
        {"/other", false, 0, false, Unlink_result::ERR_NO_ENTRY, Watch_result::ERR_UNACCESSIBLE},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(fs.directory(row.path), row.directory);
        EXPECT_EQ(fs.num_dirent(row.path), row.num_dirent);
        // Compares pointers and not text: leaf_path gives back the very pointer it was passed, or
        // null.
        EXPECT_EQ(fs.leaf_path(row.path), row.leaf ? row.path : nullptr);
        EXPECT_EQ(fs.unlink(row.path), row.unlink);

        Vfs_watch_handle *watch = nullptr;
        // Watching yields no handle for any row. The file answers ERR_STATIC, which tells a
        // composition that the path exists but will not change.
        EXPECT_EQ(fs.watch(row.path, &watch, heap), row.watch);
        EXPECT_EQ(watch, nullptr);

        Vfs_handle *link = nullptr;
        EXPECT_EQ(fs.openlink(row.path, true, &link, heap), Openlink_result::ERR_PERMISSION_DENIED);
        EXPECT_EQ(link, nullptr);

        EXPECT_FALSE(fs.dataspace(row.path).valid());
    }
    // Checks the number of allocations made, not the memory in use, so even a temporary one that
    // was freed again would fail here.
    EXPECT_EQ(heap.allocations(), 0u);
}

// Both paths are tested against the file name before anything else, so naming the file on either
// side gives ERR_NO_PERM. Without the file involved the answer is ERR_NO_ENTRY, even if the source
// is the root.
TEST_F(Single_file_system_test, rename_is_refused_when_either_side_is_the_file)
{
    struct Row
    {
        char const *from, *to;
        Rename_result result;
    };
    Row const rows[] = {
        {"/capture", "/other", Rename_result::ERR_NO_PERM},
        {"/other", "/capture", Rename_result::ERR_NO_PERM},
        {"/capture", "/capture", Rename_result::ERR_NO_PERM},
        {"/a", "/b", Rename_result::ERR_NO_ENTRY},
        {"/", "/b", Rename_result::ERR_NO_ENTRY},
    };
    for (Row const &row : rows)
        EXPECT_EQ(fs.rename(row.from, row.to), row.result) << row.from << " -> " << row.to;
}

// The path is looked up before the create flag is considered. Creating "/new" thus fails as a
// lookup error and not as a permission error, and create is denied just for the directory that
// already exists.
TEST_F(Single_file_system_test, opendir_only_opens_the_existing_directory)
{
    struct Row
    {
        char const *path;
        bool create;
        Opendir_result result;
    };
    Row const rows[] = {
        {"", false, Opendir_result::OK},
        {"/", false, Opendir_result::OK},
        {"/", true, Opendir_result::ERR_PERMISSION_DENIED},
        {"", true, Opendir_result::ERR_PERMISSION_DENIED},
        {"/capture", false, Opendir_result::ERR_LOOKUP_FAILED},
        {"/capture", true, Opendir_result::ERR_LOOKUP_FAILED},
        {"/new", true, Opendir_result::ERR_LOOKUP_FAILED},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(std::string(row.path) + (row.create ? " create" : ""));
        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs.opendir(row.path, row.create, &handle, heap), row.result);
        if (row.result != Opendir_result::OK) {
            EXPECT_EQ(handle, nullptr);
            continue;
        }
        ASSERT_NE(handle, nullptr);
        // The casts yield the base object addresses that the handle refers to. One file system
        // object serves as both directory service and file I/O service of its handles.
        EXPECT_EQ(&handle->ds(), static_cast<Directory_service *>(&fs));
        EXPECT_EQ(&handle->fs(), static_cast<File_io_service *>(&fs));
        EXPECT_EQ(&handle->alloc(), &heap);
        EXPECT_EQ(handle->seek(), 0u);
        EXPECT_EQ(handle->status_flags(), 0);
        EXPECT_EQ(handle->read_ready_handler(), nullptr);
        fs.close(handle);
    }
    // Rows that failed must not leave memory behind either, so the total is checked after the
    // whole table.
    EXPECT_EQ(heap.ram_used(), 0u);
}

TEST_F(Single_file_system_test, opendir_turns_exhausted_handle_memory_into_results)
{
    // The first heap has no RAM to give, the second has unlimited RAM but no capabilities. This
    // separates the two causes of failure, and each has to come back as its own result rather than
    // as an exception.
    Tarnic::Heap no_ram(0);
    Tarnic::Heap no_caps(Tarnic::Heap::UNLIMITED, 0);

    struct Row
    {
        char const *name;
        Tarnic::Heap &alloc;
        Opendir_result result;
    };
    Row const rows[] = {
        {"out of RAM", no_ram, Opendir_result::ERR_OUT_OF_RAM},
        {"out of caps", no_caps, Opendir_result::ERR_OUT_OF_CAPS},
    };
    for (Row const &row : rows) {
        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs.opendir("/", false, &handle, row.alloc), row.result) << row.name;
        EXPECT_EQ(handle, nullptr) << row.name;
        EXPECT_EQ(row.alloc.ram_used(), 0u) << row.name;
    }
}

TEST_F(Single_file_system_test, close_destroys_only_handles_of_this_file_system)
{
    Test_file_system other{DATA_FILE, "data", RW, "<data/>"};

    Vfs_handle *mine         = opendir(fs);
    Vfs_handle *theirs       = opendir(other);
    // With both handles alive, this total shows whether the ignored close calls freed anything.
    // Comparing with zero at the end alone would not show who released what.
    unsigned long const both = heap.ram_used();

    fs.close(static_cast<Vfs_handle *>(nullptr));
    // The handle refers to another directory service, so this call has to leave it alone even
    // though both file systems use the same heap.
    fs.close(theirs);
    EXPECT_EQ(heap.ram_used(), both);

    fs.close(mine);
    other.close(theirs);
    EXPECT_EQ(heap.ram_used(), 0u);
}

// The entry index is the seek position divided by the entry size of 144, rounded down. Positions
// 0, 100 and 143 give index 0, the file, while 144 gives 1 and 288 gives 2, which are end entries
// with type 0 and an empty name. An end entry is still a successful read of 144 bytes, so readers
// must look at the type and not at the count.
TEST_F(Single_file_system_test, directory_read_lists_the_file_then_end_entries)
{
    Vfs_handle *handle = opendir(fs);

    struct Row
    {
        // Anything below 144 is refused without touching the buffer. A larger buffer still gets a
        // single entry, so 200 bytes yield a count of 144.
        unsigned long size;
        unsigned long long seek;
        Read_result result;
        unsigned long count;
        unsigned type; /* entry type, when an entry is written */
        char const *name;
    };
    Row const rows[] = {
        {143, 0, Read_result::READ_ERR_INVALID, 0, 0, nullptr},
        {0, 0, Read_result::READ_ERR_INVALID, 0, 0, nullptr},
        {144, 0, Read_result::READ_OK, 144, 4, "capture"},
        {144, 100, Read_result::READ_OK, 144, 4, "capture"},
        {144, 143, Read_result::READ_OK, 144, 4, "capture"},
        {144, 144, Read_result::READ_OK, 144, 0, ""},
        {144, 288, Read_result::READ_OK, 144, 0, ""},
        {200, 0, Read_result::READ_OK, 144, 4, "capture"},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE("size " + std::to_string(row.size) + " seek " + std::to_string(row.seek));
        Read const r = read_dir(fs, handle, row.size, row.seek);
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.count, row.count);

        if (!row.name) {
            EXPECT_EQ(r.bytes, std::vector<unsigned char>(row.size, 0xaa)) << "nothing written";
            continue;
        }
        Dirent const e = r.entry();
        // The entry's file number is the address of the directory handle, so it differs from the
        // inode 1 that stat reports for the same file.
        EXPECT_EQ(e.fileno, address(handle));
        EXPECT_EQ(e.type, row.type);
        bool const file = row.type != 0;
        EXPECT_EQ(e.readable, file ? 1 : 0);
        EXPECT_EQ(e.writeable, file ? 1 : 0);
        EXPECT_EQ(e.executable, 0);
        EXPECT_STREQ(e.name, row.name);
        // The rest of the name field must be zero and not the 0xaa prefill, otherwise old buffer
        // content would reach the reader.
        for (unsigned long i = std::strlen(row.name); i < sizeof(e.name); i++)
            ASSERT_EQ(e.name[i], 0) << "name byte " << i;

        /* byte 143 and everything after the entry stay as they were */
        for (unsigned long i = 143; i < row.size; i++) EXPECT_EQ(r.bytes[i], 0xaa) << i;
    }
    fs.close(handle);
}

// Node types 0 to 3 become entry types 1 to 4. From 4 on the entry type is 0, the same value an
// end entry has, although the name and the access bits are still filled in.
TEST_F(Single_file_system_test, entry_type_is_node_type_plus_one_below_four)
{
    struct Row
    {
        unsigned node_type;
        Node_rwx rwx;
        unsigned entry_type;
    };
    Row const rows[] = {
        {0, {false, false, false}, 1}, {1, {true, false, false}, 2}, {2, {false, true, false}, 3},
        {3, {true, true, true}, 4},    {4, {true, true, false}, 0},  {7, {false, false, true}, 0},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE("node type " + std::to_string(row.node_type));
        Test_file_system typed{static_cast<Node_type>(row.node_type), "f", row.rwx, "<f/>"};
        Vfs_handle *handle = opendir(typed);

        Dirent const e = read_dir(typed, handle, 144, 0).entry();
        EXPECT_EQ(e.type, row.entry_type);
        EXPECT_EQ(e.readable, row.rwx.readable);
        EXPECT_EQ(e.writeable, row.rwx.writeable);
        EXPECT_EQ(e.executable, row.rwx.executable);
        EXPECT_STREQ(e.name, "f");

        /* the status record keeps the node type as it is */
        Directory_service::Stat st;
        EXPECT_EQ(typed.stat("/f", st), Stat_result::OK);
        EXPECT_EQ(static_cast<unsigned>(st.type), row.node_type);
        typed.close(handle);
    }
}

// The name attribute wins, and without one the type name is used; other attributes such as label
// have no effect. A name of 70 characters is cut to its first 63, and the shortened name is the
// one that both stat and the directory entry use.
TEST_F(Single_file_system_test, file_name_is_the_name_attribute_else_the_type_name)
{
    std::string const long_name(70, 'n');
    // Kept in a variable of its own because the table holds just a pointer into it.
    std::string const long_config = "<data name=\"" + long_name + "\"/>";

    struct Row
    {
        char const *config;
        char const *type_name;
        std::string name;
    };
    Row const rows[] = {
        {"<data name=\"screen\"/>", "data", "screen"},
        {"<data/>", "data", "data"},
        {"<data label=\"x\"/>", "capture", "capture"},
        {long_config.c_str(), "data", long_name.substr(0, 63)},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE(row.config);
        Test_file_system named{DATA_FILE, row.type_name, RW, row.config};
        Directory_service::Stat st;
        EXPECT_EQ(named.stat(("/" + row.name).c_str(), st), Stat_result::OK);
        EXPECT_EQ(st.inode, 1u);

        Vfs_handle *handle = opendir(named);
        EXPECT_EQ(std::string(read_dir(named, handle, 144, 0).entry().name), row.name);
        named.close(handle);
    }
}

// The text after the first character is compared with the empty name, so "x" matches while "/x"
// leaves an "x" over and does not. The path "/" fits both the file and the root, and the answer
// depends on which of the two an operation tests first.
TEST_F(Single_file_system_test, empty_file_name_matches_every_one_character_path)
{
    Test_file_system unnamed{DATA_FILE, "data", RW, "<data name=\"\"/>"};
    Directory_service::Stat st;

    /* the root test comes first */
    EXPECT_EQ(unnamed.stat("/", st), Stat_result::OK);
    EXPECT_EQ(st.inode, 0u);
    EXPECT_EQ(unnamed.stat("x", st), Stat_result::OK);
    EXPECT_EQ(st.inode, 1u);
    EXPECT_EQ(unnamed.stat("", st), Stat_result::OK);
    EXPECT_EQ(st.inode, 0u);
    EXPECT_EQ(unnamed.stat("/x", st), Stat_result::ERR_NO_ENTRY);

    /* everything but stat checks the file before or without the root */
    EXPECT_STREQ(unnamed.leaf_path("/"), "/");
    EXPECT_EQ(unnamed.unlink("/"), Unlink_result::ERR_NO_PERM);
    EXPECT_EQ(unnamed.rename("/", "/y"), Rename_result::ERR_NO_PERM);
    EXPECT_TRUE(unnamed.directory("/"));
}

namespace {

/* a file handle that answers what it is told, none of it the base's default */
struct Scripted_handle : Single_file_system::Single_vfs_handle
{
    struct Answers
    {
        Read_result read;
        unsigned long read_count;
        Write_result write;
        unsigned long write_count;
        Sync_result sync;
        bool read_ready, write_ready, notify_read_ready;
    } const answers;

    // The same object is passed twice, once as directory service and once as file I/O service. In
    // the initializer list the outer name is the member and the inner one the parameter.
    Scripted_handle(Single_file_system &fs, Allocator &alloc, Answers answers)
        : Single_vfs_handle(fs, fs, alloc, 0),
          answers(answers)
    {}

    // Reports the scripted count without touching the buffer, so a count larger than the buffer
    // does no harm here.
    Read_result read(Byte_range_ptr const &, unsigned long &count) override
    {
        count = answers.read_count;
        return answers.read;
    }

    Write_result write(Const_byte_range_ptr const &, unsigned long &count) override
    {
        count = answers.write_count;
        return answers.write;
    }

    Sync_result sync() override { return answers.sync; }
    bool read_ready() const override { return answers.read_ready; }
    bool write_ready() const override { return answers.write_ready; }
    bool notify_read_ready() override { return answers.notify_read_ready; }
};

} /* namespace */

TEST_F(Single_file_system_test, handle_operations_are_forwarded_and_null_is_refused)
{
    Scripted_handle::Answers const rows[] = {
        {Read_result::READ_ERR_IO, 5, Write_result::WRITE_ERR_WOULD_BLOCK, 3,
         Sync_result::SYNC_QUEUED, false, false, false},
        {Read_result::READ_QUEUED, 9, Write_result::WRITE_OK, 8, Sync_result::SYNC_ERR_INVALID,
         true, true, true},
    };
    char data[8] = {};

    for (Scripted_handle::Answers const &row : rows) {
        // Lives on the stack and goes away at the end of the iteration, so it must not be passed
        // to close, which destroys the handle.
        Scripted_handle handle(fs, heap, row);
        unsigned long count = 77;

        EXPECT_EQ(fs.complete_read(&handle, Byte_range_ptr(data, sizeof(data)), count), row.read);
        // The count passes through as the handle set it, even together with an error: the first
        // row reads READ_ERR_IO and still reports 5.
        EXPECT_EQ(count, row.read_count);
        EXPECT_EQ(fs.write(&handle, Const_byte_range_ptr(data, sizeof(data)), count), row.write);
        EXPECT_EQ(count, row.write_count);
        EXPECT_EQ(fs.complete_sync(&handle), row.sync);
        EXPECT_EQ(fs.read_ready(handle), row.read_ready);
        EXPECT_EQ(fs.write_ready(handle), row.write_ready);
        EXPECT_EQ(fs.notify_read_ready(&handle), row.notify_read_ready);

        /* not forwarded: the base's and the interface's own answers */
        EXPECT_EQ(fs.ftruncate(&handle, 0), Ftruncate_result::FTRUNCATE_ERR_NO_PERM);
        EXPECT_TRUE(fs.queue_read(&handle, 144));
        EXPECT_TRUE(fs.queue_sync(&handle));
        EXPECT_TRUE(fs.update_modification_timestamp(&handle, Timestamp{5}));
    }

    // A null handle is refused before the count is written, so 77 survives both calls. The ready
    // queries for reading and writing take a reference and have no null case.
    unsigned long count = 77;
    EXPECT_EQ(fs.complete_read(nullptr, Byte_range_ptr(data, sizeof(data)), count),
              Read_result::READ_ERR_INVALID);
    EXPECT_EQ(fs.write(nullptr, Const_byte_range_ptr(data, sizeof(data)), count),
              Write_result::WRITE_ERR_INVALID);
    EXPECT_EQ(fs.complete_sync(nullptr), Sync_result::SYNC_ERR_INVALID);
    EXPECT_FALSE(fs.notify_read_ready(nullptr));
    EXPECT_EQ(count, 77u);
}

// A write to the directory fails as invalid and leaves the count alone. The ready queries and sync
// succeed at once, so a caller never has to wait on a directory handle.
TEST_F(Single_file_system_test, directory_handle_refuses_writes_and_is_always_ready)
{
    Vfs_handle *handle  = opendir(fs);
    char data[8]        = {};
    unsigned long count = 77;

    EXPECT_EQ(fs.write(handle, Const_byte_range_ptr(data, sizeof(data)), count),
              Write_result::WRITE_ERR_INVALID);
    EXPECT_EQ(count, 77u);
    EXPECT_TRUE(fs.read_ready(*handle));
    EXPECT_TRUE(fs.write_ready(*handle));
    EXPECT_TRUE(fs.notify_read_ready(handle));
    EXPECT_EQ(fs.complete_sync(handle), Sync_result::SYNC_OK);

    fs.close(handle);
}

TEST_F(Single_file_system_test, closing_a_foreign_watch_handle_logs_and_throws_minus_one)
{
    struct Recorder : Tarnic::Log::Sink
    {
        std::vector<std::pair<Tarnic::Log::Type, std::string>> lines;
        void line(Tarnic::Log::Type type, char const *text) override
        {
            lines.emplace_back(type, text);
        }
    } recorder;

    // Built by hand, since watch on this file system returns no handle. Even one that names this
    // very file system as its owner is rejected by close.
    Vfs_watch_handle watch(fs, heap);
    // The call installs the recorder and returns the sink used before, which is needed to put it
    // back.
    Tarnic::Log::Sink *const previous = Tarnic::Log::log().sink(&recorder);

    int thrown = 0;
    // The exception is a plain int. Catching it here lets the old sink be restored afterwards.
    try {
        fs.close(&watch);
    } catch (int value) {
        thrown = value;
    }
    // Restored before the checks, because a failing ASSERT leaves the function and the log would
    // keep a pointer to the destroyed recorder.
    Tarnic::Log::log().sink(previous);

    EXPECT_EQ(thrown, -1);
    ASSERT_EQ(recorder.lines.size(), 1u);
    EXPECT_EQ(recorder.lines[0].first, Tarnic::Log::ERROR);
    EXPECT_EQ(recorder.lines[0].second, "watch handle closed at invalid file-system");
}

// The file keeps the name it took at construction: after a config naming it "other", "/capture" is
// still found and "/other" is not. The call also logs nothing and leaves the link to the next file
// system as it was.
TEST_F(Single_file_system_test, apply_config_changes_nothing)
{
    struct Recorder : Tarnic::Log::Sink
    {
        unsigned lines = 0;
        void line(Tarnic::Log::Type, char const *) override { lines++; }
    } recorder;

    /* a composition's link stays as it is, whatever the new node says */
    Test_file_system next{DATA_FILE, "data", RW, "<data name=\"next\"/>"};
    fs.next_fs = &next;

    Directory_service::Stat before{}, after{};
    // Asserted, because a record from a failed lookup would make the comparison below meaningless.
    ASSERT_EQ(fs.stat("/capture", before), Stat_result::OK);

    Tarnic::Log::Sink *const previous = Tarnic::Log::log().sink(&recorder);
    fs.apply_config(Tarnic::Xml_node("<data name=\"other\"><x/></data>", ~0UL));
    Tarnic::Log::log().sink(previous);

    ASSERT_EQ(fs.stat("/capture", after), Stat_result::OK);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.rwx.readable, before.rwx.readable);
    EXPECT_EQ(after.rwx.writeable, before.rwx.writeable);
    EXPECT_EQ(after.rwx.executable, before.rwx.executable);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_STREQ(fs.leaf_path("/capture"), "/capture");
    EXPECT_EQ(fs.leaf_path("/other"), nullptr);
    EXPECT_EQ(fs.next_fs, &next);
    EXPECT_EQ(recorder.lines, 0u);
    // The fixture's file system outlives the local one it points to, so the link is removed before
    // that one is destroyed.
    fs.next_fs = nullptr;
}
