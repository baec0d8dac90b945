// SPDX-License-Identifier: Apache-2.0
/*
 * The table of sources: which names it knows, and the list usage messages
 * give of them.
 */
#include "capture/source_registry.h"

#include <gtest/gtest.h>

using namespace Capture::Service;

TEST(Source_registry, knows_a_name_by_its_kind_and_argument)
{
    struct Row
    {
        char const *name;
        bool known;
    } const rows[] = {
        {"pattern", true},     {"pattern:", false},
        {"pattern:x", false},  {"x11", true},
        {"x11:", true},        {"x11::0,window=0x2a", true},
        {"image", false},      {"image:", false},
        {"image:a.png", true}, {"vnc", false},
        {"vnc:", false},       {"vnc:host::5900", true},
        {"wayland", true},     {"wayland:wayland-1", true},
        {"portal", true},      {"portal:,cursor", true},
        {"pipewire", false},   {"pipewire:", false},
        {"pipewire:42", true}, {"", false},
        {"x11x", false},       {"X11", false},
        {":0", false},         {"foo:bar", false},
    };
    for (Row const &row : rows)
        EXPECT_EQ(known_source(row.name), row.known) << "'" << row.name << "'";
}

TEST(Source_registry, an_unknown_name_is_refused_with_every_form)
{
    std::string const kinds = source_kinds();
    for (Source_form const &form : source_forms())
        EXPECT_NE(kinds.find(form.grammar), std::string::npos) << form.kind;
    EXPECT_NE(kinds.find("vnc:HOST::PORT"), std::string::npos);
    try {
        create_source("foo");
        FAIL() << "no error";
    } catch (Source_error const &e) {
        EXPECT_EQ(std::string(e.what()), "unknown source 'foo' (" + kinds + ")");
    }
}
