// SPDX-License-Identifier: Apache-2.0
#include "platform/log.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

/* a node text of n characters, as a long configuration line would carry */
std::string long_node(unsigned long n)
{
    // The opening has 11 characters and the end 3, so the loop fills up to n - 3: for 4094 it
    // stops at 4091. An n below 14 still gives 14 characters.
    std::string node = "<dir name=\"";
    while (node.size() + 3 < n) node += char('a' + node.size() % 26);
    return node + "\"/>";
}

/*
 * Stderr redirected into a pipe that nobody reads until the test drains it,
 * with the log's own stderr sink in place.
 */
struct Stderr_pipe
{
    int read_end = -1, write_end = -1, saved = -1;
    // The sink that was in place before, which the destructor puts back.
    Tarnic::Log::Sink *previous;

    Stderr_pipe() : previous(Tarnic::Log::log().sink(nullptr))
    {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_end  = ends[0];
        write_end = ends[1];
        // The write end stays open, so the pipe never reports its end; without this flag drain()
        // would block once the pipe is empty.
        fcntl(read_end, F_SETFL, O_NONBLOCK);
        // Fixes the capacity, since one test expects exactly 65536 bytes from a full pipe.
        fcntl(write_end, F_SETPIPE_SZ, 65536);
        // The original stderr has to be duplicated before dup2 replaces it, or it could not be
        // restored.
        saved = dup(STDERR_FILENO);
        dup2(write_end, STDERR_FILENO);
    }

    ~Stderr_pipe()
    {
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(read_end);
        close(write_end);
        Tarnic::Log::log().sink(previous);
    }

    /* everything the pipe holds now */
    std::string drain()
    {
        std::string out;
        char buf[65536];
        ssize_t n;
        while ((n = read(read_end, buf, sizeof(buf))) > 0) out.append(buf, size_t(n));
        return out;
    }
};

std::vector<std::string> lines_of(std::string const &text)
{
    // The newline that ends the text adds no empty last entry, so back() is the last line written.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

} /* anonymous namespace */

TEST(Log, a_long_line_reaches_the_sink_whole)
{
    // The lengths are those of the node alone; the 27 characters in front come on top, so 4094
    // makes a message of 4121.
    for (unsigned long length : {4094UL, 4095UL, 4096UL, 4097UL, 100000UL}) {
        SCOPED_TRACE(length);
        ::Test::Log_recorder log;
        std::string const node = long_node(length);
        Tarnic::error("failed to create VFS node: ", node.c_str());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_TRUE(log.lines()[0].text == "failed to create VFS node: " + node)
            << log.lines()[0].text.size() << " characters";
    }
}

/* a piece of a message whose printing fails */
struct Unprintable
{
    void print(Tarnic::Output &) const { throw std::runtime_error("cannot print"); }
};

/* a sink that fails to take a line */
struct Failing_sink : Tarnic::Log::Sink
{
    void line(Tarnic::Log::Type, char const *) override { throw std::runtime_error("full"); }
};

TEST(Log, a_message_that_throws_gives_the_log_up)
{
    ::Test::Log_recorder log;
    EXPECT_THROW(Tarnic::log("half ", Unprintable{}), std::runtime_error);
    {
        Failing_sink failing;
        Tarnic::Log::Sink *const previous = Tarnic::Log::log().sink(&failing);
        EXPECT_THROW(Tarnic::log("lost"), std::runtime_error);
        // Must happen before the failing sink goes out of scope, or the log would keep a pointer
        // to a dead object.
        Tarnic::Log::log().sink(previous);
    }

    /* another thread still gets the log; the unfinished line was dropped */
    std::future<void> other = std::async(std::launch::async, [] { Tarnic::log("next"); });
    // A lock left held by either exception would keep the other thread waiting, which shows here
    // as a timeout.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].text, "next");
}

TEST(Log, a_long_line_is_written_to_stderr_as_one_line)
{
    Stderr_pipe err;
    // Small enough to fit the pipe together with the next line, so nothing has to wait for a
    // reader.
    std::string const node = long_node(30000);
    Tarnic::error("failed to create VFS node: ", node.c_str());
    Tarnic::log("next");
    std::string const out = err.drain();
    EXPECT_TRUE(out == "Error: failed to create VFS node: " + node + "\nnext\n")
        << out.size() << " bytes";
}

TEST(Log, a_line_that_fills_the_pipe_is_finished_before_the_next)
{
    Stderr_pipe err;
    // The whole line takes 7 + 27 + 100000 + 1 = 100035 bytes. The pipe takes 65536 of them and
    // the remaining 34499 wait in the log.
    std::string const node = long_node(100000);
    Tarnic::error("failed to create VFS node: ", node.c_str());
    Tarnic::log("meets the waiting rest and is dropped");

    std::string out = err.drain();
    EXPECT_EQ(out.size(), 65536u);
    // With room in the pipe again, this call first writes the waiting rest, then the count of
    // dropped lines, then its own line.
    Tarnic::log("after");
    out += err.drain();

    std::string const expected = "Error: failed to create VFS node: " + node +
                                 "\nWarning: 1 log line dropped: stderr was blocked\nafter\n";
    EXPECT_TRUE(out == expected) << out.size() << " bytes";
}

TEST(Log, a_thread_never_blocks_on_a_pipe_nobody_reads)
{
    Stderr_pipe err;
    // A line takes at least 117 bytes, so 10000 of them come to more than a megabyte, far beyond
    // the pipe, and some must be dropped.
    unsigned const total = 10000;
    std::string const payload(100, 'x');

    auto logging        = std::async(std::launch::async, [&] {
        for (unsigned i = 0; i < total; i++) Tarnic::warning("line ", i, " ", payload.c_str());
    });
    bool const finished = logging.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    std::string out;
    // If the time ran out, the pipe is emptied until the thread ends; otherwise the future's
    // destructor would wait for a thread that is still blocked.
    while (!finished && logging.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        out += err.drain();
    ASSERT_TRUE(finished) << "the logging thread blocked on stderr";

    out += err.drain();
    // Logged only after the pipe was emptied, so that the count of dropped lines has room to be
    // written ahead of it.
    Tarnic::log("after");
    out += err.drain();

    /* whole lines in order, then the count of the others, then the next line */
    std::vector<std::string> lines = lines_of(out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.back(), "after");
    unsigned long long dropped = 0;
    ASSERT_EQ(sscanf(lines[lines.size() - 2].c_str(),
                     "Warning: %llu log lines dropped: stderr was blocked", &dropped),
              1)
        << lines[lines.size() - 2];
    lines.resize(lines.size() - 2);

    long previous = -1;
    for (std::string const &line : lines) {
        unsigned number = 0;
        char tail[128]  = {};
        ASSERT_EQ(sscanf(line.c_str(), "Warning: line %u %127s", &number, tail), 2) << line;
        EXPECT_EQ(tail, payload);
        EXPECT_GT(long(number), previous);
        previous = number;
    }
    EXPECT_GT(dropped, 0u);
    // Each message is either shown whole or counted as dropped, so the two numbers must add up to
    // all that were logged.
    EXPECT_EQ(lines.size() + dropped, total);
}

TEST(Log, stderr_shows_a_peers_words_escaped)
{
    Stderr_pipe err;
    // The literal is split because a hex escape takes in all hex digits that follow, and the 2
    // would become part of \x9b.
    Tarnic::warning("server says \"",
                    "\x1b]0;owned\x07\xc2\x9b"
                    "2J\x9b\n",
                    "\"");
    EXPECT_EQ(err.drain(), "Warning: server says \"\\x1b]0;owned\\x07\\u009b2J\\x9b\\n\"\n");
}
