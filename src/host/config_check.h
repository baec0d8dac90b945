// SPDX-License-Identifier: Apache-2.0
/*
 * The host's check of a VFS configuration, before anything is built from it.
 *
 * The composition (vfs/dir_file_system.h) is lenient by design: a sub-node
 * that is not well-formed ends its parent's walk silently, unknown
 * attributes are ignored, names and labels are cut at their capacity. The
 * host checks the text first, so that a careless configuration is told
 * instead of silently shortened, and a hostile one cannot make the build
 * recurse or scan without bound.
 *
 * Refused, with Config_error (one line, exit status 2):
 *   - a text over MAX_CONFIG_BYTES;
 *   - nesting deeper than MAX_CONFIG_DEPTH levels (counted as the XML
 *     reader counts them: every start tag opens a level, every end tag
 *     closes one);
 *   - a root node that is not well-formed: the line names the line and
 *     column of the first fault; a text that does not start with '<' and
 *     names an existing file gets the question whether @FILE was meant;
 *   - a `dir` or `capture` node whose name holds a '/'.
 * Warnings (returned, one line each):
 *   - a sub-node the composition would skip as malformed (and with it the
 *     siblings behind it), and the first fault inside a well-formed root;
 *   - an attribute that a `dir` (name) or `capture` (name, label) node does
 *     not have;
 *   - a name or label longer than the composition or the plug-in keeps.
 *
 * The syntax is the XML reader's (xml/xml_node.h); the scan for depth and
 * faults is one iterative pass over the text, so every text within the size
 * limit is checked in a few milliseconds. Apart from asking whether a text
 * names a file, nothing touches the file system.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace Host {

enum : unsigned long { MAX_CONFIG_BYTES = 1UL << 20 };
enum : unsigned { MAX_CONFIG_DEPTH = 64 };

struct Config_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/* "the VFS configuration (ORIGIN) is larger than 1 MiB" */
std::string config_too_large(std::string const &origin);

/* throws Config_error; the warnings for a configuration that is built as it is */
std::vector<std::string> check_config(std::string const &text, std::string const &origin);

} /* namespace Host */
