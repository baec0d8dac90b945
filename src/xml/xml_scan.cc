// SPDX-License-Identifier: Apache-2.0
/*
 * scan_xml() walks the text token by token from the root's start tag, as the
 * reader's end-tag search does (xml_node.cc): complete comments are passed
 * over, quoted strings are one token, anything that is no tag is text. It
 * keeps the open start tags as a stack, which is also the reader's depth,
 * since every end tag closes one level whatever its name. Where the reader
 * is lenient the scan notes the first fault.
 */
#include "xml/xml_scan.h"

#include <vector>

using Text_token = Tarnic::Xml_attribute::Token;
using Tag        = Tarnic::Xml_node::Tag;
using Comment    = Tarnic::Xml_node::Comment;

namespace {

std::string name_of(Text_token t) { return std::string(t.first(), t.length()); }

/* "<name>" */
std::string tag_text(Text_token name)
{
    std::string text(1, '<');
    return text.append(name.first(), name.length()).append(1, '>');
}

} /* namespace */

Text_token Tarnic::after_tag(Tag tag)
{
    Text_token t = tag.name();
    while (t.valid() && !t.is_char('>')) t = t.next();
    return t.next();
}

std::string Tarnic::text_position(char const *text, char const *at)
{
    unsigned long line = 1, column = 1;
    for (char const *p = text; p < at; p++) {
        if (*p == '\n') {
            line++;
            column = 1;
        } else {
            column++;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

Tarnic::Xml_scan Tarnic::scan_xml(char const *text, unsigned long size, unsigned max_depth)
{
    struct Open
    {
        Text_token name;
        char const *at;
    };
    std::vector<Open> open;
    Xml_scan scan;
    auto note = [&](char const *at, std::string what) {
        if (!scan.fault) scan.fault = Xml_scan::Fault{at, std::move(what)};
    };

    Text_token cursor = Xml_node::Tags(text, size).start_tag().begin();
    if (!cursor.valid()) {
        note(text, "no XML element");
        return scan;
    }

    for (;;) {
        if (cursor.kind() == Text_token::END_OF_TEXT) {
            /* an unpaired quote is a token of no length: the reader's text ends there */
            if (cursor.first() && cursor.first()[0] == '"')
                note(cursor.first(), "a quote that is never closed");
            if (!open.empty())
                note(open.back().at, tag_text(open.back().name) + " is never closed");
            return scan;
        }

        Comment const comment(cursor);
        if (comment.valid()) {
            cursor = comment.following();
            continue;
        }

        Tag const tag(cursor);
        switch (tag.type()) {
        case Tag::INVALID_TAG:
            if (cursor.is_char('<')) note(cursor.first(), "a '<' that starts no valid tag");
            cursor = cursor.next();
            continue;
        case Tag::START_TAG:
            if (open.size() >= max_depth) {
                scan.too_deep = cursor.first();
                return scan;
            }
            open.push_back({tag.name(), cursor.first()});
            break;
        case Tag::EMPTY_ELEMENT_TAG:
            break;
        case Tag::END_TAG: {
            std::string const end = "</" + name_of(tag.name()).append(">");
            if (open.empty())
                note(cursor.first(), end + " closes no element");
            else if (!Tag(Text_token(open.back().at, size - (unsigned long)(open.back().at - text)))
                          .has_same_name(tag))
                note(cursor.first(), end + " does not close " + tag_text(open.back().name) +
                                         " of " + text_position(text, open.back().at));
            if (!open.empty()) open.pop_back();
            break;
        }
        }
        if (open.empty()) return scan; /* the root is complete; what follows is not read */
        cursor = after_tag(tag);
    }
}
