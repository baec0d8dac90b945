// SPDX-License-Identifier: Apache-2.0
/*
 * The capture connection against a recording environment: the session
 * request and its texts, upgrades, ids, and the close on destruction.
 */
#include "plugin/capture_connection.h"

#include "support/log_recorder.h"
#include "support/recording_env.h"
#include "util/reconstructible.h"

#include <gtest/gtest.h>

#include <string>

using namespace Test;
using Tarnic::Native_capability;
using Kind    = Recording_env::Request::Kind;
using Request = Recording_env::Request;
using Holder  = Tarnic::Reconstructible<Capture::Connection>;

namespace {

std::string bytes_text(unsigned long long n)
{
    // The longest result is 20 digits, which fits the 32 bytes together with its terminator.
    return Tarnic::String<32>(Tarnic::Number_of_bytes{n}).text();
}

// The complete argument text before any cut. Everything around the label takes 38 characters,
// including the comma and space at the end.
std::string session_args(std::string const &label)
{
    return "label=\"" + label + "\", ram_quota=36K, cap_quota=3, ";
}

bool in_id_space(Recording_env &env, unsigned long id)
{
    return env.id_space().contains(Tarnic::Env::Id{id});
}

} /* anonymous namespace */

// The largest of G, M and K that divides the count without remainder is used. 1049600 is no
// multiple of 1M and becomes 1025K, 1536 is no multiple of 1K and stays plain, and 0 gets no unit.
// Nothing lies above G, so 2^40 becomes 1024G.
TEST(Number_of_bytes, takes_the_first_unit_that_divides_the_count)
{
    struct Row
    {
        unsigned long long n;
        char const *text;
    };
    Row const rows[] = {
        {0, "0"},
        {36864, "36K"},
        {8192, "8K"},
        {1228800, "1200K"},
        {2097152, "2M"},
        {3221225472ULL, "3G"},
        {1536, "1536"},
        {1, "1"},
        {1023, "1023"},
        {1024, "1K"},
        {1048576, "1M"},
        {1048576 + 1024, "1025K"},
        {1073741824, "1G"},
        {1073741824ULL + 1048576, "1025M"},
        {1ULL << 40, "1024G"},
        {~0ULL, "18446744073709551615"},
        {~0ULL - 1023, "18014398509481983K"},
    };
    for (Row const &row : rows) EXPECT_EQ(bytes_text(row.n), row.text) << row.n;
}

TEST(Capture_connection, requests_a_capture_session_with_label_and_quota)
{
    struct Row
    {
        std::string label;
        std::string args; /* as sent */
        bool warning;
    };
    // With 38 fixed characters, a label of 121 gives exactly 159 and one of 122 gives 160, which
    // loses its last character. For 300, the 7 characters of `label="` leave room for 152 of the
    // label.
    std::string const l63(63, 'a'), l121(121, 'b'), l122(122, 'c'), l300(300, 'd');
    Row const rows[] = {
        {"", session_args(""), false},
        {"screen-1", session_args("screen-1"), false},
        {"a \"quoted\", label=x", session_args("a \"quoted\", label=x"), false},
        {l63, session_args(l63), false},  /* 101 characters */
        {l121, session_args(l121), true}, /* exactly 159: complete, still a warning */
        {l122, session_args(l122).substr(0, 159), true},
        {l300, session_args(l300.substr(0, 159)).substr(0, 159), true},
    };
    for (Row const &row : rows) {
        SCOPED_TRACE("label of " + std::to_string(row.label.size()) + " characters");
        Recording_env env;
        // Has to exist before the connection, whose constructor is what logs the warning.
        Log_recorder log;
        {
            Capture::Connection connection(env, row.label.c_str());
            // A new connection starts with nothing donated, and its capability is the one the
            // environment answered with.
            EXPECT_EQ(connection._donated_ram, 0u);
            EXPECT_TRUE(connection.cap() == env.session_cap());
        }

        // The connection is already destroyed here, so its close is recorded too; the filter picks
        // out the session request alone.
        std::vector<Request> const sessions = env.requests(Kind::SESSION);
        ASSERT_EQ(sessions.size(), 1u);
        Request const &r = sessions[0];
        EXPECT_EQ(r.service, "Capture");
        // Seven letters and the terminating zero; the argument size below counts its terminator in
        // the same way.
        EXPECT_EQ(r.service_size, 8u);
        EXPECT_EQ(r.args, row.args);
        EXPECT_EQ(r.args_size, row.args.size() + 1);
        EXPECT_EQ(r.id, 0u);
        EXPECT_TRUE(r.id_registered);
        Tarnic::Affinity const &a = r.affinity;
        // The bitwise or is 0 only if all six values are 0, so one comparison covers the whole
        // affinity.
        EXPECT_EQ(a.space_width | a.space_height | a.location_x | a.location_y | a.location_width |
                      a.location_height,
                  0);

        // The warning appears once the text fills all 159 characters, whether or not anything was
        // lost; shorter texts log nothing.
        EXPECT_EQ(log.text(), row.warning ? "W truncated arguments of Capture session\n" : "");
    }
    // sizeof counts the terminator, hence the -1: 38 + 63 = 101.
    static_assert(sizeof("label=\"\", ram_quota=36K, cap_quota=3, ") - 1 + 63 == 101);
}

TEST(Capture_connection, upgrade_sends_quota_texts_and_touches_nothing_else)
{
    struct Row
    {
        unsigned long ram, caps;
        char const *text;
    };
    // RAM is written with a unit where one divides it, while capabilities are plain numbers. A
    // zero is still sent, so both keys appear in each text. The last row needs a 64-bit unsigned
    // long.
    Row const rows[] = {
        {8192, 0, "ram_quota=8K, cap_quota=0"},
        {0, 2, "ram_quota=0, cap_quota=2"},
        {1228800, 0, "ram_quota=1200K, cap_quota=0"},
        {1536, 1, "ram_quota=1536, cap_quota=1"},
        {~0UL, ~0UL, "ram_quota=18446744073709551615, cap_quota=18446744073709551615"},
    };
    Recording_env env;
    // This one takes id 0, so the connection under test gets id 1 and an upgrade sent with a
    // default id of 0 would be noticed.
    Capture::Connection first(env, "first");
    Capture::Connection connection(env, "x");
    for (Row const &row : rows) {
        // Drops the session requests and those of earlier rows, so that the single request left
        // belongs to this row.
        env.clear_requests();
        connection.upgrade({Tarnic::Ram_quota{row.ram}, Tarnic::Cap_quota{row.caps}});

        std::vector<Request> const requests = env.requests();
        ASSERT_EQ(requests.size(), 1u) << row.text;
        EXPECT_EQ(requests[0].kind, Kind::UPGRADE);
        EXPECT_EQ(requests[0].id, 1u);
        EXPECT_EQ(requests[0].args, row.text);
        EXPECT_EQ(requests[0].args_size, std::string(row.text).size() + 1);
    }
    // upgrade only sends the request; it keeps no account of the donation in this field.
    EXPECT_EQ(connection._donated_ram, 0u);
}

TEST(Capture_connection, destruction_closes_then_releases_capability_then_id)
{
    Recording_env env;
    Scripted_capability &session = env.session_object();
    // Taken before the connection exists, as the baseline for the reference it adds and must give
    // back.
    long const refs_before       = session.refs();

    long refs_at_close = 0;
    bool id_at_close   = false;
    // The hook runs while the close request is being handled, which makes the state in the middle
    // of the destruction visible.
    env.script_close([&] {
        refs_at_close = session.refs();
        id_at_close   = in_id_space(env, 0);
    });
    {
        Capture::Connection connection(env, "x");
        EXPECT_EQ(session.refs(), refs_before + 1);
        // Forgets the session request, so that the journal holds only what the destruction does.
        env.clear_requests();
    }
    EXPECT_EQ(env.journal(), "close #0\n");
    // During the close the connection must still hold its capability and its id. Both are gone
    // only afterwards, as the last two checks show.
    EXPECT_EQ(refs_at_close, refs_before + 1);
    EXPECT_TRUE(id_at_close);
    EXPECT_EQ(session.refs(), refs_before);
    EXPECT_FALSE(in_id_space(env, 0));
}

TEST(Capture_connection, construct_twice_closes_the_first_session_before_the_second_request)
{
    Recording_env env;

    /* another connection holds id 0, so the holder's sessions get id 1 */
    Capture::Connection other(env, "other");

    Native_capability const first  = Scripted_capability::create();
    Native_capability const second = Scripted_capability::create();
    // Scripted answers are handed out in order, one for each session request. `other` is connected
    // beforehand so that it does not use up the first.
    env.script_session(first);
    env.script_session(second);

    Holder holder;
    holder.construct(env, "one");
    // A non-zero mark, so that the zero checked later can only come from a newly constructed
    // connection.
    holder->_donated_ram = 1228800;
    EXPECT_TRUE(holder->cap() == first);

    // Constructing a holder that is already filled destroys the old connection first; that is why
    // id 1 is free again for the second request.
    holder.construct(env, "two");
    EXPECT_EQ(env.journal(), "session Capture #0 " + session_args("other") + "\n" +
                                 "session Capture #1 " + session_args("one") + "\n" + "close #1\n" +
                                 "session Capture #1 " + session_args("two") + "\n");
    EXPECT_TRUE(holder->cap() == second);
    EXPECT_EQ(holder->_donated_ram, 0u);
    // The replaced connection must have dropped its reference to the first session.
    EXPECT_EQ(Scripted_capability::of(first).refs(), 1); /* only ours is left */

    holder.destruct();
    EXPECT_FALSE(in_id_space(env, 1));
    EXPECT_TRUE(in_id_space(env, 0));
    // One close came from constructing twice and one from destruct(); `other` is still open.
    EXPECT_EQ(env.requests(Kind::CLOSE).size(), 2u);
}

TEST(Capture_connection, failed_session_request_logs_passes_the_exception_and_frees_the_id)
{
    // A type the library cannot know. Its value shows that the very exception thrown by the
    // environment arrives, and not a substitute.
    struct Own_exception
    {
        int value;
    };

    Recording_env env;
    Capture::Connection other(env, "other"); /* id 0 */

    // The position in this list is what the catch clauses below compare with `i`, so the two must
    // be kept in step.
    std::vector<std::function<void()>> const throwers = {
        [] { throw Tarnic::Denied(); },
        [] { throw Tarnic::Out_of_ram(); },
        [] { throw Tarnic::Out_of_caps(); },
        [] { throw Own_exception{42}; },
    };
    for (unsigned i = 0; i < throwers.size(); i++) {
        SCOPED_TRACE("thrower " + std::to_string(i));
        // Makes the next session request throw, in the middle of the connection's constructor.
        env.script_session_thrower(throwers[i]);
        Log_recorder log;
        Holder holder;
        bool caught = false;
        // A clause sets `caught` only for its own index, so an exception that arrives as another
        // listed type fails the check. One of an unlisted type leaves the test body.
        try {
            holder.construct(env, "screen");
        } catch (Tarnic::Denied const &) {
            caught = i == 0;
        } catch (Tarnic::Out_of_ram const &) {
            caught = i == 1;
        } catch (Tarnic::Out_of_caps const &) {
            caught = i == 2;
        } catch (Own_exception const &e) {
            caught = i == 3 && e.value == 42;
        }
        EXPECT_TRUE(caught);
        // The holder must stay empty after the failure, or its destructor would destroy a
        // connection that was never completed.
        EXPECT_FALSE(holder.constructed());
        EXPECT_EQ(log.text(),
                  "E Capture-session creation failed (" + session_args("screen") + ")\n");

        /* the id tried was 1; the space is as before */
        EXPECT_EQ(env.requests().back().id, 1u);
        // Because the id is given back, each later round tries id 1 again.
        EXPECT_FALSE(in_id_space(env, 1));
        EXPECT_TRUE(in_id_space(env, 0));
        EXPECT_TRUE(env.requests().back().kind == Kind::SESSION);
    }
    // A session that was never created must not be closed, and `other` is still alive at this
    // point.
    EXPECT_TRUE(env.requests(Kind::CLOSE).empty());
}

TEST(Capture_connection, deleting_a_placed_connection_closes_it_and_reports_the_delete)
{
    Recording_env env;
    Log_recorder log;
    // Raw storage on the stack, aligned for the object, because construct_at builds in place and
    // allocates nothing.
    alignas(Capture::Connection) unsigned char space[sizeof(Capture::Connection)];

    Capture::Connection *connection = Tarnic::construct_at<Capture::Connection>(space, env, "x");
    env.clear_requests();
    // The delete expression runs the destructor first, which closes the session, and then the
    // class's own operator delete. That one only logs, so the stack storage is not handed to the
    // heap.
    delete connection;

    EXPECT_EQ(env.journal(), "close #0\n");
    EXPECT_EQ(log.text(), "E cxx: Placeable::operator delete (void *) not supported.\n");
    EXPECT_FALSE(in_id_space(env, 0));
}
