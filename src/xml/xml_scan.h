// SPDX-License-Identifier: Apache-2.0
/*
 * A check of an XML text before it is read: how deep it nests, and where the
 * reader would be lenient.
 *
 * The reader (xml/xml_node.h) is lenient by design: a malformed sub-node ends
 * its parent's walk silently, an end tag closes a level whatever its name.
 * Programs that read a configuration scan it first, so that a careless file
 * is told with the line and column of its first fault, and a hostile one
 * cannot make a reader recurse without bound. The scan is one iterative pass
 * over the text; it stops at the start tag that opens one level too many.
 */
#pragma once

#include "xml/xml_node.h"

#include <optional>
#include <string>

namespace Tarnic {

struct Xml_scan
{
    struct Fault
    {
        char const *at; /* where in the text */
        std::string what;
    };

    std::optional<Fault> fault{};   /* the first fault of the root element, if any */
    char const *too_deep = nullptr; /* the start tag that nests deeper than allowed, if any */
};

/* scan the root element of `text` (`size` bytes) for depth beyond `max_depth` and faults */
Xml_scan scan_xml(char const *text, unsigned long size, unsigned max_depth);

/* the token right after a tag's '>' (a '>' in a quoted value is part of the value) */
Xml_node::Token after_tag(Xml_node::Tag tag);

/* "line L, column C" of `at` in `text`, both counted from 1 */
std::string text_position(char const *text, char const *at);

} /* namespace Tarnic */
