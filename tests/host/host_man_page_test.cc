// SPDX-License-Identifier: Apache-2.0
/*
 * The manual pages: they render without a warning, have the sections a
 * user looks for, and describe every command that --help of the program
 * lists and every option that its --help and each command's name.
 */
#include "capture/source_registry.h"
#include "host_fixture.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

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

/* the commands a program's help lists: "  name ..." lines after "Commands:" */
std::vector<std::string> commands_in(std::string const &help)
{
    std::vector<std::string> found;
    std::istringstream in(help);
    bool listing = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "Commands:")
            listing = true;
        else if (line.empty())
            listing = false;
        else if (listing && line.rfind("  ", 0) == 0 && line[2] >= 'a' && line[2] <= 'z')
            found.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return found;
}

} /* namespace */

TEST(Host_man_page, renders_and_names_every_command_and_option_of_the_help)
{
    if (!have_program("man")) GTEST_SKIP() << "man (man-db) is not installed";

    for (std::string const program : {"tarnic-vfs", "tarnic-capture"}) {
        std::string const file = man_dir + "/" + program + ".1";
        Result const shown =
            shell("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + file + " 2>&1 >/dev/null");
        EXPECT_EQ(shown.status, 0) << shown.shown();
        EXPECT_EQ(shown.out, "") << file;

        std::string const text = shell("LC_ALL=C.UTF-8 MANWIDTH=80 man -l " + file).out;
        for (char const *section : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                    "ENVIRONMENT", "FILES", "EXAMPLES"})
            EXPECT_TRUE(has_line(text, section)) << file << " has no section " << section;

        /* the program's help, then each command's */
        std::string const binary = std::string(TARNIC_BIN_DIR "/") + program;
        std::vector<std::string> helps{"--help"};
        for (std::string const &command : commands_in(shell(binary + " --help").out))
            helps.push_back(command + " --help");

        std::string const source = read_file(file);
        for (std::string const &args : helps) {
            Result const help = shell(binary + " " + args);
            ASSERT_EQ(help.status, 0) << help.shown();
            if (args != "--help") {
                std::string const command = args.substr(0, args.find(' '));
                EXPECT_TRUE(
                    std::regex_search(source, std::regex("\\n\\.B[IR]? " + command + "\\b")))
                    << file << " has no entry for the command " << command;
            }
            for (std::string const &option : options_in(help.out))
                EXPECT_NE(source.find(roff(option)), std::string::npos)
                    << file << " does not describe " << option << " (from " << program << " "
                    << args << ")";
        }
    }
}

TEST(Host_man_page, describes_every_form_of_source_the_service_knows)
{
    if (!have_program("man")) GTEST_SKIP() << "man (man-db) is not installed";
    /* plain ASCII and lines long enough that no form is broken */
    std::string const text =
        shell("LC_ALL=C MANWIDTH=200 man -l " + man_dir + "/tarnic-capture.1 2>/dev/null").out;
    ASSERT_FALSE(text.empty());
    for (Capture::Service::Source_form const &form : Capture::Service::source_forms()) {
        std::string_view forms = form.grammar;
        for (size_t comma; !forms.empty();
             forms.remove_prefix(comma == forms.npos ? forms.size() : comma + 2)) {
            comma = forms.find(", ");
            std::string const one(forms.substr(0, comma));
            EXPECT_NE(text.find(one), std::string::npos)
                << "tarnic-capture.1 does not describe " << one;
        }
    }
}
