// SPDX-License-Identifier: Apache-2.0
/*
 * The plug-in's top-level file system: its settings, the generated compound
 * configuration as the tree it builds, the local factory, and clean-up.
 */
#include "plugin/file_system.h"
#include "plugin_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Test;
using ::Test::Recording_env;

namespace {

/* a plug-in file system made as the entry's factory makes it, destroyed as a host does */
struct Plugin
{
    Env &env;
    std::string const config;
    Tarnic::Xml_node const node{config.c_str(), config.size()};
    Lumetra::File_system *const fs = new (env.heap) Lumetra::File_system(env, node);

    Plugin(Env &env, std::string config) : env(env), config(std::move(config)) {}

    ~Plugin() { Tarnic::destroy(env.heap, composition()); }

    /* what the host receives */
    Vfs::File_system *composition() { return static_cast<Vfs::Dir_file_system *>(fs); }

    Lumetra::Local_factory &factory() { return *fs; }
};

std::string sessions(Recording_env const &env)
{
    std::string text;
    for (auto const &r : env.requests(Recording_env::Request::Kind::SESSION)) text += r.args + "\n";
    return text;
}

} /* namespace */

/* the generator of the compound configuration is private */
struct Lumetra::File_system_test_peer
{
    static Tarnic::String<200> config(Tarnic::String<64> const &name)
    {
        return File_system::_config(name);
    }
};

TEST(Plugin_file_system, compound_configuration_text)
{
    std::string const name63(63, 'n');
    struct Row
    {
        std::string name, text;
    } const rows[] = {
        {"capture",
         "<compound>\n\t<data name=\"capture\"/>\n\t<dir name=\".capture\"/>\n</compound>\n"},
        {"", "<compound>\n\t<data name=\"\"/>\n\t<dir name=\".\"/>\n</compound>\n"},
        /* the longest name: the dir name is cut to 63 characters, 183 bytes with the NUL */
        {name63, "<compound>\n\t<data name=\"" + name63 + "\"/>\n\t<dir name=\"." +
                     name63.substr(0, 62) + "\"/>\n</compound>\n"},
    };
    for (Row const &row : rows) {
        Tarnic::String<200> const text =
            Lumetra::File_system_test_peer::config(Tarnic::String<64>(row.name.c_str()));
        EXPECT_EQ(std::string(text.text()), row.text);
        EXPECT_EQ(text.length(), row.text.size());
    }
}

TEST(Plugin_file_system, default_configuration)
{
    Env env;
    {
        Plugin plugin(env, "<capture/>");
        Vfs::File_system &fs = *plugin.composition();

        EXPECT_STREQ(fs.type(), "capture");
        std::vector<Entry> const want{{1, "rwx", ".capture"}, {4, "rw-", "capture"}};
        EXPECT_EQ(listing(fs, "/", env.heap), want) << shown(listing(fs, "/", env.heap));

        Vfs::Directory_service::Stat st{};
        ASSERT_EQ(fs.stat("/capture", st), Vfs::Stat_result::OK);
        EXPECT_EQ(st.type, Vfs::Node_type::TRANSACTIONAL_FILE);
        EXPECT_EQ(st.size, 0u);
        ASSERT_EQ(fs.stat("/.capture", st), Vfs::Stat_result::OK);
        EXPECT_EQ(st.type, Vfs::Node_type::DIRECTORY);
        EXPECT_TRUE(listing(fs, "/.capture", env.heap).empty());

        /* nothing is requested until the file is opened; then with the empty label */
        EXPECT_EQ(env.recording.journal(), "");
        env.serve_one_session();
        Vfs::Vfs_handle *handle = nullptr;
        ASSERT_EQ(fs.open("/capture", 0, &handle, env.heap), Vfs::Open_result::OK);
        EXPECT_EQ(sessions(env.recording), "label=\"\", ram_quota=36K, cap_quota=3, \n");
        handle->ds().close(handle);
    }
    EXPECT_EQ(env.heap.outstanding(), 0u);
}

TEST(Plugin_file_system, name_and_label_shape_the_tree)
{
    std::string const name63(63, 'n');
    std::string const name70(70, 'm');
    struct Row
    {
        std::string config;
        std::string file;   /* the capture file's name */
        std::string hidden; /* the empty directory's name */
        std::string label;
    };
    Row const rows[] = {
        {"<capture name=\"screen\"/>", "screen", ".screen", ""},
        {"<capture label=\"desk\" name=\"screen\"/>", "screen", ".screen", "desk"},
        {"<capture label=\"" + name70 + "\"/>", "capture", ".capture", std::string(63, 'm')},
        /* the hidden name is made in 64 bytes as well: it loses the name's last character */
        {"<capture name=\"" + name63 + "\"/>", name63, std::string(".").append(62, 'n'), ""},
        {"<capture name=\"" + name70 + "\"/>", std::string(63, 'm'),
         std::string(".").append(62, 'm'), ""},
        {"<capture name=\"\"/>", "", ".", ""},
    };
    for (Row const &row : rows) {
        Env env;
        Plugin plugin(env, row.config);
        Vfs::File_system &fs = *plugin.composition();

        EXPECT_STREQ(fs.type(), "capture") << row.config;
        std::vector<Entry> const got = listing(fs, "/", env.heap);
        std::vector<Entry> want{{4, "rw-", row.file}, {1, "rwx", row.hidden}};
        std::sort(want.begin(), want.end(),
                  [](Entry const &a, Entry const &b) { return a.name < b.name; });
        EXPECT_EQ(got, want) << row.config << "\n" << shown(got);

        /* the file opens under its name, and the session carries the label */
        if (row.file.empty()) continue; /* "/" is the directory itself */
        env.serve_one_session();
        Vfs::Vfs_handle *handle = nullptr;
        ASSERT_EQ(fs.open(("/" + row.file).c_str(), 0, &handle, env.heap), Vfs::Open_result::OK)
            << row.config;
        EXPECT_EQ(sessions(env.recording),
                  "label=\"" + row.label + "\", ram_quota=36K, cap_quota=3, \n")
            << row.config;
        handle->ds().close(handle);

        if (row.file != "capture") {
            EXPECT_EQ(fs.open("/capture", 0, &handle, env.heap), Vfs::Open_result::ERR_NO_ENTRY)
                << row.config;
        }
    }
}

TEST(Plugin_file_system, two_creates_are_independent)
{
    Env env;
    Plugin a(env, "<capture name=\"x\" label=\"a\"/>");
    Plugin b(env, "<capture name=\"x\" label=\"b\"/>");

    Tarnic::Xml_node const data("<data/>", 7);
    Vfs::File_system *const data_a = a.factory().create(env, data);
    Vfs::File_system *const data_b = b.factory().create(env, data);
    ASSERT_NE(data_a, nullptr);
    ASSERT_NE(data_b, nullptr);
    EXPECT_NE(data_a, data_b);

    /* each composition answers from its own data file system */
    Vfs::Directory_service::Stat st{};
    ASSERT_EQ(a.composition()->stat("/x", st), Vfs::Stat_result::OK);
    EXPECT_EQ(st.device, reinterpret_cast<unsigned long long>(data_a));
    ASSERT_EQ(b.composition()->stat("/x", st), Vfs::Stat_result::OK);
    EXPECT_EQ(st.device, reinterpret_cast<unsigned long long>(data_b));

    /* a session of one leaves the other alone */
    env.serve_one_session();
    Vfs::Vfs_handle *handle = nullptr;
    ASSERT_EQ(b.composition()->open("/x", 0, &handle, env.heap), Vfs::Open_result::OK);
    EXPECT_EQ(sessions(env.recording), "label=\"b\", ram_quota=36K, cap_quota=3, \n");
    handle->ds().close(handle);
}

TEST(Plugin_file_system, the_local_factory_makes_only_data_nodes)
{
    Env env;
    Plugin plugin(env, "<capture/>");

    Tarnic::Xml_node const data("<data name=\"other\"/>", 100);
    Vfs::File_system *const fs = plugin.factory().create(env, data);
    ASSERT_NE(fs, nullptr);
    EXPECT_STREQ(fs->type(), "data");
    EXPECT_EQ(plugin.factory().create(env, data), fs) << "the same object every time";

    /* it is the one the composition serves the capture file from */
    Vfs::Directory_service::Stat st{};
    ASSERT_EQ(plugin.composition()->stat("/capture", st), Vfs::Stat_result::OK);
    EXPECT_EQ(st.device, reinterpret_cast<unsigned long long>(fs));

    for (char const *text : {"<dir/>", "<Data/>", "<datA/>", "<dat/>", "<datax/>", "<data2/>",
                             "<capture/>", "<dir name=\"data\"/>"}) {
        Tarnic::Xml_node const node(text, 100);
        EXPECT_EQ(plugin.factory().create(env, node), nullptr) << text;
    }
    EXPECT_EQ(env.recording.journal(), "") << "creating requests nothing";
}

TEST(Plugin_file_system, destruction_releases_everything_through_the_composition_part)
{
    Env env;
    {
        Plugin plugin(env, "<capture/>");

        /* a session left over by an open that failed after it was made */
        ::Test::Failing_allocator handles;
        handles.fail_always();
        env.serve_one_session();
        Vfs::Vfs_handle *handle = nullptr;
        EXPECT_EQ(plugin.composition()->open("/capture", 0, &handle, handles),
                  Vfs::Open_result::ERR_OUT_OF_RAM);
        EXPECT_EQ(env.recording.requests(Recording_env::Request::Kind::CLOSE).size(), 0u);
    }
    /* the data file system, destroyed last, closed the session; all memory is back */
    EXPECT_EQ(env.recording.requests(Recording_env::Request::Kind::CLOSE).size(), 1u);
    EXPECT_EQ(env.heap.outstanding(), 0u);
}

TEST(Plugin_file_system, a_failing_construction_gives_everything_back)
{
    /* allocation 1 is the file system itself, 2 the hidden directory's composition */
    for (auto failure : {::Test::Failing_allocator::Failure::OUT_OF_RAM,
                         ::Test::Failing_allocator::Failure::OUT_OF_CAPS}) {
        Env env;
        env.heap.fail_at(2, failure);
        Tarnic::Xml_node const node("<capture/>", 10);

        bool thrown = false;
        try {
            new (env.heap) Lumetra::File_system(env, node);
        } catch (Tarnic::Out_of_ram const &) {
            thrown = failure == ::Test::Failing_allocator::Failure::OUT_OF_RAM;
        } catch (Tarnic::Out_of_caps const &) {
            thrown = failure == ::Test::Failing_allocator::Failure::OUT_OF_CAPS;
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(env.heap.failures(), 1u);
        EXPECT_EQ(env.heap.outstanding(), 0u);
        EXPECT_EQ(env.recording.journal(), "");
    }
}
