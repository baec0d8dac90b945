// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-vfs with a policy: several capture files in one tree, each served
 * by the rule of its label, the words for a label that no rule serves, and
 * the policy's and the view's bad usage.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

using namespace Test;

TEST(Host_policy, two_labels_in_one_tree_read_their_own_sources)
{
    Temp_dir dir;
    std::string const policy = two_screens_policy(dir);

    Result const list = vfs({"--policy", policy, "--config", two_screens_config, "ls", "/dev"});
    // Fatal, as the lines checked next mean nothing if the command failed.
    ASSERT_EQ(list.status, 0) << list.shown();
    EXPECT_TRUE(has_line(list.out, "file rw- card")) << list.out;
    EXPECT_TRUE(has_line(list.out, "file rw- picture")) << list.out;

    // One snapshot per file, so each label has to find its own rule: card must show the test card
    // and picture the still image. Mixed up rules would swap the two pictures.
    for (char const *file : {"card", "picture"}) {
        Result const r = vfs({"--policy", policy, "--config", two_screens_config, "snapshot",
                              std::string("/dev/") + file, dir / (std::string(file) + ".png")});
        ASSERT_EQ(r.status, 0) << r.shown();
    }
    // difference returns a description of the mismatch, and an empty string for equal pictures.
    EXPECT_EQ(difference(decode_png(dir / "card.png"), test_card(0)), "");
    EXPECT_EQ(difference(decode_png(dir / "picture.png"), picture_frame()), "");
}

TEST(Host_policy, a_label_that_no_rule_serves_is_refused_in_words)
{
    Temp_dir dir;
    // Here the policy belongs to a separate service, reached through its socket. Its rules serve
    // the label "card" and the prefix "pic-", so "x" matches neither.
    Service service({"--policy", two_screens_policy(dir)});

    Result const r = vfs({"--capture-socket", service.socket_path(), "--config",
                          "<vfs><dir name=\"dev\"><capture label=\"x\"/></dir></vfs>", "snapshot",
                          dir / "x.png"});
    // 1 is a command that failed while running; bad usage exits with 2, as in the next test.
    EXPECT_EQ(r.status, 1) << r.shown();
    EXPECT_EQ(r.err, "tarnic-vfs: cannot open /dev/capture: the capture service at " +
                         service.socket_path() +
                         " refused the session for the label \"x\" (no policy for it)\n");
}

TEST(Host_policy, a_bad_policy_or_view_is_bad_usage)
{
    Temp_dir dir;
    // The expected position counts from 1: on the second line, "<rule " fills columns 1 to 6,
    // source="pattern" columns 7 to 22 and a space column 23, so the view attribute starts at
    // column 24.
    write_file(dir / "bad.xml", "<policy>\n<rule source=\"pattern\" view=\"all\"/></policy>");
    std::string const good = two_screens_policy(dir);

    struct Row
    {
        std::vector<std::string> args;
        std::string line;
    } const rows[] = {
        {{"--policy", dir / "bad.xml", "ls"},
         "tarnic-vfs: the policy " + dir / "bad.xml" +
             ": line 2, column 24: unknown view 'all' (crop:X,Y, fit, region:X,Y,WxH or \"X,Y "
             "WxH\") (see tarnic-vfs --help)\n"},
        {{"--view", "crop:1e9,0", "ls"},
         "tarnic-vfs: unknown view 'crop:1e9,0' (crop:X,Y, fit, region:X,Y,WxH or \"X,Y WxH\") "
         "(see tarnic-vfs --help)\n"},
        {{"--policy", good, "--source", "pattern", "ls"},
         "tarnic-vfs: --policy gives every rule its source and view; --source and --view are for "
         "the service without one (see tarnic-vfs --help)\n"},
        {{"--view", "region:1,2,3x4x5", "ls"},
         "tarnic-vfs: unknown view 'region:1,2,3x4x5' (crop:X,Y, fit, region:X,Y,WxH or \"X,Y "
         "WxH\") (see tarnic-vfs --help)\n"},
        {{"--view", "-700,0 60x60", "ls"},
         "tarnic-vfs: the view region:-700,0,60x60 lies outside the 640x480 screen\n"},
        {{"--capture-socket", dir / "s.sock", "--view", "fit", "ls"},
         "tarnic-vfs: --view and --policy belong to the embedded service; with --capture-socket "
         "give them to tarnic-capture (see tarnic-vfs --help)\n"},
    };
    for (Row const &row : rows) {
        Result const r = vfs(row.args);
        EXPECT_EQ(r.status, 2) << r.shown();
        EXPECT_EQ(r.err, row.line);
    }
}

TEST(Host_policy, stat_shows_the_view_where_the_host_runs_the_service)
{
    Temp_dir dir;
    std::string const policy = two_screens_policy(dir);
    // Runs without a policy and serves only the last row, where the view is known to the service
    // and not to the host, so stat prints no view line.
    Service service;

    struct Row
    {
        std::vector<std::string> args;
        std::string view; /* the view line, "" for none */
    } const rows[] = {
        {{"--policy", policy, "--config", two_screens_config, "stat", "/dev/card"},
         "view:    crop:0,0, rule 1 (label \"card\")"},
        {{"--policy", policy, "--config", two_screens_config, "stat", "/dev/picture"},
         "view:    crop:0,0, rule 2 (label_prefix \"pic-\")"},
        {{"--policy", policy, "stat", "/dev/capture"},
         "view:    none: no rule of the policy serves the label \"\""},
        {{"--view", "fit", "stat", "/dev/capture"}, "view:    fit"},
        {{"--view", "10,20 300x200", "stat", "/dev/capture"}, "view:    region:10,20,300x200"},
        {{"--view", "fit", "stat", "/dev"}, ""},
        {{"--capture-socket", service.socket_path(), "stat", "/dev/capture"}, ""},
    };
    for (Row const &row : rows) {
        Result const r = vfs(row.args);
        ASSERT_EQ(r.status, 0) << r.shown();
        std::size_t const at = r.out.find("view:");
        // Cuts from "view:" up to the end of that line, without the newline, so that a row
        // compares one line and ignores the rest of the output.
        EXPECT_EQ(at == std::string::npos ? "" : r.out.substr(at, r.out.find('\n', at) - at),
                  row.view)
            << r.out;
    }
}
