/*
 * The manual pages: they render without a warning, have the sections a
 * user looks for, and describe every option that --help of the program and
 * of each of its commands names.
 */
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace Test;

namespace {

std::string const man_dir = TARNIC_TEST_DATA "/../../packaging/man";

/* the options a help text names: "--word" and "-x" after a blank or '[' */
std::set<std::string> options_in(std::string const &help)
{
    std::set<std::string> found;
    std::regex const option(R"((^|[\s\[])(--?[a-zA-Z][a-zA-Z0-9-]*))");
    for (auto m = std::sregex_iterator(help.begin(), help.end(), option);
         m != std::sregex_iterator(); ++m)
        found.insert((*m)[2]);
    return found;
}

/* how roff source writes an option: every '-' escaped */
std::string roff(std::string const &option)
{
    std::string out;
    for (char c : option) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

struct Page
{
    char const *program;
    std::vector<std::string> help_args; /* each gives one help text */
};

} /* namespace */

TEST(Host_man_page, renders_and_names_every_option_of_the_help)
{
    if (!have_program("man")) GTEST_SKIP() << "man (man-db) is not installed";

    Page const pages[] = {
        {"tarnic-vfs",
         {"--help", "ls --help", "stat --help", "read --help", "snapshot --help", "record --help",
          "mount --help"}},
        {"tarnic-capture", {"--help"}},
    };
    for (Page const &page : pages) {
        std::string const file = man_dir + "/" + page.program + ".1";
        Result const shown =
            shell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + file + " 2>&1 >/dev/null");
        EXPECT_EQ(shown.status, 0) << shown.shown();
        EXPECT_EQ(shown.out, "") << file;

        std::string const text = shell("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + file).out;
        for (char const *section : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                    "ENVIRONMENT", "FILES", "EXAMPLES"})
            EXPECT_TRUE(has_line(text, section)) << file << " has no section " << section;

        std::string const source = read_file(file);
        for (std::string const &args : page.help_args) {
            Result const help = shell(std::string(TARNIC_BIN_DIR "/") + page.program + " " + args);
            ASSERT_EQ(help.status, 0) << help.shown();
            for (std::string const &option : options_in(help.out))
                EXPECT_NE(source.find(roff(option)), std::string::npos)
                    << file << " does not describe " << option << " (from " << page.program << " "
                    << args << ")";
        }
    }
}
