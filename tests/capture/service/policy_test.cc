// SPDX-License-Identifier: Apache-2.0
/*
 * The service's policy: which rule serves a label, what a policy file may
 * not be, and the real tarnic-capture with a policy file: sessions served
 * by their rule's source, labels no rule serves refused, SIGHUP rereading
 * the file.
 */
#include "capture/fixture.h"

#include "capture/service/serving/policy.h"

#include <gtest/gtest.h>

using namespace Test;
using Capture::Service::first_match;
using Capture::Service::MAX_POLICY_BYTES;
using Capture::Service::parse_policy;
using Capture::Service::Policy_error;
using Capture::Service::Rule;
using Capture::Service::View_spec;

namespace {

/* the message of the Policy_error that `text` gets, or "" when it parses */
std::string fault_of(std::string const &text)
{
    // Only a Policy_error becomes text here. An exception of another type leaves the function and
    // fails the calling test by itself.
    try {
        parse_policy(text);
    } catch (Policy_error const &e) {
        return e.what();
    }
    // Expectations that search for a non-empty fault also catch a text that parsed by mistake,
    // because nothing but "" is found in "".
    return "";
}

// Being a namespace-scope string, it is built before main() and shared by the tests below. The
// picture's size, 37x23, is what the expected log texts count on.
std::string const rgb_png = std::string(TARNIC_TEST_DATA) + "/capture_rgb_37x23.png";

/* a session that captures once: the first pixel of a 640x480 frame, or 0xdead when it fails */
uint32_t first_pixel(std::string const &socket, std::string const &label)
{
    Raw_client client(socket);
    // Every failing step gives the same value, so callers can only tell that some step failed. The
    // value also fits in 24 bits, so a picture used here must not begin with the colour 0x00dead.
    if (!client.open_session(client_args(label))) return 0xdead;
    if (client.buffer_with_upgrades(640, 480).back() != 0) return 0xdead;
    int const fd = client.dataspace();
    if (fd < 0) return 0xdead;
    // Four bytes a pixel: 640 * 480 * 4 = 1228800 bytes. The size has to agree with the 640x480
    // buffer asked for above.
    Mapping const buffer(fd, 640 * 480 * 4);
    // A mapping stays valid after its descriptor is closed, so the descriptor need not be kept for
    // the early returns below.
    close(fd);
    // The capture has to come before the read of the pixels, since it is what fills the buffer.
    // The null check stands in the same condition, so the index below is reached only with a
    // mapping in hand.
    if (!client.capture_at(0, 0) || !buffer.pixels()) return 0xdead;
    // The top byte is masked off, so that two pixels compare by their 24 bits of colour alone.
    return buffer.pixels()[0] & 0xffffff;
}

} /* namespace */

TEST(Policy, the_first_rule_that_matches_serves)
{
    std::vector<Rule> const rules = parse_policy(R"(<policy>
        <rule label="left" source="pattern" view="fit"/>
        <rule label_prefix="vm-" source="vnc:10.0.0.5:1" vnc_password_file="/etc/vm.pass"/>
        <rule label="vm-special" source="pattern"/>
        <rule label_prefix="" source="image:x.png" view="crop:10,20"/>
        <rule source="x11::0"/>
    </policy>)");
    // An ASSERT, since the lines below index the vector and would read past its end if a rule were
    // missing.
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[0].view, (View_spec{View_spec::Kind::FIT, 0, 0}));
    EXPECT_EQ(rules[1].vnc_password_file, "/etc/vm.pass");
    EXPECT_EQ(rules[2].view, View_spec{}); /* crop:0,0 when not given */
    EXPECT_EQ(rules[3].view, (View_spec{View_spec::Kind::CROP, 10, 20}));

    // A list without a catch-all, needed for the rows that expect no rule at all: in the list
    // above the empty prefix takes whatever the earlier rules leave.
    std::vector<Rule> const exact_only = parse_policy(R"(<policy><rule label="a" source="pattern"/>
                                                            <rule label="b" source="pattern"/></policy>)");

    struct Row
    {
        // A reference to one of the two vectors above, not a copy, so both must outlive the rows.
        // The expected rule is an index counted from 0. As an example, "vm" is one character short
        // of the prefix "vm-" and falls through to the empty prefix at index 3, which also keeps
        // the last rule from being reached.
        std::vector<Rule> const &rules;
        char const *label;
        std::optional<size_t> rule;
    } const rows[] = {
        {rules, "left", 0},       /* exact */
        {rules, "left2", 3},      /* no exact match: the empty prefix */
        {rules, "vm-1", 1},       /* prefix */
        {rules, "vm-special", 1}, /* the earlier prefix rule wins over the later exact one */
        {rules, "vm", 3},
        {rules, "", 3},
        {exact_only, "b", 1},
        {exact_only, "", std::nullopt}, /* no rule */
        {exact_only, "a ", std::nullopt},
        {exact_only, "A", std::nullopt},
    };
    for (Row const &row : rows)
        EXPECT_EQ(first_match(row.rules, row.label), row.rule) << "label \"" << row.label << "\"";
}

TEST(Policy, a_fault_is_named_with_its_line_and_column)
{
    struct Row
    {
        // Lines and columns count from 1. A fault in an attribute points at the attribute's name,
        // one in an element at its '<'. In the 'lable' row <policy> fills columns 1 to 8, "<rule "
        // 9 to 14 and source="pattern" 15 to 30, so after a space the wrong name starts at column
        // 32.
        std::string text;
        char const *fault;
    } const rows[] = {
        {"<policy>\n  <rule source=\"nope\"/>\n</policy>",
         "line 2, column 9: unknown source 'nope'"},
        {"<policy>\n<rule source=\"pattern\" view=\"fill\"/></policy>",
         "line 2, column 24: unknown view 'fill' (crop:X,Y, fit, region:X,Y,WxH or \"X,Y WxH\")"},
        {"<policy><rule source=\"pattern\" view=\"crop:-1,0\"/></policy>",
         "line 1, column 32: unknown view 'crop:-1,0'"},
        {"<policy><rule source=\"pattern\" lable=\"x\"/></policy>",
         "line 1, column 32: a <rule> has no attribute 'lable'"},
        {"<policy><rule source=\"pattern\" source=\"pattern\"/></policy>",
         "line 1, column 32: 'source' is given twice"},
        {"<policy>\n\n   <rule label=\"a\" label_prefix=\"b\" source=\"pattern\"/></policy>",
         "line 3, column 4: a <rule> has label or label_prefix, not both"},
        {"<policy><rule label=\"a\"/></policy>", "line 1, column 9: a <rule> needs a source"},
        {"<policy><rule source=\"pattern\" vnc_password_file=\"/p\"/></policy>",
         "line 1, column 9: vnc_password_file belongs to a vnc source"},
        {"<policy><screen source=\"pattern\"/></policy>",
         "line 1, column 9: <screen> is no <rule>"},
        {"<rules/>", "line 1, column 1: <rules> is no <policy>"},
        {"<policy/>", "line 1, column 1: a <policy> needs a <rule>"},
        {"<policy>\n<rule source=\"pattern\">\n</policy>",
         "line 3, column 1: </policy> does not close <rule> of line 2, column 1"},
        {"<policy><rule source=\"pattern/></policy>",
         "line 1, column 9: a '<' that starts no valid tag"},
        {"", "line 1, column 1: no XML element"},
    };
    // The fault is searched for, not compared whole, so a row may leave out the tail of a message,
    // as the crop:-1,0 row leaves out the list of valid forms.
    for (Row const &row : rows)
        EXPECT_NE(fault_of(row.text).find(row.fault), std::string::npos)
            << "text: " << row.text << "\nfault: " << fault_of(row.text);
}

TEST(Policy, files_are_bounded_in_size_and_depth)
{
    std::string deep = "<policy>";
    // <policy> is the first level, so the 64th <a> is the 65th and the first one too deep. It
    // starts at column 8 + 63 * 3 + 1 = 198, the place the message must name.
    for (int i = 0; i < 64; i++) deep += "<a>";
    EXPECT_NE(fault_of(deep).find("line 1, column 198: nests deeper than 64 levels"),
              std::string::npos)
        << fault_of(deep);

    std::string const rule = "<rule source=\"pattern\"/>\n";
    // The loop stops at the first size above the bound: 8 + 41943 * 25 = 1048583 bytes, 7 too
    // many. With its closing tag the text is a valid policy in all but size, so the size alone
    // explains the refusal.
    std::string big        = "<policy>";
    while (big.size() <= MAX_POLICY_BYTES) big += rule;
    EXPECT_EQ(fault_of(big + "</policy>"), "larger than 1 MiB (1048576 bytes)");

    /* the reader stops one byte beyond the bound, and reads nothing but a regular file */
    Temp_dir dir;
    ::Test::write_file(dir / "big.xml", big);
    // The argument is evaluated before fault_of is entered, so a throw from the reader would not
    // be caught there. The expected message therefore comes from parse_policy, which must look at
    // the size first: this file also lacks its closing tag.
    EXPECT_EQ(fault_of(Capture::Service::read_policy_file(dir / "big.xml")),
              "larger than 1 MiB (1048576 bytes)");
    try {
        // Here the reader itself throws, outside the reach of fault_of, so the test has a try of
        // its own. The failure below is recorded only when no exception came.
        Capture::Service::read_policy_file("/dev/zero");
        ADD_FAILURE() << "a device was read as a policy";
    } catch (Policy_error const &e) {
        EXPECT_STREQ(e.what(), "is no regular file (a character device)");
    }
}

TEST(Policy, the_service_serves_each_label_by_its_rule_and_refuses_the_rest)
{
    Temp_dir dir;
    std::string const file = dir / "policy.xml";
    ::Test::write_file(file, "<policy>\n"
                             "  <rule label=\"card\" source=\"pattern\"/>\n"
                             "  <rule label_prefix=\"img-\" source=\"image:" +
                                 rgb_png +
                                 "\" view=\"fit\"/>\n"
                                 "</policy>\n");
    Service_process service({"--policy", file});
    ASSERT_TRUE(service.log_shows("serving the 2 rules of " + file)) << service.log();

    // One label is served by an exact rule and the other by a prefix, so the two pixels come from
    // two sources of the same process.
    uint32_t const card  = first_pixel(service.socket_path(), "card");
    uint32_t const image = first_pixel(service.socket_path(), "img-1");
    EXPECT_NE(card, 0xdeadu);
    EXPECT_NE(image, 0xdeadu);
    EXPECT_NE(card, image); /* the image is centred in black; the card starts with colour */
    // The log counts rules from 1, while first_match gives indices from 0. The place is the
    // centred one rounded down: (640 - 37) / 2 = 301 and (480 - 23) / 2 = 228. The pid is this
    // test's own, since the client runs inside it.
    EXPECT_TRUE(service.log_shows("session opened, label \"img-1\", pid " +
                                  std::to_string(getpid()) +
                                  ", rule 2 (label_prefix \"img-\"), image " + rgb_png +
                                  " (37x23), view fit (37x23 at 301,228)"))
        << service.log();

    // The request is sent with exchange, not open_session, because the refusal's reason and words
    // are what is checked.
    Raw_client client(service.socket_path());
    auto const [reason, words] =
        refusal_and_words(client.exchange(Protocol::SESSION_REQUEST, client_args("other")));
    EXPECT_EQ(reason, (uint32_t)Protocol::Refusal::LABEL_NOT_ALLOWED);
    EXPECT_EQ(words, "no policy for it");
    EXPECT_TRUE(service.log_shows("refused session of pid " + std::to_string(getpid()) +
                                  " (label \"other\"): label not allowed (no policy for it)"))
        << service.log();
}

TEST(Policy, sighup_rereads_the_file_and_a_bad_file_keeps_the_old_rules)
{
    Temp_dir dir;
    std::string const file = dir / "policy.xml";
    ::Test::write_file(file, "<policy><rule label=\"a\" source=\"pattern\"/></policy>");
    Service_process service({"--policy", file});

    /* a session opened before the change keeps its rule */
    Raw_client open(service.socket_path());
    ASSERT_TRUE(open.open_session(client_args("a")));
    // The session gets its buffer while the first policy is in force, so the later capture depends
    // on nothing but the session that is already open.
    ASSERT_EQ(open.buffer_with_upgrades(64, 64).back(), 0);

    ::Test::write_file(file,
                       "<policy><rule label=\"b\" source=\"image:" + rgb_png + "\"/></policy>");
    // The signal is handled in the service's own time. The file must be complete before the signal
    // is sent, and the log line has to be seen before the next session is opened, or that session
    // could still meet the old rules.
    kill(service.pid(), SIGHUP);
    ASSERT_TRUE(service.log_shows("reread the policy " + file + ": 1 rule")) << service.log();
    EXPECT_NE(first_pixel(service.socket_path(), "b"), 0xdeadu);
    // Label "a" is gone for new sessions, while the session opened under it still captures in the
    // next line.
    EXPECT_EQ(first_pixel(service.socket_path(), "a"), 0xdeadu);
    EXPECT_TRUE(open.capture_at(0, 0).has_value());

    ::Test::write_file(file, "<policy>\n<rule label=\"c\" source=\"nope\"/></policy>");
    kill(service.pid(), SIGHUP);
    ASSERT_TRUE(service.log_shows("kept the old rules")) << service.log();
    std::string const log = service.log();
    // Cuts the log from the words to the end of their line, so the fault must stand in the same
    // line as the news that the rules were kept. The ASSERT above makes sure the words are there
    // to be found.
    std::string const line =
        log.substr(log.find("kept the old rules"),
                   log.find('\n', log.find("kept the old rules")) - log.find("kept the old rules"));
    EXPECT_NE(line.find("the policy " + file + ": line 2, column 17: unknown source 'nope'"),
              std::string::npos)
        << line;
    // The rules kept are those of the last good file, not of the first: "b" is served, and "c"
    // from the faulty file is not.
    EXPECT_NE(first_pixel(service.socket_path(), "b"), 0xdeadu);
    EXPECT_EQ(first_pixel(service.socket_path(), "c"), 0xdeadu);
}

TEST(Policy, bad_rules_and_views_end_the_start_with_one_line_and_status_2)
{
    Temp_dir dir;
    ::Test::write_file(dir / "bad.xml",
                       "<policy>\n  <rule source=\"pattern\" view=\"crop:1e9,0\"/>\n"
                       "</policy>");
    ::Test::write_file(dir / "good.xml", "<policy><rule source=\"pattern\"/></policy>");
    ::Test::write_file(dir / "beside.xml",
                       "<policy><rule source=\"pattern\" view=\"640,0 10x10\"/></policy>");
    std::string const kinds = "(crop:X,Y, fit, region:X,Y,WxH or \"X,Y WxH\")";

    // The screen is 640x480, so its last column is 639 and its last row 479. The regions at 640,0
    // and 0,480 therefore begin one pixel beyond it and have no part on it. The policy's "640,0
    // 10x10" is reported in the region: form, whichever way it was written.
    struct Row
    {
        std::vector<std::string> options;
        std::string line;
    } const rows[] = {
        {{"--policy", dir / "bad.xml"},
         "tarnic-capture: the policy " + std::string(dir / "bad.xml") +
             ": line 2, column 26: unknown view 'crop:1e9,0' (crop:X,Y, fit, region:X,Y,WxH or "
             "\"X,Y WxH\")\n"},
        {{"--policy", dir / "missing.xml"},
         "tarnic-capture: the policy " + std::string(dir / "missing.xml") +
             ": cannot be read: No such file or directory\n"},
        {{"--view", "crop:-1,0"},
         "tarnic-capture: unknown view 'crop:-1,0' (crop:X,Y, fit, region:X,Y,WxH or \"X,Y WxH\") "
         "(see tarnic-capture "
         "--help)\n"},
        {{"--policy", dir / "good.xml", "--view", "fit"},
         "tarnic-capture: --policy gives every rule its source and view; --source and --view are "
         "for the service without one (see tarnic-capture --help)\n"},
        /* a region: a size, numbers below 2^31, nothing after, and some of it on the screen */
        {{"--view", "region:0,0,0x10"},
         "tarnic-capture: unknown view 'region:0,0,0x10' " + kinds +
             " (see tarnic-capture --help)\n"},
        {{"--view", "region:0,0,2147483648x1"},
         "tarnic-capture: unknown view 'region:0,0,2147483648x1' " + kinds +
             " (see tarnic-capture --help)\n"},
        {{"--view", "0,0 10x10 and more"},
         "tarnic-capture: unknown view '0,0 10x10 and more' " + kinds +
             " (see tarnic-capture --help)\n"},
        {{"--view", "region:0,480,10x10"},
         "tarnic-capture: the view region:0,480,10x10 lies outside the 640x480 screen\n"},
        {{"--policy", dir / "beside.xml"},
         "tarnic-capture: the policy " + std::string(dir / "beside.xml") +
             ": the view region:640,0,10x10 lies outside the 640x480 screen\n"},
        /* the user's text is shown escaped, never as the terminal would take it */
        {{"--view", "crop:\n1\x1b[2J"},
         "tarnic-capture: unknown view 'crop:\\n1\\x1b[2J' " + kinds +
             " (see tarnic-capture --help)\n"},
    };
    for (Row const &row : rows) {
        std::vector<std::string> args{capture_binary(), "--socket", dir / "s.sock"};
        args.insert(args.end(), row.options.begin(), row.options.end());
        ::Test::Result const r = ::Test::run(args, "", 20);
        EXPECT_EQ(r.status, 2) << r.shown();
        // The whole of stderr is compared, so a second line or a missing newline fails as well.
        EXPECT_EQ(r.err, row.line);
    }
}

/* the policy example of the README, as a user pastes it */
std::string readme_policy()
{
    std::string const readme = read_file(std::string(TARNIC_TEST_DATA) + "/../../README.md");
    size_t const section     = readme.find("A policy file chooses the source and the view");
    // The search starts at the section's sentence, so an XML block earlier in the README is not
    // taken for the policy.
    size_t const start       = readme.find("```xml\n", section);
    // 7 is the length of the opening fence with its newline. If the fence was not found, start + 7
    // wraps round to 6 and the search is harmless; the check below then discards its result.
    size_t const end         = readme.find("```", start + 7);
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos)
        return "";
    return readme.substr(start + 7, end - start - 7);
}

TEST(Policy, the_readme_s_example_serves_its_reachable_rules_and_refuses_the_others_alone)
{
    Temp_dir dir;
    std::string const text = readme_policy();
    ASSERT_NE(text.find("<policy>"), std::string::npos) << "no policy example in the README";
    std::string const file = dir / "policy.xml";
    ::Test::write_file(file, text);
    Service_process service({"--policy", file});

    /* neither an X display :0 with these monitors nor the VNC password file is here */
    struct Row
    {
        // The source as the refusal and the log must spell it, which is also the text that starts
        // the words sent to the client.
        char const *label, *source;
    } const rows[] = {
        {"left", "x11::0,output=DP-1"},
        {"right", "x11::0,output=HDMI-1"},
        {"vm-1", "vnc:10.0.0.5:1"},
    };
    for (Row const &row : rows) {
        Raw_client client(service.socket_path());
        auto const [reason, words] =
            refusal_and_words(client.exchange(Protocol::SESSION_REQUEST, client_args(row.label)));
        // The reason is not LABEL_NOT_ALLOWED: a rule did match, and it decides even if its source
        // fails. The label does not fall through to the catch-all.
        EXPECT_EQ(reason, (uint32_t)Protocol::Refusal::SOURCE_UNAVAILABLE) << row.label;
        // rfind from position 0 tests for a prefix. What follows the source's name depends on the
        // machine, so it is left open.
        EXPECT_EQ(words.rfind(std::string(row.source) + ": ", 0), 0u) << words;
        EXPECT_TRUE(service.log_shows("(label \"" + std::string(row.label) +
                                      "\"): its source cannot be opened (" + row.source + ": "))
            << service.log();
        /* the catch-all serves all the same */
        EXPECT_NE(first_pixel(service.socket_path(), "other"), 0xdeadu) << row.label;
    }
}

TEST(Policy, a_source_that_cannot_be_opened_is_tried_again_for_the_next_session)
{
    Temp_dir dir;
    std::string const file    = dir / "policy.xml";
    // The picture does not exist yet when the service starts, and the start must succeed all the
    // same.
    std::string const picture = dir / "later.png";
    ::Test::write_file(file, "<policy><rule label=\"pic\" source=\"image:" + picture +
                                 "\"/><rule source=\"pattern\"/></policy>");
    Service_process service({"--policy", file});

    Raw_client early(service.socket_path());
    auto const [reason, words] =
        refusal_and_words(early.exchange(Protocol::SESSION_REQUEST, client_args("pic")));
    EXPECT_EQ(reason, (uint32_t)Protocol::Refusal::SOURCE_UNAVAILABLE);
    EXPECT_EQ(words, "image:" + picture + ": image source: '" + picture +
                         "' cannot be read: No such file or directory");

    ::Test::write_file(picture, read_file(rgb_png));
    // The same process serves the label now, with no SIGHUP in between, so the earlier failure
    // must not have been remembered.
    EXPECT_NE(first_pixel(service.socket_path(), "pic"), 0xdeadu);
    EXPECT_TRUE(service.log_shows("session opened, label \"pic\"")) << service.log();
}
