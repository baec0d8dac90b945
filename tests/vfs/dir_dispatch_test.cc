// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: path dispatch and the combination rules.
 */
#include "dir_fixture.h"

#include <algorithm>

using namespace Test;

namespace {

// The device field of a stat holds the address of the file system that answered; this gives the
// number to compare it with.
unsigned long long address_of(void const *p) { return (unsigned long long)(unsigned long)p; }

} /* namespace */

// A composition answers for its own path itself and passes on only what lies below. The device and
// the call log together show who answered.
TEST(Dir_dispatch, stat_answers_for_the_directory_itself_and_asks_the_rest)
{
    Tree t;
    t.factory.setup = [](Script_fs &s) {
        // Only data knows /data; m has no answers, so a success for /media has to come from the
        // nested composition itself.
        if (s.name == "data") s.stat_answers["/data"] = Stat_result::OK;
    };
    Dir_file_system &fs = t.build("<vfs><data/><dir name=\"media\"><m/></dir></vfs>");
    Dir_file_system::Stat st{};

    /* the root itself: nobody is asked */
    std::memset(&st, 0xff, sizeof(st));
    // st was filled with ones just before, so the zeros checked below prove that the directory
    // writes these fields instead of leaving them.
    EXPECT_EQ(fs.stat("/", st), Stat_result::OK);
    EXPECT_TRUE(t.calls.empty());
    EXPECT_EQ(st.size, 0u);
    EXPECT_EQ(st.type, Node_type::DIRECTORY);
    EXPECT_TRUE(st.rwx.readable && st.rwx.writeable && st.rwx.executable);
    EXPECT_EQ(st.inode, 1u);
    EXPECT_EQ(st.device, address_of(&fs));
    EXPECT_EQ(st.modification_time, 0u);

    /* the empty path of a top-level composition is the directory itself too */
    EXPECT_EQ(fs.stat("", st), Stat_result::OK);
    EXPECT_TRUE(t.calls.empty());

    // data is the first entry and answers, which ends the walk.
    EXPECT_EQ(fs.stat("/data", st), Stat_result::OK);
    EXPECT_EQ(st.device, address_of(&t.fs("data")));
    EXPECT_EQ(t.calls, (Calls{"data stat /data"}));

    /* the nested composition answers for itself with its own address */
    t.calls.clear();
    // Filled once more, so that values left by the earlier answers cannot pass for those of media.
    std::memset(&st, 0xff, sizeof(st));
    EXPECT_EQ(fs.stat("/media", st), Stat_result::OK);
    // The list is walked in order, so data is asked about /media first. It does not know the path,
    // and media then answers without asking m.
    EXPECT_EQ(t.calls, (Calls{"data stat /media"}));
    // The test has no pointer to the nested composition, so it checks that the device is neither
    // of the two addresses it knows.
    EXPECT_NE(st.device, address_of(&fs));
    EXPECT_NE(st.device, address_of(&t.fs("data")));
    EXPECT_EQ(st.inode, 1u);
    EXPECT_EQ(st.type, Node_type::DIRECTORY);
    EXPECT_EQ(st.size, 0u);

    /* /mediax reaches nobody inside media */
    t.calls.clear();
    EXPECT_EQ(fs.stat("/mediax", st), Stat_result::ERR_NO_ENTRY);
    EXPECT_EQ(t.calls, (Calls{"data stat /mediax"}));

    t.calls.clear();
    EXPECT_EQ(fs.stat("/nothing", st), Stat_result::ERR_NO_ENTRY);
    EXPECT_EQ(t.calls, (Calls{"data stat /nothing"}));
}

// Only not-found moves the walk on. In the second row the refusal by a stands, although b and c
// would both say OK.
TEST(Dir_dispatch, stat_stops_at_the_first_answer_other_than_not_found)
{
    struct Row
    {
        std::vector<Stat_result> answers;
        Stat_result result;
        unsigned asked;
    } const rows[] = {
        {{Stat_result::ERR_NO_ENTRY, Stat_result::OK, Stat_result::OK}, Stat_result::OK, 2},
        {{Stat_result::ERR_NO_PERM, Stat_result::OK, Stat_result::OK}, Stat_result::ERR_NO_PERM, 1},
        {{Stat_result::ERR_NO_ENTRY, Stat_result::ERR_NO_ENTRY, Stat_result::ERR_NO_PERM},
         Stat_result::ERR_NO_PERM,
         3},
        {{Stat_result::ERR_NO_ENTRY, Stat_result::ERR_NO_ENTRY, Stat_result::ERR_NO_ENTRY},
         Stat_result::ERR_NO_ENTRY,
         3},
    };

    for (Row const &row : rows) {
        Tree t;
        Dir_file_system &fs          = t.build("<vfs><a/><b/><c/></vfs>");
        t.fs("a").stat_answers["/x"] = row.answers[0];
        t.fs("b").stat_answers["/x"] = row.answers[1];
        t.fs("c").stat_answers["/x"] = row.answers[2];

        Dir_file_system::Stat st{};
        EXPECT_EQ(fs.stat("/x", st), row.result) << row.asked;
        // The number of calls shows where the walk ended: in the first row a and b are asked, and
        // the OK scripted for c is not reached.
        EXPECT_EQ(t.calls.size(), row.asked);

        /* what a refusing sub-file-system wrote stays */
        EXPECT_EQ(st.inode, 42u);
    }
}

TEST(Dir_dispatch, directory_and_num_dirent)
{
    Tree t;
    t.factory.setup = [](Script_fs &s) {
        s.listings["/"] = {"one", "two"};
        if (s.name == "a") s.listings["/sub"] = {"x"};
    };
    Dir_file_system &fs = t.build("<vfs><a/><dir name=\"media\"><m/></dir><b/></vfs>");

    /* "/" is a directory without asking anyone, in every composition */
    EXPECT_TRUE(fs.directory("/"));
    EXPECT_TRUE(t.calls.empty());

    // /media and /media/ both name the nested composition. /sub is a directory through the listing
    // of a, while /mediax only shares its first letters with media and is known to nobody.
    EXPECT_TRUE(fs.directory("/media"));
    EXPECT_TRUE(fs.directory("/media/"));
    EXPECT_TRUE(fs.directory("/sub"));
    EXPECT_FALSE(fs.directory("/mediax"));
    EXPECT_FALSE(fs.directory("/none"));

    /* a and b count two each, media one for itself */
    t.calls.clear();
    // Two from a, one for media and two from b make 5. m is not asked, and the equal names in a
    // and b are not merged.
    EXPECT_EQ(fs.num_dirent("/"), 5u);
    EXPECT_EQ(t.calls, (Calls{"a num_dirent /", "b num_dirent /"}));

    /* inside media: its own root is "/" */
    EXPECT_EQ(fs.num_dirent("/media"), 2u);
    EXPECT_EQ(fs.num_dirent("/media/"), 2u);
    EXPECT_EQ(fs.num_dirent("/sub"), 1u);
    // An unknown path counts 0, the same as an empty directory, so the count alone does not tell
    // the two apart.
    EXPECT_EQ(fs.num_dirent("/none"), 0u);
}

// Seen from outside, a named composition is one entry, so / counts 1 without a question to m. At
// its own path it asks m about /, although nothing is left of the path once the name is taken off.
TEST(Dir_dispatch, num_dirent_of_a_named_composition)
{
    struct Row
    {
        char const *path;
        unsigned long long count;
        char const *asked; /* the path the child is asked about, null: not asked */
    } const rows[] = {
        {"/", 1, nullptr},     {"/media", 3, "/"},      {"media", 3, "/"},
        {"/media/d", 0, "/d"}, {"/mediax", 0, nullptr}, {"/other", 0, nullptr},
    };

    for (Row const &row : rows) {
        Tree t;
        t.factory.setup     = [](Script_fs &s) { s.listings["/"] = {"1", "2", "3"}; };
        Dir_file_system &fs = t.build("<dir name=\"media\"><m/></dir>");

        EXPECT_EQ(fs.num_dirent(row.path), row.count) << row.path;
        // A null asked stands for an empty log: these counts have to come from the composition
        // alone.
        EXPECT_EQ(t.calls, row.asked ? Calls{std::string("m num_dirent ") + row.asked} : Calls{})
            << row.path;
    }
}

// With no entries there is nobody to answer, so each operation has to return its own form of
// not-found: a null pointer, false, an invalid capability or the matching error code.
TEST(Dir_dispatch, empty_composition_below_its_own_path)
{
    Tree t;
    Dir_file_system &fs = t.build("<dir name=\"e\"/>");
    Dir_file_system::Stat st{};
    Vfs_handle *handle = nullptr;

    EXPECT_EQ(fs.leaf_path("/e/x"), nullptr);
    EXPECT_EQ(fs.stat("/e/x", st), Stat_result::ERR_NO_ENTRY);
    EXPECT_FALSE(fs.directory("/e/x"));
    EXPECT_EQ(fs.open("/e/x", 0, &handle, t.alloc), Open_result::ERR_NO_ENTRY);
    EXPECT_EQ(fs.openlink("/e/x", false, &handle, t.alloc), Openlink_result::ERR_LOOKUP_FAILED);
    EXPECT_EQ(fs.unlink("/e/x"), Unlink_result::ERR_NO_ENTRY);
    EXPECT_EQ(fs.rename("/e/x", "/e/y"), Rename_result::ERR_NO_ENTRY);
    EXPECT_FALSE(fs.dataspace("/e/x").valid());
    EXPECT_EQ(fs.num_dirent("/e"), 0u);
    // No call above succeeded, so the handle pointer is still null and the allocator has nothing
    // to take back.
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

// A top-level composition hands paths down unchanged, yet null counts as outside and has to be
// stopped before a sees it.
TEST(Dir_dispatch, null_path_at_the_top_level_is_outside)
{
    Tree t;
    Dir_file_system &fs = t.build("<vfs><a/></vfs>");
    Dir_file_system::Stat st{};
    Vfs_handle *handle = nullptr;

    EXPECT_EQ(fs.leaf_path(nullptr), nullptr);
    EXPECT_EQ(fs.stat(nullptr, st), Stat_result::ERR_NO_ENTRY);
    EXPECT_EQ(fs.unlink(nullptr), Unlink_result::ERR_NO_ENTRY);
    EXPECT_EQ(fs.openlink(nullptr, false, &handle, t.alloc), Openlink_result::ERR_LOOKUP_FAILED);
    EXPECT_FALSE(fs.dataspace(nullptr).valid());
    fs.release(nullptr, Dataspace_capability());
    // The source is looked at first: a null source is not found, while a null target with a usable
    // source counts as lying in another file system.
    EXPECT_EQ(fs.rename(nullptr, "/a"), Rename_result::ERR_NO_ENTRY);
    EXPECT_EQ(fs.rename("/a", nullptr), Rename_result::ERR_CROSS_FS);
    EXPECT_TRUE(t.calls.empty());
}

// Unlike stat, unlink asks on after an error, since a later file system may still hold the file;
// only OK ends the walk. Without an OK, ERR_NOT_EMPTY outweighs ERR_NO_PERM in either order, and
// both outweigh ERR_NO_ENTRY. The value 9, which no name here stands for, replaces the
// ERR_NOT_EMPTY before it.
TEST(Dir_dispatch, unlink_combination)
{
    using U = Unlink_result;
    struct Row
    {
        std::vector<U> answers;
        U result;
        unsigned asked;
    } const rows[] = {
        {{U::ERR_NO_ENTRY, U::ERR_NO_ENTRY, U::ERR_NO_ENTRY}, U::ERR_NO_ENTRY, 3},
        {{U::ERR_NO_PERM, U::ERR_NO_ENTRY, U::ERR_NO_ENTRY}, U::ERR_NO_PERM, 3},
        {{U::ERR_NO_PERM, U::ERR_NOT_EMPTY, U::ERR_NO_ENTRY}, U::ERR_NOT_EMPTY, 3},
        {{U::ERR_NOT_EMPTY, U::ERR_NO_PERM, U::ERR_NO_ENTRY}, U::ERR_NOT_EMPTY, 3},
        {{U::ERR_NOT_EMPTY, U::ERR_NO_ENTRY, (U)9}, (U)9, 3},
        {{U::ERR_NO_PERM, U::OK, U::ERR_NOT_EMPTY}, U::OK, 2},
        {{U::OK, U::ERR_NO_PERM, U::ERR_NO_PERM}, U::OK, 1},
    };

    for (Row const &row : rows) {
        Tree t;
        Dir_file_system &fs            = t.build("<vfs><a/><b/><c/></vfs>");
        t.fs("a").unlink_answers["/f"] = row.answers[0];
        t.fs("b").unlink_answers["/f"] = row.answers[1];
        t.fs("c").unlink_answers["/f"] = row.answers[2];

        EXPECT_EQ(fs.unlink("/f"), row.result)
            << "row answering " << (unsigned)row.answers[0] << (unsigned)row.answers[1]
            << (unsigned)row.answers[2];
        // In the row where b says OK two are asked. Going on to c could remove a second file of
        // the same path.
        EXPECT_EQ(t.calls.size(), row.asked);
    }
}

// m is set to say OK to the empty path, which is what remains of /media. The composition has to
// refuse by itself, before m gets the chance.
TEST(Dir_dispatch, unlink_of_a_configured_directory_is_not_permitted)
{
    Tree t;
    Dir_file_system &fs          = t.build("<vfs><dir name=\"media\"><m/></dir></vfs>");
    t.fs("m").unlink_answers[""] = Unlink_result::OK;

    EXPECT_EQ(fs.unlink("/media"), Unlink_result::ERR_NO_PERM);
    EXPECT_EQ(fs.unlink("/mediax"), Unlink_result::ERR_NO_ENTRY);
    EXPECT_TRUE(t.calls.empty());
}

// The source decides first: outside gives ERR_NO_ENTRY, the directory itself ERR_NO_PERM, whatever
// the target is. Only for a source below the directory does the target count, and one outside
// gives ERR_CROSS_FS.
TEST(Dir_dispatch, rename_checks_the_source_first)
{
    using R = Rename_result;
    struct Row
    {
        char const *from;
        char const *to;
        R result;
        bool asked;
    } const rows[] = {
        {"/other/x", "/media/y", R::ERR_NO_ENTRY, false},
        {"/other/x", "/other/y", R::ERR_NO_ENTRY, false},
        {"/media", "/other/y", R::ERR_NO_PERM, false},
        {"/media", "/media/y", R::ERR_NO_PERM, false},
        {"/media/x", "/other/y", R::ERR_CROSS_FS, false},
        {"/media/x", "/media/y", R::ERR_NO_ENTRY, true},
    };

    for (Row const &row : rows) {
        Tree t;
        Dir_file_system &fs = t.build("<dir name=\"media\"><m/></dir>");
        EXPECT_EQ(fs.rename(row.from, row.to), row.result) << row.from << " " << row.to;
        // This tells the ERR_NO_ENTRY of the last row, which comes from m, from that of the first
        // two rows, which the composition gives without asking.
        EXPECT_EQ(!t.calls.empty(), row.asked) << row.from << " " << row.to;
    }
}

// ERR_NO_ENTRY and ERR_CROSS_FS let the walk go on, and the latter is remembered in case nobody
// does better. OK and ERR_NO_PERM end it at once, so the OK of c in the third row is not reached.
// The unnamed value 7 is passed over like not-found.
TEST(Dir_dispatch, rename_combination)
{
    using R = Rename_result;
    struct Row
    {
        std::vector<R> answers;
        R result;
        unsigned asked;
    } const rows[] = {
        {{R::ERR_NO_ENTRY, R::ERR_NO_ENTRY, R::ERR_NO_ENTRY}, R::ERR_NO_ENTRY, 3},
        {{R::ERR_CROSS_FS, R::ERR_NO_ENTRY, R::ERR_NO_ENTRY}, R::ERR_CROSS_FS, 3},
        {{R::ERR_CROSS_FS, R::ERR_NO_PERM, R::OK}, R::ERR_NO_PERM, 2},
        {{R::ERR_NO_ENTRY, R::OK, R::ERR_NO_PERM}, R::OK, 2},
        {{(R)7, R::ERR_NO_ENTRY, R::ERR_NO_ENTRY}, R::ERR_NO_ENTRY, 3},
    };

    for (Row const &row : rows) {
        Tree t;
        Dir_file_system &fs               = t.build("<dir name=\"media\"><a/><b/><c/></dir>");
        // The key holds both paths as the children see them: /media/x and /media/y have become /x
        // and /y.
        t.fs("a").rename_answers["/x>/y"] = row.answers[0];
        t.fs("b").rename_answers["/x>/y"] = row.answers[1];
        t.fs("c").rename_answers["/x>/y"] = row.answers[2];

        EXPECT_EQ(fs.rename("/media/x", "/media/y"), row.result) << (unsigned)row.answers[0];
        EXPECT_EQ(t.calls.size(), row.asked) << (unsigned)row.answers[0];
    }
}

// As with stat, only not-found leads to the next entry. When a runs out of memory, that result
// stands and b is not tried in its place.
TEST(Dir_dispatch, open_asks_until_the_first_answer_other_than_not_found)
{
    using O = Open_result;
    struct Row
    {
        std::vector<O> answers;
        O result;
        unsigned asked;
    } const rows[] = {
        {{O::ERR_NO_ENTRY, O::OK, O::OK}, O::OK, 2},
        {{O::ERR_OUT_OF_RAM, O::OK, O::OK}, O::ERR_OUT_OF_RAM, 1},
        {{O::ERR_NO_PERM, O::OK, O::OK}, O::ERR_NO_PERM, 1},
        {{O::ERR_NO_ENTRY, O::ERR_NO_ENTRY, O::ERR_NO_ENTRY}, O::ERR_NO_ENTRY, 3},
    };

    for (Row const &row : rows) {
        Tree t;
        Dir_file_system &fs          = t.build("<dir name=\"media\"><a/><b/><c/></dir>");
        t.fs("a").open_answers["/f"] = row.answers[0];
        t.fs("b").open_answers["/f"] = row.answers[1];
        t.fs("c").open_answers["/f"] = row.answers[2];

        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs.open("/media/f", 0, &handle, t.alloc), row.result) << (unsigned)row.answers[0];
        // Only the open calls are counted, because open also has to find out whether the path is a
        // directory, which may log calls of its own.
        EXPECT_EQ(std::count_if(t.calls.begin(), t.calls.end(),
                                [](std::string const &c) { return c.find(" open ") != c.npos; }),
                  (long)row.asked);

        if (row.result == O::OK) {
            ASSERT_NE(handle, nullptr);
            // The handle belongs to b, which opened it, and not to the composition. It is
            // therefore closed through its own ds().
            EXPECT_EQ(&handle->ds(), static_cast<Directory_service *>(&t.fs("b")));
            handle->ds().close(handle);
        } else {
            // A failed open leaves the pointer at the null it started with.
            EXPECT_EQ(handle, nullptr);
        }
        EXPECT_EQ(t.alloc.outstanding(), 0u);
    }
}

// / is the composition itself, and /d is a directory because a lists it. Both give a handle of the
// composition's own, and a is not asked to open anything.
TEST(Dir_dispatch, open_of_a_directory_gives_a_directory_handle_whatever_the_mode)
{
    Tree t;
    t.factory.setup     = [](Script_fs &s) { s.listings["/d"] = {"x"}; };
    Dir_file_system &fs = t.build("<vfs><a/></vfs>");

    for (char const *path : {"/", "/d"}) {
        Vfs_handle *handle = nullptr;
        t.calls.clear();
        ASSERT_EQ(fs.open(path, 0x202 /* write, create */, &handle, t.alloc), Open_result::OK)
            << path;
        ASSERT_NE(handle, nullptr);
        EXPECT_NE(dynamic_cast<Dir_file_system::Dir_vfs_handle *>(handle), nullptr) << path;
        // Both services of the handle are the composition itself, so reads and close go there and
        // not to a.
        EXPECT_EQ(&handle->ds(), static_cast<Directory_service *>(&fs));
        EXPECT_EQ(&handle->fs(), static_cast<File_io_service *>(&fs));
        // The mode 0x202 is not carried over into the handle.
        EXPECT_EQ(handle->status_flags(), 0);
        EXPECT_TRUE(calls_of(t.calls, "a open").empty()) << path;

        /* it collected no sub-handles: its listing ends at once */
        Read const r = read_at(*handle, 0);
        // The end of a listing is a successful read with entry type 0. It comes at index 0
        // although a lists x below /d.
        EXPECT_EQ(r.result, Read_result::READ_OK);
        EXPECT_EQ(r.entry.type, 0u);

        fs.close(handle);
        EXPECT_EQ(t.alloc.outstanding(), 0u);
    }
}

// Once directory() says no, open cannot take the directory branch, but the path is still the
// composition's own. It then gives a plain handle without asking m.
TEST(Dir_dispatch, open_of_the_directory_denied_by_a_derived_class_gives_a_plain_handle)
{
    struct No_dirs : Dir_file_system
    {
        using Dir_file_system::Dir_file_system;
        // open reaches this through the virtual call, so a derived class can decide what opens as
        // a directory.
        bool directory(char const *) override { return false; }
    };

    Tree t;
    char const *config = "<dir name=\"media\"><m/></dir>";
    // Made by hand because build() returns a Dir_file_system and not the derived class. The tree
    // still lends its environment and its factory.
    No_dirs fs(t.env, Xml_node(config, std::strlen(config) + 1), t.factory);
    t.calls.clear();

    Vfs_handle *handle = nullptr;
    ASSERT_EQ(fs.open("/media", 0, &handle, t.alloc), Open_result::OK);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(dynamic_cast<Dir_file_system::Dir_vfs_handle *>(handle), nullptr)
        << "a plain handle, not a directory handle";
    EXPECT_EQ(&handle->ds(), static_cast<Directory_service *>(&fs));
    EXPECT_EQ(&handle->fs(), static_cast<File_io_service *>(&fs));
    EXPECT_EQ(handle->seek(), 0u);
    EXPECT_EQ(handle->status_flags(), 0);
    EXPECT_EQ(handle->read_ready_handler(), nullptr);
    EXPECT_TRUE(t.calls.empty());

    /* there is nothing behind it to list or sync */
    Read const r = read_at(*handle, 0);
    EXPECT_EQ(r.result, Read_result::READ_OK);
    EXPECT_EQ(r.entry.type, 0u);
    // With nothing behind the handle there is nothing to wait for: the sync is accepted and
    // complete at once.
    EXPECT_TRUE(fs.queue_sync(handle));
    EXPECT_EQ(fs.complete_sync(handle), Sync_result::SYNC_OK);

    fs.close(handle);
    EXPECT_EQ(t.alloc.outstanding(), 0u);

    /* exhaustion while making it */
    t.alloc.fail_at(1, Failure::OUT_OF_CAPS);
    // Reset because the pointer still holds the address of the handle closed above, and the null
    // check below would fail on it.
    handle = nullptr;
    EXPECT_EQ(fs.open("/media", 0, &handle, t.alloc), Open_result::ERR_OUT_OF_CAPS);
    EXPECT_EQ(handle, nullptr);
}

// The allocator reports exhaustion by throwing. open must not let that through to its caller and
// returns the matching result instead.
TEST(Dir_dispatch, open_of_a_directory_turns_exhaustion_into_results)
{
    struct Row
    {
        Failure failure;
        Open_result result;
    } const rows[] = {
        {Failure::OUT_OF_RAM, Open_result::ERR_OUT_OF_RAM},
        {Failure::OUT_OF_CAPS, Open_result::ERR_OUT_OF_CAPS},
    };

    for (Row const &row : rows) {
        Tree t;
        Dir_file_system &fs = t.build("<vfs><a/></vfs>");
        t.alloc.fail_at(1, row.failure);

        // An address that is not dereferenced. It shows that a failed open does not write to the
        // caller's pointer; starting from null, a reset to null would go unnoticed.
        Vfs_handle *sentinel = reinterpret_cast<Vfs_handle *>(0x1234);
        Vfs_handle *handle   = sentinel;
        EXPECT_EQ(fs.open("/", 0, &handle, t.alloc), row.result);
        EXPECT_EQ(handle, sentinel);
        EXPECT_EQ(t.alloc.outstanding(), 0u);
    }
}

// Not-found, denied and no-space all let the walk go on, as a later entry may still take the link.
// ERR_NO_SPACE outweighs ERR_PERMISSION_DENIED in either order, and an ERR_OUT_OF_RAM after it
// replaces it in turn.
TEST(Dir_dispatch, openlink_combination)
{
    using L = Openlink_result;
    struct Row
    {
        std::vector<L> answers;
        L result;
        unsigned asked;
    } const rows[] = {
        {{L::ERR_LOOKUP_FAILED, L::ERR_LOOKUP_FAILED}, L::ERR_LOOKUP_FAILED, 2},
        {{L::ERR_LOOKUP_FAILED, L::ERR_PERMISSION_DENIED}, L::ERR_PERMISSION_DENIED, 2},
        {{L::ERR_PERMISSION_DENIED, L::ERR_NO_SPACE}, L::ERR_NO_SPACE, 2},
        {{L::ERR_NO_SPACE, L::ERR_PERMISSION_DENIED}, L::ERR_NO_SPACE, 2},
        {{L::ERR_NO_SPACE, L::ERR_OUT_OF_RAM}, L::ERR_OUT_OF_RAM, 2},
        {{L::ERR_NO_SPACE, L::OK}, L::OK, 2},
        {{L::OK, L::ERR_NO_SPACE}, L::OK, 1},
    };

    for (Row const &row : rows) {
        Tree t;
        Dir_file_system &fs              = t.build("<vfs><a/><b/></vfs>");
        t.fs("a").openlink_answers["/l"] = row.answers[0];
        t.fs("b").openlink_answers["/l"] = row.answers[1];

        Vfs_handle *handle = nullptr;
        EXPECT_EQ(fs.openlink("/l", true, &handle, t.alloc), row.result)
            << (unsigned)row.answers[0] << " " << (unsigned)row.answers[1];
        // Only an OK from a keeps b from being asked; the other rows all need both.
        EXPECT_EQ(t.calls.size(), row.asked);
    }
}

// The directory's own path cannot be a link and is refused without asking m, while /mediax is
// outside and so merely not found.
TEST(Dir_dispatch, openlink_of_the_directory_itself_is_refused)
{
    Tree t;
    Dir_file_system &fs = t.build("<dir name=\"media\"><m/></dir>");
    Vfs_handle *handle  = nullptr;

    EXPECT_EQ(fs.openlink("/media", false, &handle, t.alloc),
              Openlink_result::ERR_PERMISSION_DENIED);
    EXPECT_EQ(fs.openlink("/mediax", false, &handle, t.alloc), Openlink_result::ERR_LOOKUP_FAILED);
    EXPECT_TRUE(t.calls.empty());
}

// a has no leaf at /f, so b answers, and c, which has the same path, is not asked.
TEST(Dir_dispatch, leaf_path_is_the_first_answer)
{
    Tree t;
    Dir_file_system &fs = t.build("<vfs><a/><b/><c/></vfs>");
    t.fs("b").leaves    = {"/f"};
    t.fs("c").leaves    = {"/f"};

    char const *path = "/f";
    // A pointer comparison: what comes back is the caller's own pointer, not a copy of the path.
    EXPECT_EQ(fs.leaf_path(path), path);
    EXPECT_EQ(t.calls, (Calls{"a leaf_path /f", "b leaf_path /f"}));
    EXPECT_EQ(fs.leaf_path("/g"), nullptr);
}

// It adds nothing of its own; the tests only need objects for capabilities to refer to, so that
// these are valid and can be told apart.
struct Test_capability_object : Tarnic::Capability_object
{};

// dataspace stops at the first valid capability. release does not work out who handed it out and
// tells every entry.
TEST(Dir_dispatch, dataspace_is_the_first_valid_one_and_release_reaches_everyone)
{
    Tree t;
    Dir_file_system &fs = t.build("<dir name=\"media\"><a/><b/><c/></dir>");

    auto *object = new Test_capability_object;
    Dataspace_capability const ds{Tarnic::Native_capability(object)};
    t.fs("b").dataspaces["/f"] = ds;
    t.fs("c").dataspaces["/f"] =
        Dataspace_capability{Tarnic::Native_capability(new Test_capability_object)};

    // The dataspace of c refers to another object, so this comparison fails if c is the one that
    // answered.
    EXPECT_TRUE(fs.dataspace("/media/f") == ds);
    EXPECT_EQ(t.calls, (Calls{"a dataspace /f", "b dataspace /f"}));

    /* "/" has no special case */
    t.calls.clear();
    // For a named composition / is handed down as it is, so all three are asked, and none has a
    // dataspace there.
    EXPECT_FALSE(fs.dataspace("/").valid());
    EXPECT_EQ(t.calls, (Calls{"a dataspace /", "b dataspace /", "c dataspace /"}));

    t.calls.clear();
    EXPECT_FALSE(fs.dataspace("/mediax/f").valid());
    EXPECT_TRUE(t.calls.empty());

    fs.release("/media/f", ds);
    EXPECT_EQ(t.calls, (Calls{"a release /f", "b release /f", "c release /f"}));
    // a and c did not hand out this dataspace and are told all the same, exactly once each.
    for (char const *name : {"a", "b", "c"}) {
        ASSERT_EQ(t.fs(name).released.size(), 1u);
        EXPECT_TRUE(t.fs(name).released[0] == ds);
    }

    t.calls.clear();
    // A path outside the directory is released nowhere, so the children hear nothing of it.
    fs.release("/other", ds);
    EXPECT_TRUE(t.calls.empty());
}

// opendir makes the handle in the composition itself. There is no file behind it, so write and
// ftruncate are turned down, each with an error code of its own.
TEST(Dir_dispatch, write_and_ftruncate_of_own_handles_are_refused)
{
    Tree t;
    Dir_file_system &fs = t.build("<vfs/>");
    Vfs_handle *handle  = nullptr;
    ASSERT_EQ(fs.opendir("/", false, &handle, t.alloc), Opendir_result::OK);

    char const data[]   = "abc";
    // 99 is a marker: a refused write has to leave the count as it was, not set it to 0.
    unsigned long count = 99;
    EXPECT_EQ(fs.write(handle, Const_byte_range_ptr(data, 3), count),
              Write_result::WRITE_ERR_INVALID);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(fs.ftruncate(handle, 0), Ftruncate_result::FTRUNCATE_ERR_NO_PERM);

    fs.close(handle);
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}
