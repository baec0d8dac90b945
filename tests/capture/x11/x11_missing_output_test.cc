// SPDX-License-Identifier: Apache-2.0
/*
 * A policy rule whose X monitor is not there: the real tarnic-capture serves
 * the other rules, refuses that rule's sessions with one line naming the
 * source and the monitor, and serves them once the monitor appears, as it
 * does for the one source of its command line; a one-shot tarnic-vfs
 * command with such a source fails at once, status 2.
 */
#include "capture/xvfb.h"

#include <gtest/gtest.h>

using namespace Test;

TEST(X11_output, a_rule_whose_monitor_is_missing_is_served_once_it_appears)
{
    if (!xvfb_installed()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb const x;
    ASSERT_NE(x.display(), "") << x.log();
    Temp_dir dir;
    std::string const source = "x11:" + x.display() + ",output=LATER";
    write_file(dir / "policy.xml", "<policy><rule label=\"later\" source=\"" + source +
                                       "\"/>"
                                       "<rule source=\"pattern\"/></policy>");
    Service_process service({"--policy", dir / "policy.xml"});

    Raw_client early(service.socket_path());
    auto const [reason, words] =
        refusal_and_words(early.exchange(Protocol::SESSION_REQUEST, client_args("later")));
    EXPECT_EQ(reason, (uint32_t)Protocol::Refusal::SOURCE_UNAVAILABLE);
    EXPECT_EQ(words.rfind(source + ": ", 0), 0u) << words;
    EXPECT_NE(words.find("LATER"), std::string::npos) << words;
    EXPECT_EQ(words.find('\n'), std::string::npos) << words;

    Raw_client other(service.socket_path());
    EXPECT_TRUE(other.open_session(client_args("other")));

    ASSERT_EQ(x.run({"xrandr", "--setmonitor", "LATER", "400/100x300/75+0+0", "none"}), 0);
    Raw_client late(service.socket_path());
    EXPECT_TRUE(late.open_session(client_args("later")));
    EXPECT_TRUE(service.log_shows("session opened, label \"later\"")) << service.log();

    /* the command line's one rule waits for its monitor in the same way */
    Service_process waiting({"--source", "x11:" + x.display() + ",output=SOON"});
    EXPECT_TRUE(waiting.log_shows("serving once it is there: x11 source: the output SOON"))
        << waiting.log();
    Raw_client before(waiting.socket_path());
    EXPECT_EQ(refusal_and_words(before.exchange(Protocol::SESSION_REQUEST, client_args("a"))).first,
              (uint32_t)Protocol::Refusal::SOURCE_UNAVAILABLE);
    ASSERT_EQ(x.run({"xrandr", "--setmonitor", "SOON", "400/100x300/75+400+0", "none"}), 0);
    Raw_client after(waiting.socket_path());
    EXPECT_TRUE(after.open_session(client_args("a")));

    Result const once = run({std::string(TARNIC_BIN_DIR) + "/tarnic-vfs", "--source",
                             "x11:" + x.display() + ",output=NOPE", "read", "/dev/capture", "-o",
                             dir / "frame.raw"});
    EXPECT_EQ(once.status, 2) << once.shown();
    EXPECT_EQ(once.err.rfind("tarnic-vfs: x11 source: ", 0), 0u) << once.err;
    EXPECT_NE(once.err.find("NOPE"), std::string::npos) << once.err;
    EXPECT_EQ(std::count(once.err.begin(), once.err.end(), '\n'), 1) << once.err;
}
