// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: watch handles, and sync across the sub-handles of
 * a directory handle.
 */
#include "dir_fixture.h"

using namespace Test;

namespace {

// Carries no behaviour, because the tests compare just its address to see which handles it was
// passed to.
struct Handler : Watch_response_handler
{
    void watch_response() override {}
};

// A non-null marker that is compared but never dereferenced. It tells an out pointer that was left
// alone from one that was overwritten, even if it was overwritten with null.
Vfs_watch_handle *const UNTOUCHED = reinterpret_cast<Vfs_watch_handle *>(0x5a5a);

} /* namespace */

// Both children are asked, yet a child that answers ERR_STATIC contributes no handle. One OK among
// the answers is enough for the whole watch to succeed.
TEST(Dir_watch, only_agreeing_sub_file_systems_are_collected)
{
    Tree t;
    t.factory.setup = [](Script_fs &s) {
        if (s.name == "b") s.watch_answers["/x"] = Watch_result::OK;
        if (s.name == "a") s.watch_answers["/x"] = Watch_result::ERR_STATIC;
    };
    Dir_file_system &fs = t.build("<vfs><a/><b/></vfs>");

    Vfs_watch_handle *handle = UNTOUCHED;
    EXPECT_EQ(fs.watch("/x", &handle, t.alloc), Watch_result::OK);
    ASSERT_NE(handle, UNTOUCHED);
    EXPECT_EQ(&handle->ds(), static_cast<Directory_service *>(&fs));
    EXPECT_EQ(&handle->alloc(), static_cast<Tarnic::Allocator *>(&t.alloc));
    EXPECT_EQ(t.calls, (Calls{"a watch /x", "b watch /x"}));
    EXPECT_EQ(t.fs("a").open_watch_handles, 0);
    EXPECT_EQ(t.fs("b").open_watch_handles, 1);
    EXPECT_EQ(t.alloc.outstanding(), 3u); /* b's handle, the element, the directory handle */

    t.calls.clear();
    // Closing the directory handle has to release what it collected as well: b's handle, the
    // element and the directory handle take the outstanding count from 3 to 0. Child a gave no
    // handle, so it sees no close call.
    fs.close(handle);
    EXPECT_EQ(t.calls, (Calls{"b close_watch "}));
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

// If no child yields a handle, the caller gets ERR_UNACCESSIBLE whatever the children said, so
// even a child's ERR_OUT_OF_RAM is folded into it. The last three rows script OK and still fail,
// since no child is there or the path is not passed on: "/mx" merely starts with the name "m", and
// a null path names nothing.
TEST(Dir_watch, nobody_watching_gives_0_and_leaves_out_alone)
{
    struct Row
    {
        char const *what;
        char const *config;
        char const *path;
        Watch_result answer; /* of every child */
    } const rows[] = {
        {"all static", "<vfs><a/><b/></vfs>", "/x", Watch_result::ERR_STATIC},
        {"all unaccessible", "<vfs><a/><b/></vfs>", "/x", Watch_result::ERR_UNACCESSIBLE},
        {"out of ram", "<vfs><a/><b/></vfs>", "/x", Watch_result::ERR_OUT_OF_RAM},
        {"empty list", "<vfs/>", "/x", Watch_result::OK},
        {"outside", "<dir name=\"m\"><a/></dir>", "/mx", Watch_result::OK},
        {"null at the top", "<vfs><a/></vfs>", nullptr, Watch_result::OK},
    };

    for (Row const &row : rows) {
        Tree t;
        t.factory.setup = [&](Script_fs &s) {
            // Several spellings get the same answer, so the result cannot depend on the form in
            // which the composition hands the path to its child.
            for (char const *p : {"/x", "x", "", "/"}) s.watch_answers[p] = row.answer;
        };
        Dir_file_system &fs = t.build(row.config);

        Vfs_watch_handle *handle = UNTOUCHED;
        EXPECT_EQ(fs.watch(row.path, &handle, t.alloc), Watch_result::ERR_UNACCESSIBLE) << row.what;
        EXPECT_EQ(handle, UNTOUCHED) << row.what;
        EXPECT_EQ(t.alloc.outstanding(), 0u) << row.what;
    }
}

TEST(Dir_watch, default_watch_of_single_file_children_watches_nothing)
{
    Plain_file_factory factory;

    Test_alloc alloc;
    Test_env env(alloc);
    char const *config = "<vfs><file name=\"f\"/></vfs>";
    // The size handed to the node is strlen plus one, so it covers the terminating zero as well.
    Dir_file_system fs(env, Xml_node(config, std::strlen(config) + 1), factory);

    /* the file exists (ERR_STATIC from the child), yet nobody watches it */
    for (char const *path : {"/f", "/", "/nothing"}) {
        Vfs_watch_handle *handle = UNTOUCHED;
        EXPECT_EQ(fs.watch(path, &handle, alloc), Watch_result::ERR_UNACCESSIBLE) << path;
        EXPECT_EQ(handle, UNTOUCHED) << path;
    }
    EXPECT_EQ(alloc.outstanding(), 0u);
}

// The composition strips its own name and passes on the rest: "/media/x" becomes "/x", and
// "/media" becomes the empty string. The root path "/" goes through as it is. "/mediax" matches
// the name but continues without a slash, so it lies outside and a is not asked. No answers are
// scripted here, which is why each row ends in ERR_UNACCESSIBLE.
TEST(Dir_watch, named_composition_maps_the_path)
{
    struct Row
    {
        char const *path;
        char const *asked; /* null: nobody is asked */
    } const rows[] = {
        {"/media", ""}, {"/media/x", "/x"}, {"/", "/"}, {"media", ""}, {"/mediax", nullptr},
    };

    for (Row const &row : rows) {
        Tree t;
        Dir_file_system &fs = t.build("<dir name=\"media\"><a/></dir>");

        Vfs_watch_handle *handle = UNTOUCHED;
        EXPECT_EQ(fs.watch(row.path, &handle, t.alloc), Watch_result::ERR_UNACCESSIBLE);
        EXPECT_EQ(t.calls, row.asked ? Calls{std::string("a watch ") + row.asked} : Calls{})
            << row.path;
    }
}

TEST(Dir_watch, handler_reaches_every_sub_watch_handle)
{
    Tree t;
    t.factory.setup     = [](Script_fs &s) { s.watch_answers["/x"] = Watch_result::OK; };
    Dir_file_system &fs = t.build("<vfs><a/><b/><c/></vfs>");
    // The setup hook gave all three children an OK answer during build, so b's is removed
    // afterwards. That leaves a gap between a and c, and the handler has to reach both sides of
    // it.
    t.fs("b").watch_answers.clear();

    Vfs_watch_handle *handle = nullptr;
    ASSERT_EQ(fs.watch("/x", &handle, t.alloc), Watch_result::OK);
    // These sizes are asserted rather than expected because element 0 of both vectors is accessed
    // below.
    ASSERT_EQ(t.fs("a").watch_handles.size(), 1u);
    ASSERT_EQ(t.fs("c").watch_handles.size(), 1u);

    Handler h;
    handle->handler(&h);
    // The directory handle passes the handler on to its sub-handles and does not keep it, so its
    // own getter still returns null.
    EXPECT_EQ(handle->watch_handler(), nullptr);
    EXPECT_EQ(t.fs("a").watch_handles[0]->received, &h);
    EXPECT_EQ(t.fs("c").watch_handles[0]->received, &h);

    t.calls.clear();
    fs.close(handle);
    EXPECT_EQ(t.calls, (Calls{"a close_watch ", "c close_watch "}));
    EXPECT_TRUE(t.fs("a").watch_handles.empty());
    EXPECT_TRUE(t.fs("c").watch_handles.empty());
    EXPECT_EQ(t.alloc.outstanding(), 0u);
}

// The outer composition has no name and passes "/n/x" unchanged, while the inner one strips "n"
// and asks b and c for "/x". The inner composition's directory handle is thus a sub-handle of the
// outer one, and closing must go down both levels to reach b and c.
TEST(Dir_watch, nested_watch_handles_are_closed_through_their_own_composition)
{
    Tree t;
    t.factory.setup = [](Script_fs &s) {
        s.watch_answers["/x"]   = Watch_result::OK;
        s.watch_answers["/n/x"] = Watch_result::OK;
    };
    Dir_file_system &fs = t.build("<vfs><a/><dir name=\"n\"><b/><c/></dir></vfs>");

    Vfs_watch_handle *handle = nullptr;
    ASSERT_EQ(fs.watch("/n/x", &handle, t.alloc), Watch_result::OK);
    EXPECT_EQ(t.calls, (Calls{"a watch /n/x", "b watch /x", "c watch /x"}));
    EXPECT_EQ(t.fs("b").open_watch_handles, 1);
    EXPECT_EQ(t.fs("c").open_watch_handles, 1);

    t.calls.clear();
    fs.close(handle);
    EXPECT_EQ(t.fs("a").open_watch_handles, 0);
    EXPECT_EQ(t.fs("b").open_watch_handles, 0);
    EXPECT_EQ(t.fs("c").open_watch_handles, 0);
    EXPECT_EQ(t.alloc.outstanding(), 1u); /* the nested composition */
}

TEST(Dir_watch, close_ignores_foreign_and_null_watch_handles)
{
    Tree t;
    t.factory.setup     = [](Script_fs &s) { s.watch_answers["/x"] = Watch_result::OK; };
    Dir_file_system &fs = t.build("<vfs><a/></vfs>");

    Vfs_watch_handle *foreign = nullptr;
    // Opened directly at the child, so the handle belongs to a and not to the composition,
    // although a is one of the composition's children.
    ASSERT_EQ(t.fs("a").watch("/x", &foreign, t.alloc), Watch_result::OK);
    t.calls.clear();

    fs.close(foreign);
    // The cast selects the watch handle overload of close, since a bare nullptr would fit the one
    // for file handles too.
    fs.close((Vfs_watch_handle *)nullptr);
    EXPECT_TRUE(t.calls.empty());
    EXPECT_EQ(t.fs("a").open_watch_handles, 1);

    // The composition left the handle open, so its real owner has to release it.
    t.fs("a").close(foreign);
}

/*
 * Exhaustion: allocations are a's handle, the directory handle, a's
 * element, b's handle, b's element. A sub-watch-handle that cannot be
 * collected is closed again; the exception passes; a directory watch handle
 * already stored in *out stays there with what it holds.
 */
TEST(Dir_watch, exhaustion_passes_and_leaves_no_sub_watch_handle_behind)
{
    struct Row
    {
        // Position of the failing allocation, counted from 1 in the order given above.
        unsigned long failing;
        // The directory handle is stored in *out as soon as it exists, before the first element is
        // made. Failures from the third allocation on therefore leave *out written.
        bool out_written;
        // Sub-handles still open after the exception. With failure 5, b's handle already exists
        // but its element does not, so b's is closed again and just a's remains: 1.
        unsigned collected;
    } const rows[] = {
        {1, false, 0}, /* a's own handle: a throws */
        {2, false, 0}, /* the directory handle */
        {3, true, 0},  /* a's element */
        {4, true, 1},  /* b's own handle */
        {5, true, 1},  /* b's element */
    };

    for (Row const &row : rows) {
        for (Failure failure : {Failure::OUT_OF_RAM, Failure::OUT_OF_CAPS}) {
            Tree t;
            t.factory.setup     = [](Script_fs &s) { s.watch_answers["/x"] = Watch_result::OK; };
            Dir_file_system &fs = t.build("<vfs><a/><b/></vfs>");
            // Armed after build, so that the positions in the table refer to allocations made by
            // watch.
            t.alloc.fail_at(row.failing, failure);

            Vfs_watch_handle *handle = UNTOUCHED;
            if (failure == Failure::OUT_OF_RAM)
                EXPECT_THROW(fs.watch("/x", &handle, t.alloc), Tarnic::Out_of_ram);
            else
                EXPECT_THROW(fs.watch("/x", &handle, t.alloc), Tarnic::Out_of_caps);

            EXPECT_EQ(handle != UNTOUCHED, row.out_written) << row.failing;
            EXPECT_EQ(t.fs("a").open_watch_handles + t.fs("b").open_watch_handles,
                      (long)row.collected)
                << row.failing;

            // Despite the exception the caller owns a handle that was stored, and must close it to
            // release a's sub-handle and the memory.
            if (handle != UNTOUCHED) fs.close(handle);
            EXPECT_EQ(t.fs("a").open_watch_handles + t.fs("b").open_watch_handles, 0)
                << row.failing;
            EXPECT_EQ(t.alloc.outstanding(), 0u) << row.failing;
        }
    }
}

/*
 * Sync
 */

struct Dir_sync : testing::Test
{
    Tree t{};
    Dir_file_system *fs = nullptr;
    Vfs_handle *handle  = nullptr;

    void SetUp() override
    {
        // The empty listing makes "/" an existing directory in each child, so each one can
        // contribute a sub-handle.
        t.factory.setup = [](Script_fs &s) { s.listings["/"] = {}; };
        fs              = &t.build("<vfs><a/><b/><c/></vfs>");
        ASSERT_EQ(fs->opendir("/", false, &handle, t.alloc), Opendir_result::OK);
        t.calls.clear();
    }

    void TearDown() override
    {
        fs->close(handle);
        EXPECT_EQ(t.alloc.outstanding(), 0u);
    }

    /* the sync calls since the last look */
    Calls syncs()
    {
        Calls out;
        for (auto const &c : t.calls)
            if (c.find("sync") != c.npos) out.push_back(c);
        // Clears the whole log, including entries that were filtered out, so the next look starts
        // from nothing.
        t.calls.clear();
        return out;
    }
};

TEST_F(Dir_sync, late_sub_handle_is_asked_alone_until_it_finishes)
{
    // Scripted answers are used up one per complete_sync, after which the child answers SYNC_OK.
    // Here b needs three rounds: queued, queued, done.
    t.fs("b").sync_script = {Sync_result::SYNC_QUEUED, Sync_result::SYNC_QUEUED};

    EXPECT_TRUE(fs->queue_sync(handle));
    EXPECT_EQ(syncs(), (Calls{"a queue_sync /", "b queue_sync /", "c queue_sync /"}));

    EXPECT_EQ(fs->complete_sync(handle), Sync_result::SYNC_QUEUED);
    EXPECT_EQ(syncs(), (Calls{"a complete_sync /", "b complete_sync /", "c complete_sync /"}));

    // Children a and c finished in the first round. The directory handle remembers that for the
    // rest of the cycle and asks b alone.
    EXPECT_EQ(fs->complete_sync(handle), Sync_result::SYNC_QUEUED);
    EXPECT_EQ(syncs(), (Calls{"b complete_sync /"}));

    EXPECT_EQ(fs->complete_sync(handle), Sync_result::SYNC_OK);
    EXPECT_EQ(syncs(), (Calls{"b complete_sync /"}));

    /* a new cycle asks everybody again */
    EXPECT_TRUE(fs->queue_sync(handle));
    EXPECT_EQ(fs->complete_sync(handle), Sync_result::SYNC_OK);
    EXPECT_EQ(calls_of(t.calls, "a complete_sync").size(), 1u);
    EXPECT_EQ(calls_of(t.calls, "b complete_sync").size(), 1u);
    EXPECT_EQ(calls_of(t.calls, "c complete_sync").size(), 1u);
}

TEST_F(Dir_sync, last_unfinished_answer_is_the_result)
{
    /* registry order: a, b, c */
    t.fs("a").sync_script = {Sync_result::SYNC_ERR_INVALID};
    // A failed sub-handle counts as unfinished, just like a queued one, and is asked again. Round
    // one yields invalid, OK, queued, round two OK from a and invalid from c, and round three OK
    // from c.
    t.fs("c").sync_script = {Sync_result::SYNC_QUEUED, Sync_result::SYNC_ERR_INVALID};

    fs->queue_sync(handle);
    syncs();

    /* a fails, b finishes, c has not finished: c's answer came last */
    EXPECT_EQ(fs->complete_sync(handle), Sync_result::SYNC_QUEUED);
    EXPECT_EQ(syncs(), (Calls{"a complete_sync /", "b complete_sync /", "c complete_sync /"}));

    /* a finishes now, c fails */
    EXPECT_EQ(fs->complete_sync(handle), Sync_result::SYNC_ERR_INVALID);
    EXPECT_EQ(syncs(), (Calls{"a complete_sync /", "c complete_sync /"}));

    EXPECT_EQ(fs->complete_sync(handle), Sync_result::SYNC_OK);
    EXPECT_EQ(syncs(), (Calls{"c complete_sync /"}));

    /* everybody is done in this cycle */
    EXPECT_EQ(fs->complete_sync(handle), Sync_result::SYNC_OK);
    EXPECT_EQ(syncs(), Calls{});
}

// The refusal by a makes the overall answer false, but b and c still get their request.
TEST_F(Dir_sync, refused_queue_sync_does_not_stop_the_walk)
{
    t.fs("a").queue_sync_answer = false;

    EXPECT_FALSE(fs->queue_sync(handle));
    EXPECT_EQ(syncs(), (Calls{"a queue_sync /", "b queue_sync /", "c queue_sync /"}));
}

TEST_F(Dir_sync, read_ready_handler_is_handed_to_every_sub_handle)
{
    struct Read_handler : Read_ready_response_handler
    {
        void read_ready_response() override {}
    } h;

    fs->queue_sync(handle);
    for (char const *name : {"a", "b", "c"}) EXPECT_EQ(t.fs(name).queued_with, nullptr);

    // The first queue_sync ran with no handler set and left null in each child. The handler is set
    // on the directory handle alone, and after the next queue_sync the children have it.
    handle->handler(&h);
    fs->queue_sync(handle);
    for (char const *name : {"a", "b", "c"}) EXPECT_EQ(t.fs(name).queued_with, &h) << name;
}

// The root of a named composition lies above its children, so opendir does not reach a and the
// handle has no sub-handles. Sync then succeeds with nobody to ask, while a null handle is still
// refused as invalid.
TEST(Dir_sync_without_sub_handles, syncs_at_once)
{
    Tree t;
    Dir_file_system &fs = t.build("<dir name=\"m\"><a/></dir>");

    Vfs_handle *handle = nullptr;
    ASSERT_EQ(fs.opendir("/", false, &handle, t.alloc), Opendir_result::OK);
    EXPECT_TRUE(fs.queue_sync(handle));
    EXPECT_EQ(fs.complete_sync(handle), Sync_result::SYNC_OK);
    EXPECT_EQ(fs.complete_sync(nullptr), Sync_result::SYNC_ERR_INVALID);
    EXPECT_TRUE(t.calls.empty());
    fs.close(handle);
}
