// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: directory handles, opendir with and without
 * creation, and the merged listing.
 */
#include "dir_fixture.h"

using namespace Test;

namespace {

// Checks what a composition's directory handle shows and costs: the merged listing, how paths
// reach the children, creation through opendir, and what stays allocated afterwards. File_tree
// uses single-file children and keeps root as its last member, so the composition is destroyed
// before the factory that owns them; the scripted Tree adds a call list to compare. The usual path
// is to build a composition, open a handle, read entries by seek offset in steps of 144 and close
// the handle. Nested compositions come from the same allocator as handles, so they remain in the
// outstanding count while the tree exists.
struct File_tree
{
    Test_alloc alloc{};
    Test_env env{alloc};
    Plain_file_factory factory{};
    std::optional<Dir_file_system> root{};

    Dir_file_system &build(char const *config)
    {
        root.emplace(env, Xml_node(config, std::strlen(config) + 1), factory);
        return *root;
    }
};

// A failed opening is noted without ending the test, and null is returned, so callers check the
// handle with ASSERT_NE before using it.
Vfs_handle *opendir(Dir_file_system &fs, Allocator &alloc, char const *path)
{
    Vfs_handle *handle = nullptr;
    EXPECT_EQ(fs.opendir(path, false, &handle, alloc), Opendir_result::OK) << path;
    return handle;
}

} /* namespace */

/*
 * With single-file file systems as children
 */

TEST(Dir_listing, two_files_are_listed_then_the_end)
{
    File_tree t;
    Dir_file_system &fs = t.build("<vfs><file name=\"a\"/><file name=\"b\"/></vfs>");

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(t.alloc.outstanding(), 5u); /* the handle, two sub-handles, two elements */

    /* registry order: the sub-file-systems in the order they were opened, a then b */
    struct Row
    {
        // The offset is divided by 144 and rounded down: 143 is still entry 0 (a), 150 is entry 1
        // (b), and 288 and 1440 are entries 2 and 10, past the two files.
        unsigned long long seek;
        unsigned type;
        char const *name;
    } const rows[] = {
        {0, 4, "a"}, {144, 4, "b"}, {288, 0, ""}, {150, 4, "b"}, {143, 4, "a"}, {1440, 0, ""},
    };

    // The rows jump backwards too, so what a read returns must follow from its own seek offset and
    // not from the reads before it.
    for (Row const &row : rows) {
        Read const r = read_at(*handle, row.seek);
        EXPECT_EQ(r.result, Read_result::READ_OK) << row.seek;
        EXPECT_EQ(r.count, 144u) << row.seek;
        EXPECT_EQ(r.entry.type, row.type) << row.seek;
        EXPECT_STREQ(r.entry.name, row.name) << row.seek;
        EXPECT_EQ(r.byte_143, 0xaa) << row.seek << ": byte 143 is not written";
        if (row.type) {
            EXPECT_EQ(r.entry.readable, 1) << row.seek;
        }
    }

    /* the directory handle keeps the seek offset the reader set */
    EXPECT_EQ(handle->seek(), 1440u);

    fs.close(handle);
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

TEST(Dir_listing, nested_named_composition_lists_itself_in_its_parent)
{
    File_tree t;
    Dir_file_system &fs = t.build(
        "<vfs><file name=\"capture\"/><dir name=\".capture\"><file name=\"x\"/></dir></vfs>");

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);

    Read const first = read_at(*handle, 0);
    EXPECT_EQ(first.entry.type, 4u);
    EXPECT_STREQ(first.entry.name, "capture");

    // The nested composition answers for itself at its parent's root with a single directory
    // entry; its file x does not show at this level.
    Read const second = read_at(*handle, 144);
    EXPECT_EQ(second.entry.fileno, 1u);
    EXPECT_EQ(second.entry.type, 1u);
    EXPECT_EQ(second.entry.readable, 1);
    EXPECT_EQ(second.entry.writeable, 1);
    EXPECT_EQ(second.entry.executable, 1);
    EXPECT_STREQ(second.entry.name, ".capture");
    // The name has 8 characters and byte 8 is its terminator, which the string comparison covers.
    // Bytes 9 to 127 must be zero too, although the buffer was filled with 0xaa.
    for (unsigned i = 9; i < 128; i++) EXPECT_EQ(second.entry.name[i], 0) << i;

    EXPECT_EQ(read_at(*handle, 288).entry.type, 0u);
    fs.close(handle);

    /* inside the nested composition: its own file */
    handle = opendir(fs, t.alloc, "/.capture");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(listing(*handle), (std::vector<std::string>{"x"}));
    fs.close(handle);

    EXPECT_EQ(t.alloc.outstanding(), 1u); /* the nested composition */
}

TEST(Dir_listing, self_entry_name_is_cut_at_127_characters)
{
    std::string const name(200, 'n');
    std::string const config = "<vfs><dir name=\"" + name + "\"/></vfs>";

    File_tree t;
    Dir_file_system &fs = t.build(config.c_str());

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);
    Read const r = read_at(*handle, 0);
    // The 200 letters are cut to 127 so that the name's last byte stays zero. Building a string
    // from the array relies on that terminator.
    EXPECT_EQ(std::string(r.entry.name), name.substr(0, 127));
    EXPECT_EQ(r.byte_143, 0xaa);
    fs.close(handle);
}

/*
 * With scripted children
 */

TEST(Dir_listing, named_composition_at_its_parents_root_asks_nobody)
{
    Tree t;
    // m would list "inner" if it were asked, so that name in a read would show that the
    // composition did not answer by itself.
    t.factory.setup     = [](Script_fs &s) { s.listings["/"] = {"inner"}; };
    Dir_file_system &fs = t.build("<dir name=\"media\"><m/></dir>");

    Vfs_handle *handle = nullptr;
    ASSERT_EQ(fs.opendir("/", false, &handle, t.alloc), Opendir_result::OK);
    EXPECT_EQ(t.fs("m").open_handles, 0);

    struct Row
    {
        // The composition is the one entry here: offsets 0 and 143 are index 0, while 144 and 150
        // are index 1 and give the end.
        unsigned long long seek;
        unsigned type;
        char const *name;
    } const rows[] = {{0, 1, "media"}, {143, 1, "media"}, {144, 0, ""}, {150, 0, ""}};

    for (Row const &row : rows) {
        Read const r = read_at(*handle, row.seek);
        EXPECT_EQ(r.result, Read_result::READ_OK) << row.seek;
        EXPECT_EQ(r.count, 144u);
        EXPECT_EQ(r.entry.type, row.type) << row.seek;
        EXPECT_STREQ(r.entry.name, row.name) << row.seek;
        EXPECT_EQ(r.byte_143, 0xaa);
    }
    // Building has already cleared the list, so this covers both the opening and the reads, entry
    // counts included.
    EXPECT_TRUE(t.calls.empty());

    fs.close(handle);
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

TEST(Dir_listing, opendir_maps_the_path_and_allocates_only_on_success)
{
    struct Row
    {
        // The composition's own name is taken off and the rest goes to the child: "/media/x"
        // becomes "/x", and an empty rest becomes "/". A missing leading slash makes no
        // difference. "/mediax" shares the letters of the name but not the path element, so m is
        // not asked.
        char const *path;
        Opendir_result result;
        char const *asked; /* the path the child is asked, null: not asked */
    } const rows[] = {
        {"/media/x", Opendir_result::OK, "/x"},
        {"/media", Opendir_result::OK, "/"},
        {"media/", Opendir_result::OK, "/"},
        {"/media/y", Opendir_result::ERR_LOOKUP_FAILED, "/y"},
        {"/mediax", Opendir_result::ERR_LOOKUP_FAILED, nullptr},
        {"/other", Opendir_result::ERR_LOOKUP_FAILED, nullptr},
    };

    for (Row const &row : rows) {
        Tree t;
        t.factory.setup = [](Script_fs &s) {
            // There is no "/y", so m is asked for it and refuses; the composition then refuses as
            // well and frees its handle.
            s.listings["/"]  = {"x"};
            s.listings["/x"] = {"in_x"};
        };
        Dir_file_system &fs = t.build("<dir name=\"media\"><m/></dir>");

        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs.opendir(row.path, false, &handle, t.alloc), row.result) << row.path;
        EXPECT_EQ(calls_of(t.calls, "m opendir"),
                  row.asked ? Calls{std::string("m opendir ") + row.asked} : Calls{})
            << row.path;

        if (row.result == Opendir_result::OK) {
            ASSERT_NE(handle, nullptr);
            // The handle belongs to the composition, not to m, so it has to be closed through fs.
            // The casts bring both sides to the same base type for the comparison.
            EXPECT_EQ(&handle->ds(), static_cast<Directory_service *>(&fs));
            EXPECT_EQ(&handle->fs(), static_cast<File_io_service *>(&fs));
            EXPECT_EQ(handle->status_flags(), 0);
            EXPECT_EQ(t.fs("m").open_handles, 1);
            fs.close(handle);
            EXPECT_EQ(t.fs("m").open_handles, 0);
        } else {
            EXPECT_EQ(handle, nullptr) << row.path;
        }
        EXPECT_EQ(t.alloc.outstanding(), 0u) << row.path;
    }
}

TEST(Dir_listing, top_level_root_opens_even_where_nobody_has_it)
{
    Tree t;
    Dir_file_system &fs = t.build("<vfs><a/><b/></vfs>");

    Vfs_handle *handle = nullptr;
    ASSERT_EQ(fs.opendir("/", false, &handle, t.alloc), Opendir_result::OK);
    // Both children are asked and both refuse, since neither has a listing; the root opens all the
    // same, with no sub-handles.
    EXPECT_EQ(t.calls, (Calls{"a opendir /", "b opendir /"}));
    EXPECT_EQ(read_at(*handle, 0).entry.type, 0u);
    fs.close(handle);

    /* a top-level composition's empty path is its root too */
    ASSERT_EQ(fs.opendir("", false, &handle, t.alloc), Opendir_result::OK);
    fs.close(handle);
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

TEST(Dir_listing, listing_follows_the_registry_and_lists_duplicates_twice)
{
    Tree t;
    t.factory.setup = [](Script_fs &s) {
        // An empty listing still counts as an existing directory, so b gets a sub-handle that
        // contributes no entries. e has no "/d" and gets none.
        if (s.name == "a") s.listings["/d"] = {"same"};
        if (s.name == "b") s.listings["/d"] = {};
        if (s.name == "c") s.listings["/d"] = {"same", "c1"};
    };
    Dir_file_system &fs = t.build("<vfs><a/><b/><c/><e/></vfs>");

    Vfs_handle *handle = opendir(fs, t.alloc, "/d");
    ASSERT_NE(handle, nullptr);
    // One for the handle, and a sub-handle plus its registry element for a, b and c: 1 + 3 * 2 =
    // 7.
    EXPECT_EQ(t.alloc.outstanding(), 7u);

    /* configuration order: a, b (empty), c */
    EXPECT_EQ(listing(*handle), (std::vector<std::string>{"same", "same", "c1"}));

    /* entry 2 is c's entry 1: c's sub-handle gets seek 144 and is asked alone */
    t.calls.clear();
    // a holds 1 entry and b none, so index 2 minus 1 leaves index 1 in c, which is offset 144
    // there.
    Read const r = read_at(*handle, 2 * 144);
    EXPECT_STREQ(r.entry.name, "c1");
    EXPECT_EQ(r.entry.fileno, 101u);
    EXPECT_EQ(calls_of(t.calls, "c queue_read"), (Calls{"c queue_read 144 144 /d"}));
    EXPECT_EQ(calls_of(t.calls, "c complete_read"), (Calls{"c complete_read 144 /d"}));
    EXPECT_TRUE(calls_of(t.calls, "a queue_read").empty());
    EXPECT_TRUE(calls_of(t.calls, "a complete_read").empty());

    fs.close(handle);
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

TEST(Dir_listing, entry_count_is_asked_with_the_normalised_relative_path)
{
    Tree t;
    Dir_file_system &fs = t.build("<dir name=\"media\"><m/></dir>");

    /* the sub-file-system opens the path as given, the count is asked for the stored one */
    t.fs("m").listings["//x/."] = {"e"};
    Vfs_handle *handle          = opendir(fs, t.alloc, "/media//x/.");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(calls_of(t.calls, "m opendir"), (Calls{"m opendir //x/."}));
    t.calls.clear();

    read_at(*handle, 0);
    EXPECT_EQ(calls_of(t.calls, "m num_dirent"), (Calls{"m num_dirent /x/"}));
    fs.close(handle);
}

TEST(Dir_listing, entry_counts_and_their_sum_are_signed_32_bit_numbers)
{
    struct Row
    {
        // b0 moves with the count reported for a: index 2 after a count of 2, index 1 after 1,
        // where a1 is no longer reached, and index 0 after 0. With -1, adding b's 1 brings the sum
        // to 0, so index 0 is already past the end and nothing is listed.
        unsigned long long count_of_a; /* a lists a0 and a1, b lists b0 */
        std::vector<std::string> names;
    } const rows[] = {
        {2, {"a0", "a1", "b0"}},
        /* the low 32 bits: 1 */
        {(1ULL << 32) + 1, {"a0", "b0"}},
        /* 0: a holds nothing */
        {1ULL << 32, {"b0"}},
        /* -1: a holds nothing, and b's entry lies below the running count */
        {0xffffffffULL, {}},
    };
    for (Row const &row : rows) {
        Tree t;
        t.factory.setup = [&](Script_fs &s) {
            if (s.name == "a") {
                s.listings["/d"]      = {"a0", "a1"};
                // Replaces just the answer of num_dirent; a still has both names, so what goes
                // missing follows from the count.
                s.dirent_counts["/d"] = row.count_of_a;
            }
            if (s.name == "b") s.listings["/d"] = {"b0"};
        };
        Dir_file_system &fs = t.build("<vfs><a/><b/></vfs>");

        Vfs_handle *handle = opendir(fs, t.alloc, "/d");
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(listing(*handle), row.names) << row.count_of_a;
        fs.close(handle);
    }
}

TEST(Dir_listing, small_buffer_is_refused_and_writes_nothing)
{
    Tree t;
    t.factory.setup     = [](Script_fs &s) { s.listings["/"] = {"a"}; };
    Dir_file_system &fs = t.build("<vfs><a/></vfs>");

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);

    std::vector<char> buf(143, (char)0xaa);
    fs.queue_read(handle, 143);
    unsigned long count = 5;
    EXPECT_EQ(fs.complete_read(handle, Byte_range_ptr(buf.data(), buf.size()), count),
              Read_result::READ_ERR_INVALID);
    EXPECT_EQ(count, 0u);
    // A refusal must not leave a partial entry behind, so the filler is checked byte by byte.
    for (char c : buf) EXPECT_EQ((unsigned char)c, 0xaa);

    /* the queued read is still there for a buffer that fits */
    char big[144];
    // No new queue_read is made: the refusal left the selected sub-handle in place.
    EXPECT_EQ(fs.complete_read(handle, Byte_range_ptr(big, sizeof(big)), count),
              Read_result::READ_OK);
    // An entry's name begins at byte 15.
    EXPECT_STREQ(big + 15, "a");

    /* a null handle is refused too */
    EXPECT_EQ(fs.complete_read(nullptr, Byte_range_ptr(big, sizeof(big)), count),
              Read_result::READ_ERR_INVALID);
    EXPECT_EQ(count, 0u);

    fs.close(handle);
}

TEST(Dir_listing, unfinished_read_is_asked_again)
{
    Tree t;
    t.factory.setup       = [](Script_fs &s) { s.listings["/"] = {"late"}; };
    Dir_file_system &fs   = t.build("<vfs><a/></vfs>");
    // Two calls get READ_QUEUED; the script is then empty, so the third delivers the entry.
    t.fs("a").read_script = {Read_result::READ_QUEUED, Read_result::READ_QUEUED};

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);
    t.calls.clear();

    char buf[144];
    unsigned long count = 0;
    // Queued once for three completions: READ_QUEUED keeps the sub-handle selected, so repeating
    // complete_read is enough.
    EXPECT_TRUE(fs.queue_read(handle, 144));
    EXPECT_EQ(fs.complete_read(handle, Byte_range_ptr(buf, 144), count), Read_result::READ_QUEUED);
    EXPECT_EQ(fs.complete_read(handle, Byte_range_ptr(buf, 144), count), Read_result::READ_QUEUED);
    EXPECT_EQ(fs.complete_read(handle, Byte_range_ptr(buf, 144), count), Read_result::READ_OK);
    EXPECT_STREQ(buf + 15, "late");
    EXPECT_EQ(calls_of(t.calls, "a complete_read").size(), 3u);

    /* the step has ended: without a new queue_read the listing is at its end */
    t.calls.clear();
    // Delivering the entry deselected the sub-handle, so the composition writes the end entry
    // itself and a is not asked.
    EXPECT_EQ(fs.complete_read(handle, Byte_range_ptr(buf, 144), count), Read_result::READ_OK);
    EXPECT_EQ(((Dirent *)buf)->type, 0u);
    EXPECT_TRUE(t.calls.empty());

    fs.close(handle);
}

TEST(Dir_listing, other_read_results_are_passed_on_and_end_the_step)
{
    Tree t;
    t.factory.setup       = [](Script_fs &s) { s.listings["/"] = {"x"}; };
    Dir_file_system &fs   = t.build("<vfs><a/></vfs>");
    t.fs("a").read_script = {Read_result::READ_ERR_IO};

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);

    Read const r = read_at(*handle, 0);
    EXPECT_EQ(r.result, Read_result::READ_ERR_IO);

    char buf[144];
    unsigned long count = 0;
    // The script is used up, so a would deliver "x" if it were asked again. Getting the end entry
    // shows that the error, too, deselected the sub-handle.
    EXPECT_EQ(fs.complete_read(handle, Byte_range_ptr(buf, 144), count), Read_result::READ_OK);
    EXPECT_EQ(((Dirent *)buf)->type, 0u);
    fs.close(handle);
}

TEST(Dir_listing, refused_queue_read_keeps_the_sub_handle_selected)
{
    Tree t;
    t.factory.setup             = [](Script_fs &s) { s.listings["/"] = {"x"}; };
    Dir_file_system &fs         = t.build("<vfs><a/></vfs>");
    t.fs("a").queue_read_answer = false;

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);

    EXPECT_FALSE(fs.queue_read(handle, 144));

    char buf[144];
    unsigned long count = 0;
    EXPECT_EQ(fs.complete_read(handle, Byte_range_ptr(buf, 144), count), Read_result::READ_OK);
    EXPECT_STREQ(buf + 15, "x");

    /* beyond the last entry nobody is selected and the read is queued at once */
    handle->seek(144);
    t.calls.clear();
    // True although a would still answer false: index 1 is past a's single entry, so no child is
    // involved and the end entry can be read at once.
    EXPECT_TRUE(fs.queue_read(handle, 144));
    EXPECT_TRUE(calls_of(t.calls, "a queue_read").empty());
    fs.close(handle);
}

TEST(Dir_listing, read_ready_handler_is_handed_to_the_selected_sub_handle)
{
    struct Handler : Read_ready_response_handler
    {
        void read_ready_response() override {}
    } h;

    Tree t;
    t.factory.setup     = [](Script_fs &s) { s.listings["/"] = {"x"}; };
    Dir_file_system &fs = t.build("<vfs><a/><b/></vfs>");

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);

    /* without a handler of its own, the sub-handle gets none */
    read_at(*handle, 0);
    EXPECT_EQ(t.fs("a").queued_with, nullptr);

    /* entry 1 is b's, the second sub-handle in registry order */
    handle->handler(&h);
    EXPECT_EQ(handle->read_ready_handler(), &h);
    read_at(*handle, 144);
    EXPECT_EQ(t.fs("b").queued_with, &h);
    EXPECT_EQ(t.fs("a").queued_with, nullptr);

    fs.close(handle);
}

TEST(Dir_listing, readiness_of_own_and_foreign_handles)
{
    Tree t;
    Dir_file_system &fs  = t.build("<vfs><a/></vfs>");
    Script_fs &a         = t.fs("a");
    a.open_answers["/f"] = Open_result::OK;
    // These are the same answers that the composition gives for its own handle, so at first it is
    // the call list that tells who answered.
    a.read_ready_answer  = true;
    a.write_ready_answer = false;
    a.notify_answer      = true;

    Vfs_handle *own = opendir(fs, t.alloc, "/");
    ASSERT_NE(own, nullptr);
    t.calls.clear();
    // A handle of the composition itself is readable, not writeable, and gets a yes to the
    // notification, without a child being asked.
    EXPECT_TRUE(fs.read_ready(*own));
    EXPECT_FALSE(fs.write_ready(*own));
    EXPECT_TRUE(fs.notify_read_ready(own));
    EXPECT_TRUE(t.calls.empty());

    Vfs_handle *file = nullptr;
    // The file's handle comes straight from a, not wrapped, so its ds() is a and the composition
    // forwards the questions there.
    ASSERT_EQ(fs.open("/f", 0, &file, t.alloc), Open_result::OK);
    t.calls.clear();
    EXPECT_TRUE(fs.read_ready(*file));
    EXPECT_FALSE(fs.write_ready(*file));
    EXPECT_TRUE(fs.notify_read_ready(file));
    EXPECT_EQ(t.calls, (Calls{"a read_ready ", "a write_ready ", "a notify_read_ready "}));

    // Turned round, the answers now differ from those for an own handle, so they must come from a.
    a.read_ready_answer  = false;
    a.write_ready_answer = true;
    a.notify_answer      = false;
    EXPECT_FALSE(fs.read_ready(*file));
    EXPECT_TRUE(fs.write_ready(*file));
    EXPECT_FALSE(fs.notify_read_ready(file));
    EXPECT_FALSE(fs.notify_read_ready(nullptr));

    /* the composition does not close what it did not make */
    t.calls.clear();
    fs.close(file);
    // The cast picks the overload: close also takes a watch handle, and a bare nullptr would fit
    // both.
    fs.close((Vfs_handle *)nullptr);
    EXPECT_TRUE(t.calls.empty());
    // The file must be closed by its maker; otherwise it would stay in the outstanding count
    // below.
    a.close(file);

    fs.close(own);
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

TEST(Dir_listing, directory_handle_path_errors_leave_nothing_allocated)
{
    Tree t;
    Dir_file_system &fs = t.build("<vfs><a/></vfs>");

    /* a relative path that the handle's path buffer cannot hold names no directory */
    std::string const path(600, 'x');
    Vfs_handle *handle = nullptr;
    EXPECT_EQ(fs.opendir(path.c_str(), false, &handle, t.alloc), Opendir_result::ERR_LOOKUP_FAILED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

/*
 * Paths the directory handle cannot keep, and names with dots
 */

TEST(Dir_listing, a_path_too_long_for_a_handle_names_no_directory_in_any_operation)
{
    /* /A/B/C/D is 511 characters long, /A/B/C/E 512 */
    std::string const a(127, 'a'), b(127, 'b'), c(127, 'c'), d(126, 'd'), e(127, 'e');
    std::string const config = "<vfs><dir name=\"" + a + "\"><dir name=\"" + b + "\"><dir name=\"" +
                               c + "\"><dir name=\"" + d +
                               "\"><file name=\"f\"/></dir><dir name=\"" + e +
                               "\"><file name=\"g\"/></dir></dir></dir></dir></vfs>";
    // Three times a slash and 127 letters make 384 characters; another slash with d's 126 makes
    // 511, with e's 127 makes 512.
    std::string const parent  = "/" + a + "/" + b + "/" + c;
    std::string const longest = parent + "/" + d, too_long = parent + "/" + e;
    ASSERT_EQ(longest.size(), 511u);

    File_tree t;
    Dir_file_system &fs = t.build(config.c_str());

    Vfs_handle *handle = opendir(fs, t.alloc, longest.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(listing(*handle), (std::vector<std::string>{"f"}));
    fs.close(handle);

    /* the directory one character longer shows in its parent's listing */
    handle = opendir(fs, t.alloc, parent.c_str());
    ASSERT_NE(handle, nullptr);
    // The parent's path has 384 characters and fits. e lists itself by name, so no handle has to
    // keep the longer path.
    EXPECT_EQ(listing(*handle), (std::vector<std::string>{d, e}));
    fs.close(handle);

    /* every operation agrees on a path that no handle can keep; nothing stays allocated */
    struct Row
    {
        // The second row drops the leading slash and has 511 characters, yet it is refused like
        // the first: a relative path is measured with the slash it lacks.
        std::string path;
        Stat_result stat;
        Open_result open;
    } const rows[] = {
        {too_long, Stat_result::ERR_NO_ENTRY, Open_result::ERR_NO_ENTRY},
        {too_long.substr(1), Stat_result::ERR_NO_ENTRY, Open_result::ERR_NO_ENTRY},
        {std::string(600, '/'), Stat_result::ERR_NO_ENTRY, Open_result::ERR_NO_ENTRY},
        /* a file below it is still a file (these files refuse every open) */
        {too_long + "/g", Stat_result::OK, Open_result::ERR_NO_ENTRY},
    };
    // A baseline instead of 0, since the nested compositions stay allocated as long as the tree.
    unsigned long const outstanding = t.alloc.outstanding();
    for (Row const &row : rows) {
        SCOPED_TRACE(row.path.substr(0, 8) + "... of " + std::to_string(row.path.size()));
        char const *const path = row.path.c_str();

        Directory_service::Stat st{};
        EXPECT_EQ(fs.stat(path, st), row.stat);
        EXPECT_FALSE(fs.directory(path));
        EXPECT_EQ(fs.num_dirent(path), 0u);

        Vfs_handle *none = nullptr;
        EXPECT_EQ(fs.opendir(path, false, &none, t.alloc), Opendir_result::ERR_LOOKUP_FAILED);
        EXPECT_EQ(none, nullptr);

        Vfs_handle *file = nullptr;
        EXPECT_EQ(fs.open(path, 0, &file, t.alloc), row.open);
        // Closed through the file system that made it, because the composition does not close its
        // children's handles. The rows expect refusals, so this runs just when an expectation has
        // failed.
        if (file) file->ds().close(file);
        EXPECT_EQ(t.alloc.outstanding(), outstanding);
    }
}

TEST(Dir_listing, a_dot_at_the_end_of_a_name_stays_part_of_it)
{
    File_tree t;
    // The directory names differ by trailing dots alone. If a dot at the end of a name were
    // dropped like the path element ".", "/a." and "/a.." would lead to the wrong directory.
    Dir_file_system &fs = t.build("<vfs><dir name=\"a.\"><file name=\"in-a-dot\"/></dir>"
                                  "<dir name=\"a..\"><file name=\"in-a-dot-dot\"/></dir>"
                                  "<dir name=\"a\"><file name=\"in-a\"/></dir></vfs>");

    struct Row
    {
        char const *path;
        std::vector<std::string> names;
    } const rows[] = {
        {"/a.", {"in-a-dot"}},
        {"/a..", {"in-a-dot-dot"}},
        {"/a", {"in-a"}},
    };
    for (Row const &row : rows) {
        Vfs_handle *handle = opendir(fs, t.alloc, row.path);
        ASSERT_NE(handle, nullptr) << row.path;
        EXPECT_EQ(listing(*handle), row.names) << row.path;
        fs.close(handle);
    }
}

/*
 * Creation
 */

TEST(Dir_listing, creation_results)
{
    using D = Opendir_result;
    struct Row
    {
        char const *what;
        char const *path;
        // First a's answer, then b's. A failure does not end the search: ERR_NO_SPACE is kept
        // while b is asked, then gives way to b's ERR_NAME_TOO_LONG but not to b's
        // ERR_PERMISSION_DENIED. Success ends it at once.
        std::vector<D> answers; /* of a and b to the creation */
        D result;
        // Counts both children together: 0 where the composition decides by itself, 1 where a
        // succeeds and b is spared, otherwise 2.
        unsigned asked; /* creation requests */
    } const rows[] = {
        {"root", "/", {D::OK, D::OK}, D::ERR_PERMISSION_DENIED, 0},
        {"outside", "/other/n", {D::OK, D::OK}, D::ERR_LOOKUP_FAILED, 0},
        {"the directory itself", "/media", {D::OK, D::OK}, D::ERR_NODE_ALREADY_EXISTS, 0},
        {"a known file", "/media/file", {D::OK, D::OK}, D::ERR_NODE_ALREADY_EXISTS, 0},
        {"nobody",
         "/media/n",
         {D::ERR_LOOKUP_FAILED, D::ERR_LOOKUP_FAILED},
         D::ERR_LOOKUP_FAILED,
         2},
        {"refused",
         "/media/n",
         {D::ERR_PERMISSION_DENIED, D::ERR_LOOKUP_FAILED},
         D::ERR_PERMISSION_DENIED,
         2},
        {"pending failure",
         "/media/n",
         {D::ERR_NO_SPACE, D::ERR_PERMISSION_DENIED},
         D::ERR_NO_SPACE,
         2},
        {"later failure",
         "/media/n",
         {D::ERR_NO_SPACE, D::ERR_NAME_TOO_LONG},
         D::ERR_NAME_TOO_LONG,
         2},
        {"made by a", "/media/n", {D::OK, D::OK}, D::OK, 1},
        {"made by b", "/media/n", {D::ERR_NO_SPACE, D::OK}, D::OK, 2},
    };

    for (Row const &row : rows) {
        Tree t;
        t.factory.setup = [&](Script_fs &s) {
            // A leaf in both children makes "/media/file" an existing node, so the refusal comes
            // before a child is asked to create it.
            s.leaves                = {"/file"};
            s.create_answers["/n"]  = row.answers[s.name == "a" ? 0 : 1];
            s.opendir_answers["/n"] = Opendir_result::OK; /* it exists once made */
        };
        Dir_file_system &fs = t.build("<dir name=\"media\"><a/><b/></dir>");

        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs.opendir(row.path, true, &handle, t.alloc), row.result) << row.what;
        EXPECT_EQ(calls_of(t.calls, "a create").size() + calls_of(t.calls, "b create").size(),
                  row.asked)
            << row.what;

        if (row.result == D::OK) {
            /* the made handle was closed again, and the directory opened in both */
            ASSERT_NE(handle, nullptr);
            EXPECT_EQ(t.fs("a").open_handles + t.fs("b").open_handles, 2) << row.what;
            // Both are opened whichever of them made the directory, because the listing merges
            // what the children hold there.
            EXPECT_EQ(calls_of(t.calls, "a opendir"), (Calls{"a opendir /n"}));
            EXPECT_EQ(calls_of(t.calls, "b opendir"), (Calls{"b opendir /n"}));
            fs.close(handle);
        } else {
            EXPECT_EQ(handle, nullptr) << row.what;
        }
        EXPECT_EQ(t.alloc.outstanding(), 0u) << row.what;
    }
}

TEST(Dir_listing, creation_in_an_empty_composition_finds_nothing)
{
    Tree t;
    Dir_file_system &fs = t.build("<vfs/>");
    Vfs_handle *handle  = nullptr;
    EXPECT_EQ(fs.opendir("/n", true, &handle, t.alloc), Opendir_result::ERR_LOOKUP_FAILED);
    EXPECT_EQ(fs.opendir("/", true, &handle, t.alloc), Opendir_result::ERR_PERMISSION_DENIED);
    EXPECT_EQ(handle, nullptr);
}

/*
 * Exhaustion while opening: every allocation of a three-child opendir fails
 * in turn, once with each exception; the result is 4 or 5 and nothing stays
 * allocated, also when the children throw or answer with results themselves.
 */
TEST(Dir_listing, opendir_turns_exhaustion_into_results_and_leaks_nothing)
{
    struct Row
    {
        Failure failure;
        Opendir_result result;
    } const rows[] = {
        {Failure::OUT_OF_RAM, Opendir_result::ERR_OUT_OF_RAM},
        {Failure::OUT_OF_CAPS, Opendir_result::ERR_OUT_OF_CAPS},
    };

    for (Row const &row : rows) {
        // A top-level root opens even if the children refuse it, so "/" checks that exhaustion is
        // not mistaken for such a refusal.
        for (char const *path : {"/", "/d"}) {
            /* allocations: the handle, then per child its sub-handle and the element */
            for (unsigned long n = 1; n <= 7; n++) {
                Tree t;
                t.factory.setup = [](Script_fs &s) {
                    s.listings["/"]  = {"e"};
                    s.listings["/d"] = {"e"};
                };
                Dir_file_system &fs = t.build("<vfs><a/><b/><c/></vfs>");
                // Armed after building, so the failure hits the opening. For n = 3, a's sub-handle
                // exists but its registry element cannot be made, so the sub-handle has to be
                // closed as well as the handle freed.
                t.alloc.fail_at(n, row.failure);

                Vfs_handle *handle = nullptr;
                EXPECT_EQ(fs.opendir(path, false, &handle, t.alloc), row.result)
                    << path << " failing allocation " << n;
                EXPECT_EQ(handle, nullptr);
                EXPECT_EQ(t.alloc.outstanding(), 0u) << path << " failing allocation " << n;
                for (char const *name : {"a", "b", "c"})
                    EXPECT_EQ(t.fs(name).open_handles, 0) << name << " " << n;
            }
        }
    }
}

TEST(Dir_listing, exhaustion_answered_by_a_child_ends_the_opening)
{
    Tree t;
    t.factory.setup = [](Script_fs &s) {
        s.listings["/d"] = {"e"};
        // Takes precedence over the listing set just before, so b fails between two children that
        // would succeed.
        if (s.name == "b") s.opendir_answers["/d"] = Opendir_result::ERR_OUT_OF_CAPS;
    };
    Dir_file_system &fs = t.build("<vfs><a/><b/><c/></vfs>");

    Vfs_handle *handle = nullptr;
    // Unlike ERR_LOOKUP_FAILED, which just leaves a child out, exhaustion stops the opening: a's
    // sub-handle is closed and c is not asked.
    EXPECT_EQ(fs.opendir("/d", false, &handle, t.alloc), Opendir_result::ERR_OUT_OF_CAPS);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(calls_of(t.calls, "c opendir").empty());
    EXPECT_EQ(calls_of(t.calls, "a close"), (Calls{"a close /d"}));
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

TEST(Dir_listing, closing_closes_every_sub_handle_through_its_own_file_system)
{
    Tree t;
    t.factory.setup     = [](Script_fs &s) { s.listings["/"] = {}; };
    Dir_file_system &fs = t.build("<vfs><a/><dir name=\"n\"><b/></dir><c/></vfs>");

    Vfs_handle *handle = opendir(fs, t.alloc, "/");
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(t.fs("a").open_handles, 1);
    EXPECT_EQ(t.fs("b").open_handles, 0); /* n lists itself without asking b */
    EXPECT_EQ(t.fs("c").open_handles, 1);

    t.calls.clear();
    // The sub-handle for n goes back through n, as those of a and c go back through them; one left
    // behind would show in the outstanding count below.
    fs.close(handle);
    EXPECT_EQ(t.fs("a").open_handles, 0);
    EXPECT_EQ(t.fs("c").open_handles, 0);
    EXPECT_EQ(calls_of(t.calls, "a close").size(), 1u);
    EXPECT_EQ(calls_of(t.calls, "c close").size(), 1u);
    EXPECT_EQ(t.alloc.outstanding(), 1u); /* the nested composition */
}
