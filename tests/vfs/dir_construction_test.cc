// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: construction, the relative-path mapping,
 * reconfiguration and the release of nested compositions.
 */
#include "dir_fixture.h"

using namespace Test;

namespace {

/* the order in which a path operation asks the sub-file-systems */
Calls stat_order(Dir_file_system &fs, Calls &calls, char const *path)
{
    // The log still holds what construction or an earlier lookup recorded, so it is emptied first.
    // calls has to be the log that the file systems below fs write to.
    calls.clear();
    Directory_service::Stat st{};
    // The result is dropped, as only the log counts. An entry without a scripted answer lets the
    // walk go on, so the log names everybody who is asked about the path.
    fs.stat(path, st);
    return calls;
}

} /* namespace */

// A composition without children still works as a directory: it knows its type and counts zero
// entries without the factory or a sub-file-system being asked.
TEST(Dir_construction, empty_top_level_node_gives_an_empty_list)
{
    Tree t;
    Dir_file_system &fs = t.build("<vfs/>");

    EXPECT_STREQ(fs.type(), "dir");
    EXPECT_EQ(fs.num_dirent("/"), 0u);
    EXPECT_TRUE(t.factory.made.empty());
    EXPECT_TRUE(t.calls.empty());
}

// The order matters twice: the factory gets the children of a dir before the dir's next sibling,
// and lookups later visit the entries in that same order.
TEST(Dir_construction, children_are_built_depth_first_in_document_order)
{
    Tree t;
    Dir_file_system &fs = t.build("<vfs>"
                                  "  <a/>"
                                  "  <dir name=\"d\"><b/><dir name=\"e\"><c/></dir><g/></dir>"
                                  "  <f/>"
                                  "</vfs>");

    std::vector<std::string> made;
    for (auto &m : t.factory.made) made.push_back(m->name);
    // d and e are missing here because dir nodes become nested compositions and do not go to the
    // factory.
    EXPECT_EQ(made, (std::vector<std::string>{"a", "b", "c", "g", "f"}));

    /* the list holds a, d, f; d holds b, e, g; nothing below d lies in /x */
    EXPECT_EQ(stat_order(fs, t.calls, "/x"), (Calls{"a stat /x", "f stat /x"}));
    // a and f at the top see the whole path. d takes its own name off, so b and g get /x, and e
    // asks nobody because /x does not begin with its name.
    EXPECT_EQ(stat_order(fs, t.calls, "/d/x"),
              (Calls{"a stat /d/x", "b stat /x", "g stat /x", "f stat /d/x"}));
    // Each level takes one name off: /d/e/x becomes /e/x for b and g, and /x for c.
    EXPECT_EQ(stat_order(fs, t.calls, "/d/e/x"),
              (Calls{"a stat /d/e/x", "b stat /e/x", "c stat /x", "g stat /e/x", "f stat /d/e/x"}));
}

// This factory only looks at its arguments and returns null each time, so the walk also has to
// carry on past refused children, into d as well.
TEST(Dir_construction, factory_is_asked_with_each_non_dir_child_and_the_env)
{
    struct Checking_factory : File_system_factory
    {
        Vfs::Env *expected_env = nullptr;
        std::vector<std::string> texts{};
        File_system *create(Vfs::Env &env, Xml_node const &node) override
        {
            EXPECT_EQ(&env, expected_env);
            texts.push_back(node_text(node));
            return nullptr;
        }
    };

    Test_alloc alloc;
    Test_env env(alloc);
    Checking_factory factory;
    factory.expected_env = &env;
    // Created before the composition because the two refused children are logged while it is
    // built. Those lines are not checked here.
    Log_recorder log;

    char const *config = "<vfs><x a=\"1\"/><dir name=\"d\"><y/></dir></vfs>";
    // The length given to Xml_node includes the terminating zero, hence strlen plus one.
    Dir_file_system fs(env, Xml_node(config, std::strlen(config) + 1), factory);

    // The dir node itself was not offered to the factory, only its child y.
    EXPECT_EQ(factory.texts, (std::vector<std::string>{"<x a=\"1\"/>", "<y/>"}));
}

// Only the exact tag dir makes a nested composition. Another case (Dir), a longer tag (dirs) and a
// shorter one (di) all reach the factory, which rules out a comparison by prefix or without regard
// to case.
TEST(Dir_construction, type_test_is_exact)
{
    Tree t;
    t.build("<vfs><Dir name=\"a\"/><dirs name=\"b\"/><di name=\"c\"/></vfs>");

    EXPECT_EQ(t.factory.made.size(), 3u);
    EXPECT_EQ(t.fs("a").fs_type, "Dir");
    EXPECT_EQ(t.fs("b").fs_type, "dirs");
    EXPECT_EQ(t.fs("c").fs_type, "di");
}

// A node for which the factory gives no file system costs only itself: one error line holds its
// text with its children, and the walk goes on.
TEST(Dir_construction, refused_child_logs_its_complete_text_and_is_skipped)
{
    Tree t;
    t.factory.refused = {"unknown"};
    Log_recorder log;

    /* the first sub-node's text begins right after the parent's start tag */
    Dir_file_system &fs = t.build("<vfs> <!-- c --> <unknown x=\"1\"><i/></unknown><a/></vfs>");

    // An ASSERT, since the checks below index lines()[0], which does not exist when nothing was
    // logged.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].type, Tarnic::Log::ERROR);
    // Two blanks follow the colon: one ends the message's own words, the other is the blank after
    // the vfs start tag, which belongs to the first child's text.
    EXPECT_EQ(log.lines()[0].text,
              "failed to create VFS node:  <!-- c --> <unknown x=\"1\"><i/></unknown>");

    /* the next sibling is still built, and is the only entry */
    EXPECT_EQ(stat_order(fs, t.calls, "/x"), (Calls{"a stat /x"}));
}

// The node is 6015 characters long (12 before the value, 6000 in it, 3 after), so a log line built
// in a small fixed buffer would show up as cut.
TEST(Dir_construction, refused_long_child_logs_its_text_whole)
{
    Tree t;
    t.factory.refused = {"unknown"};
    Log_recorder log;

    std::string const node = "<unknown x=\"" + std::string(6000, 'v') + "\"/>";
    t.build(("<vfs>" + node + "</vfs>").c_str());

    ASSERT_EQ(log.lines().size(), 1u);
    // The comparison sits in EXPECT_TRUE so that a failure prints only the length that arrived,
    // not two texts of about 6000 characters.
    EXPECT_TRUE(log.lines()[0].text == "failed to create VFS node: " + node)
        << log.lines()[0].text.size() << " characters";
}

/* a factory that hands out one file system for every `file` node, as a factory may */
struct Same_file_factory : File_system_factory
{
    // The order of these members counts: shared and the others are given calls, so it has to be
    // constructed before them and destroyed after them.
    Calls calls{};
    Script_fs shared{"file", "file", calls};
    std::vector<std::unique_ptr<Script_fs>> others{};

    File_system *create(Vfs::Env &, Xml_node const &node) override
    {
        // Every file node gets the address of the same object, so the second such node offers an
        // entry that is in a list already.
        if (node.type_is("file")) return &shared;
        others.push_back(
            std::make_unique<Script_fs>(node.tag_name().text(), node.tag_name().text(), calls));
        // The pointer stays valid when the vector grows, because that moves the unique_ptrs and
        // not the objects they own.
        return others.back().get();
    }
};

// An entry carries its one next_fs link in itself, so linking an object a second time would
// overwrite the first link and could bend the list into a loop. The later node is skipped instead,
// wherever the first was linked.
TEST(Dir_construction, a_file_system_handed_out_twice_is_linked_once)
{
    struct Row
    {
        char const *config;
        char const *skipped; /* the node named by the error line */
        Calls stat_order;    /* who is asked about /x at the top */
    } const rows[] = {
        {"<vfs><file/><file name=\"b\"/><a/></vfs>",
         "<file name=\"b\"/>",
         {"file stat /x", "a stat /x"}},
        {"<vfs><a/><file/><file/></vfs>", "<file/>", {"a stat /x", "file stat /x"}},
        /* linked in a nested composition, in front of another entry there */
        {"<vfs><dir name=\"n\"><file/><a/></dir><file/><b/></vfs>", "<file/>", {"b stat /x"}},
    };

    for (Row const &row : rows) {
        SCOPED_TRACE(row.config);
        Test_alloc alloc;
        Test_env env{alloc};
        // Declared before fs and so destroyed after it: a composition that ends still resets
        // next_fs in its entries, which therefore have to outlive it.
        Same_file_factory factory;
        Log_recorder log;

        Dir_file_system fs(env, Xml_node(row.config, std::strlen(row.config) + 1), factory);

        // Exactly one line: the first link is made silently, only the repeated one is reported.
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].type, Tarnic::Log::ERROR);
        EXPECT_EQ(log.lines()[0].text,
                  std::string("VFS node skipped, its file system is linked already: ") +
                      row.skipped);

        /* the walk along the list ends, and the next sibling was built */
        factory.calls.clear();
        // In the third row the file stays in n, and /x lies outside n, which leaves b as the only
        // one asked. Nobody answers /x, so a loop in the list would keep stat from returning.
        EXPECT_EQ(stat_order(fs, factory.calls, "/x"), row.stat_order);
    }
}

// The last entry of a list has a null next_fs, just like an entry that was never linked, so that
// pointer alone does not tell whether a file system is in use. This is the case where the
// difference matters.
TEST(Dir_construction, a_file_system_linked_at_the_end_of_a_living_list_is_not_linked_below_it)
{
    Test_alloc alloc;
    Test_env env{alloc};
    Same_file_factory factory;
    Log_recorder log;

    /* the shared file is the top's last entry while the nested one is built */
    char const *const config = "<vfs><file/><dir name=\"x\"><file/></dir></vfs>";
    Dir_file_system fs(env, Xml_node(config, std::strlen(config) + 1), factory);

    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "VFS node skipped, its file system is linked already: <file/>");

    /* /x is empty, and no path reaches the file below it */
    EXPECT_EQ(fs.num_dirent("/x"), 0u);
    factory.calls.clear();
    // The top asks the file with the whole path, then x, which is empty. Had x linked the file
    // too, the file's next_fs would lead from x back to x, one name shorter each round.
    EXPECT_EQ(stat_order(fs, factory.calls, "/x/x/x/file"), (Calls{"file stat /x/x/x/file"}));
}

// The factory owns the objects and the composition only links them, so it has to undo the links
// when it ends. Here one object serves two compositions in turn.
TEST(Dir_construction, a_composition_that_ends_gives_its_entries_up)
{
    Test_alloc alloc;
    Test_env env{alloc};
    Same_file_factory factory;
    Log_recorder log;

    /* the shared file is not the last entry, so it had a next_fs of its own */
    char const *const config = "<vfs><file/><a/></vfs>";
    // The fs of the first round is destroyed at the end of the loop body, before the second is
    // built. Were the file still taken as linked, the second round would log a line and ask only
    // a.
    for (int build = 0; build < 2; build++) {
        SCOPED_TRACE(build);
        Dir_file_system fs(env, Xml_node(config, std::strlen(config) + 1), factory);
        factory.calls.clear();
        EXPECT_EQ(stat_order(fs, factory.calls, "/x"), (Calls{"file stat /x", "a stat /x"}));
    }
    EXPECT_TRUE(log.lines().empty());
    // The second composition has ended as well, so its link from the file to a has to be gone too.
    EXPECT_EQ(factory.shared.next_fs, nullptr);
}

// When construction throws, the caller gets no object to destroy, so the entries linked so far
// have to be given up before the exception leaves the constructor.
TEST(Dir_construction, a_composition_whose_construction_fails_gives_its_entries_up)
{
    Test_alloc alloc;
    Test_env env{alloc};
    Same_file_factory factory;
    Log_recorder log;

    /* the shared file and a are linked when the nested composition finds no memory */
    char const *const failing = "<vfs><file/><a/><dir name=\"n\"/></vfs>";
    // The first allocation is the one for n: the top-level object is a temporary, and the file and
    // a come from the factory.
    alloc.fail_at(1, Failure::OUT_OF_RAM);
    EXPECT_THROW(Dir_file_system(env, Xml_node(failing, std::strlen(failing) + 1), factory),
                 Tarnic::Out_of_ram);
    EXPECT_EQ(factory.shared.next_fs, nullptr);

    /* so the next composition links it again */
    char const *const config = "<vfs><file/></vfs>";
    // A link left over from the failed construction would show here as a skipped node, with an
    // error line and nobody asked about /x.
    Dir_file_system fs(env, Xml_node(config, std::strlen(config) + 1), factory);
    EXPECT_TRUE(log.lines().empty());
    factory.calls.clear();
    EXPECT_EQ(stat_order(fs, factory.calls, "/x"), (Calls{"file stat /x"}));
}

// Unlike the text of a first child, that of a later one starts at its own tag, so the two blanks
// before it are not logged.
TEST(Dir_construction, refused_later_child_logs_from_its_own_tag)
{
    Tree t;
    t.factory.refused = {"unknown"};
    Log_recorder log;

    t.build("<vfs><a/>  <unknown/></vfs>");

    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "failed to create VFS node: <unknown/>");
}

// The start tag b has no matching end tag, so the walk stops there. Earlier siblings stay, later
// ones are not built, and construction neither logs nor throws.
TEST(Dir_construction, malformed_child_ends_the_walk_silently)
{
    struct Row
    {
        char const *config;
        std::vector<std::string> made;
    } const rows[] = {
        {"<vfs><a/><b></c><d/></vfs>", {"a"}},
        {"<vfs><a/><dir name=\"n\"><x/><b></c><y/></dir><f/></vfs>", {"a", "x", "f"}},
        {"<vfs><a/><dir name=\"n\"><b></c></dir><f/></vfs>", {"a", "f"}},
    };

    for (Row const &row : rows) {
        Tree t;
        Log_recorder log;
        Dir_file_system &fs = t.build(row.config);

        std::vector<std::string> made;
        for (auto &m : t.factory.made) made.push_back(m->name);
        // Only the composition that holds the broken child is cut short. In the second row n keeps
        // x and loses y, yet the top goes on to f; in the first row the break is at the top, so d
        // is lost.
        EXPECT_EQ(made, row.made) << row.config;
        EXPECT_TRUE(log.lines().empty()) << row.config;
        EXPECT_STREQ(fs.type(), "dir");
    }
}

// Of the 200 characters 127 are kept as the name, and a path has to match them exactly: 126 are
// too few and 128 one too many, although both agree with the configured name.
TEST(Dir_construction, long_name_keeps_its_first_127_characters)
{
    std::string const name(200, 'n');
    std::string const config = "<vfs><dir name=\"" + name + "\"/></vfs>";

    Tree t;
    Dir_file_system &fs = t.build(config.c_str());

    EXPECT_TRUE(fs.directory(("/" + name.substr(0, 127)).c_str()));
    EXPECT_FALSE(fs.directory(("/" + name.substr(0, 128)).c_str()));
    EXPECT_FALSE(fs.directory(("/" + name.substr(0, 126)).c_str()));
}

/*
 * The mapping, seen through leaf_path: a child that echoes every path shows
 * what the composition hands down; the directory itself answers "".
 */
TEST(Dir_construction, relative_path_mapping)
{
    struct Row
    {
        char const *config;
        char const *path;
        char const *expected; /* null: outside the directory */
        long offset;          /* of the result within the path */
    } const rows[] = {
        {"<dir name=\"media\"><p/></dir>", "/media", "", 6},
        {"<dir name=\"media\"><p/></dir>", "/media/data", "/data", 6},
        {"<dir name=\"media\"><p/></dir>", "media/data", "/data", 5},
        {"<dir name=\"media\"><p/></dir>", "media", "", 5},
        {"<dir name=\"media\"><p/></dir>", "/", "/", 0},
        {"<dir name=\"media\"><p/></dir>", "/media/", "/", 6},
        {"<dir name=\"media\"><p/></dir>", "/mediax", nullptr, 0},
        {"<dir name=\"media\"><p/></dir>", "/med", nullptr, 0},
        {"<dir name=\"media\"><p/></dir>", "/other", nullptr, 0},
        {"<dir name=\"media\"><p/></dir>", "//media", nullptr, 0},
        {"<dir name=\"media\"><p/></dir>", "", nullptr, 0},
        {"<dir><p/></dir>", "", "", 0},
        {"<dir><p/></dir>", "/", "/", 0},
        {"<dir><p/></dir>", "/x", nullptr, 0},
        {"<dir><p/></dir>", "//x", "/x", 1},
        {"<vfs><p/></vfs>", "/x", "/x", 0},
        {"<vfs><p/></vfs>", "x", "x", 0},
        {"<vfs><p/></vfs>", "//x", "//x", 0},
    };

    for (Row const &row : rows) {
        Tree t;
        // Set before build(), as the file systems are made there. The child then returns the very
        // pointer it is given, which shows both the text and the position of what was handed down.
        t.factory.setup     = [](Script_fs &s) { s.echo_leaf_path = true; };
        Dir_file_system &fs = t.build(row.config);

        // For /media/data the rest begins at offset 6, behind the slash and five letters; without
        // the leading slash it begins at 5. /mediax and /med fail because the name has to end
        // where the path's first element ends.
        char const *result     = fs.leaf_path(row.path);
        std::string const what = std::string(row.config) + " " + row.path;
        // Outside the directory means two things: the result is null, and the child was not asked
        // at all.
        if (!row.expected) {
            EXPECT_EQ(result, nullptr) << what;
            EXPECT_TRUE(t.calls.empty()) << what;
            continue;
        }
        ASSERT_NE(result, nullptr) << what;
        // A dir without a name attribute has the empty name, so //x loses just its first slash
        // while /x is outside. A top-level vfs takes nothing off.
        EXPECT_STREQ(result, row.expected) << what;
        // The pointers are compared because the mapping makes no copy: the rest lies in the
        // caller's string and is valid only as long as that is.
        EXPECT_EQ(result, row.path + row.offset) << what << ": a pointer into the path";
    }
}

// A top-level composition hands paths down unchanged, so null has to be caught before the walk, or
// the child would be given it.
TEST(Dir_construction, top_level_passes_null_on_as_outside)
{
    Tree t;
    t.factory.setup     = [](Script_fs &s) { s.echo_leaf_path = true; };
    Dir_file_system &fs = t.build("<vfs><p/></vfs>");

    EXPECT_EQ(fs.leaf_path(nullptr), nullptr);
    EXPECT_TRUE(t.calls.empty());
}

/*
 * Reconfiguration
 */

TEST(Dir_apply_config, children_go_to_the_entries_by_position_through_the_tree)
{
    Tree t;
    Log_recorder log;
    Dir_file_system &fs = t.build("<vfs><a/><dir name=\"d\"><b/></dir><c/></vfs>");

    // The update has the shape of the built tree, so a, d and c each meet the node at their own
    // position, and d pairs its children in the same way.
    char const *update =
        "<vfs><a v=\"1\"/><dir name=\"renamed\"><b v=\"2\"/></dir><c v=\"3\"/></vfs>";
    fs.apply_config(Xml_node(update, std::strlen(update) + 1));

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(t.fs("a").configs, (std::vector<std::string>{"<a v=\"1\"/>"}));
    EXPECT_EQ(t.fs("b").configs, (std::vector<std::string>{"<b v=\"2\"/>"}));
    EXPECT_EQ(t.fs("c").configs, (std::vector<std::string>{"<c v=\"3\"/>"}));

    /* a renamed dir keeps serving its old name */
    EXPECT_TRUE(fs.directory("/d"));
    EXPECT_FALSE(fs.directory("/renamed"));
}

// Nodes and entries are walked side by side. When the entries run out at the third node, a and b
// already have their new configuration, and c is only reported.
TEST(Dir_apply_config, extra_child_logs_the_missing_file_system_after_the_earlier_ones)
{
    Tree t;
    Log_recorder log;
    Dir_file_system &fs = t.build("<vfs><a/><b/></vfs>");

    char const *update = "<vfs><a/><b/>\n<c x=\"1\"/></vfs>";
    fs.apply_config(Xml_node(update, std::strlen(update) + 1));

    EXPECT_EQ(t.fs("a").configs.size(), 1u);
    EXPECT_EQ(t.fs("b").configs.size(), 1u);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].type, Tarnic::Log::ERROR);
    EXPECT_EQ(log.lines()[0].text, "VFS config update missed file system for <c x=\"1\"/>");
}

// Node b meets entry a first and ends the update there. The second pair would not match either,
// but it is not reached, hence the single line.
TEST(Dir_apply_config, type_mismatch_stops_at_the_first_one)
{
    Tree t;
    Log_recorder log;
    Dir_file_system &fs = t.build("<vfs><a/><b/><dir name=\"d\"/></vfs>");

    char const *update = "<vfs><b/><a/><dir/></vfs>";
    fs.apply_config(Xml_node(update, std::strlen(update) + 1));

    EXPECT_TRUE(t.fs("a").configs.empty());
    EXPECT_TRUE(t.fs("b").configs.empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].type, Tarnic::Log::ERROR);
    EXPECT_EQ(log.lines()[0].text, "VFS config update failed (node type 'b' != fs type 'a')");
}

TEST(Dir_apply_config, mismatch_line_cuts_the_node_type_at_63_characters)
{
    Tree t;
    Log_recorder log;
    Dir_file_system &fs = t.build("<vfs><a/></vfs>");

    std::string const type(80, 't');
    std::string const update = "<vfs><" + type + "/></vfs>";
    fs.apply_config(Xml_node(update.c_str(), update.size() + 1));

    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text,
              "VFS config update failed (node type '" + type.substr(0, 63) + "' != fs type 'a')");
}

// The nested entry is compared by its type dir, not by its name d. The node that does not match is
// not passed down either, so the b inside d gets no configuration.
TEST(Dir_apply_config, nested_dir_entry_is_type_dir)
{
    Tree t;
    Log_recorder log;
    Dir_file_system &fs = t.build("<vfs><dir name=\"d\"><b/></dir></vfs>");

    char const *update = "<vfs><b/></vfs>";
    fs.apply_config(Xml_node(update, std::strlen(update) + 1));

    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "VFS config update failed (node type 'b' != fs type 'dir')");
    EXPECT_TRUE(t.fs("b").configs.empty());
}

// The entry is itself a composition that came from a factory. The update node has a wrong type on
// purpose, so that the error line spells out the type the entry reports.
TEST(Dir_apply_config, a_composition_is_of_type_dir_whatever_its_node)
{
    /* hands out one composition, built elsewhere, for every node */
    struct Composition_factory : File_system_factory
    {
        File_system &composition;
        explicit Composition_factory(File_system &fs) : composition(fs) {}
        File_system *create(Vfs::Env &, Xml_node const &) override { return &composition; }
    };

    for (char const *config : {"<vfs/>", "<compound><x/></compound>", "<dir name=\"d\"/>"}) {
        SCOPED_TRACE(config);
        // inner owns the composition that fs links, so it is declared first and outlives fs.
        Tree inner;
        Composition_factory factory{inner.build(config)};

        Test_alloc alloc;
        Test_env env{alloc};
        Log_recorder log;
        char const *const outer = "<vfs><entry/></vfs>";
        Dir_file_system fs(env, Xml_node(outer, std::strlen(outer) + 1), factory);

        /* the reconfiguration compares the new node's type with the entry's */
        char const *const update = "<vfs><other/></vfs>";
        fs.apply_config(Xml_node(update, std::strlen(update) + 1));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text,
                  "VFS config update failed (node type 'other' != fs type 'dir')");
    }
}

// Running out of nodes is no error, unlike running out of entries: b and c get no call, and
// nothing is logged.
TEST(Dir_apply_config, fewer_children_leave_the_remaining_entries_alone)
{
    Tree t;
    Log_recorder log;
    Dir_file_system &fs = t.build("<vfs><a/><b/><c/></vfs>");

    char const *update = "<vfs><a/></vfs>";
    fs.apply_config(Xml_node(update, std::strlen(update) + 1));

    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(t.fs("a").configs.size(), 1u);
    EXPECT_TRUE(t.fs("b").configs.empty());
    EXPECT_TRUE(t.fs("c").configs.empty());
}

// A refused node leaves no entry, so the list is shorter than the document. Even an unchanged
// document then fails to apply, as its x meets entry a.
TEST(Dir_apply_config, skipped_child_shifts_the_pairing)
{
    Tree t;
    t.factory.refused = {"x"};
    Log_recorder log;
    Dir_file_system &fs = t.build("<vfs><x/><a/></vfs>");
    // Drops the line about the refused x, so that only the update's line is counted below.
    log.clear();

    char const *update = "<vfs><x/><a/></vfs>";
    fs.apply_config(Xml_node(update, std::strlen(update) + 1));

    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "VFS config update failed (node type 'x' != fs type 'a')");
}

// Construction ends silently at a malformed child, but an update throws there. By then a has its
// new configuration and keeps it.
TEST(Dir_apply_config, malformed_child_throws_after_the_earlier_ones)
{
    Tree t;
    Log_recorder log;
    Dir_file_system &fs = t.build("<vfs><a/><b/></vfs>");

    char const *update = "<vfs><a/><b></c></vfs>";
    Xml_node const node(update, std::strlen(update) + 1);
    // Confirms that the broken child is counted. Were the count 1, the update could end after a
    // without reaching the child that has to throw.
    ASSERT_EQ(node.sub_node_count(), 2);
    EXPECT_THROW(fs.apply_config(node), Tarnic::Xml_node::Nonexistent_sub_node);
    EXPECT_EQ(t.fs("a").configs.size(), 1u);
    EXPECT_TRUE(t.fs("b").configs.empty());
}

/*
 * Ownership of the nested compositions
 */

TEST(Dir_ownership, nested_compositions_go_with_their_parent)
{
    Tree t;
    t.build("<vfs><a/><dir name=\"d\"><dir name=\"e\"><dir name=\"f\"/></dir><b/></dir>"
            "<dir name=\"g\"/></vfs>");

    EXPECT_EQ(t.alloc.outstanding(), 4u); /* d, e, f, g */

    // Ending the root has to free every level, including f, which only e refers to.
    t.root.reset();
    EXPECT_EQ(t.alloc.outstanding(), 0u);

    /* factory-made file systems stay with their factory */
    EXPECT_EQ(t.factory.made.size(), 2u);
}

// The allocations come in the order a, b, c, d, e. Whichever one fails, those before it have to be
// freed, be they finished ones such as a or, like c, still under construction.
TEST(Dir_ownership, failed_construction_releases_the_nested_compositions_made_so_far)
{
    char const *config = "<vfs><dir name=\"a\"><dir name=\"b\"/></dir>"
                         "<dir name=\"c\"><x/><dir name=\"d\"/><dir name=\"e\"/></dir></vfs>";

    struct Row
    {
        unsigned long failing_call;
        Failure failure;
    } const rows[] = {
        {1, Failure::OUT_OF_RAM}, {2, Failure::OUT_OF_CAPS}, {3, Failure::OUT_OF_RAM},
        {4, Failure::OUT_OF_RAM}, {5, Failure::OUT_OF_CAPS},
    };

    for (Row const &row : rows) {
        Tree t;
        t.alloc.fail_at(row.failing_call, row.failure);

        // EXPECT_THROW takes the exception type as a macro argument, so each type needs a branch
        // of its own.
        if (row.failure == Failure::OUT_OF_RAM)
            EXPECT_THROW(t.build(config), Tarnic::Out_of_ram) << row.failing_call;
        else
            EXPECT_THROW(t.build(config), Tarnic::Out_of_caps) << row.failing_call;

        EXPECT_EQ(t.alloc.outstanding(), 0u) << "failing call " << row.failing_call;
    }

    /* with enough memory the tree takes five allocations */
    Tree t;
    t.build(config);
    // One allocation each for a to e, none for the top, so the rows above let every one of them
    // fail once.
    EXPECT_EQ(t.alloc.outstanding(), 5u);
}
