// SPDX-License-Identifier: Apache-2.0
/*
 * The host's check of a VFS configuration.
 *
 * The scan for depth and faults is the XML scan's (xml/xml_scan.h). The tree
 * walk that follows uses the reader itself, so that what it calls skipped is exactly
 * what the composition skips; it recurses, but only once the depth is known
 * to be bounded.
 */
#include "host/config_check.h"

#include "platform/escape.h"
#include "plugin/file_system.h"
#include "vfs/dir_file_system.h"

#include "xml/xml_node.h"
#include "xml/xml_scan.h"

#include <sys/stat.h>

#include <optional>

using namespace Host;

using Token = Tarnic::Xml_attribute::Token;
using Tag   = Tarnic::Xml_node::Tag;

namespace {

/* the capacities the composition and the plug-in keep, terminator excluded */
enum : unsigned long {
    DIR_NAME_CHARS     = Vfs::Dir_file_system::Dir_name::capacity() - 1,
    CAPTURE_NAME_CHARS = Lumetra::Local_factory::Name::capacity() - 1,
    LABEL_CHARS        = Lumetra::Local_factory::Label::capacity() - 1,
};

class Checker
{
private:
    std::string const &_text;
    std::string const &_origin;
    std::vector<std::string> _warnings{};

    std::string _at(char const *position) const
    {
        return Tarnic::text_position(_text.c_str(), position);
    }

    std::string _prefix() const { return "the VFS configuration (" + _origin + ")"; }

    static std::string _name(Token t) { return std::string(t.first(), t.length()); }

    /* the bytes of the text from a position in it */
    unsigned long _remaining(char const *position) const
    {
        return _text.size() - (unsigned long)(position - _text.c_str());
    }

    [[noreturn]] void _refuse(std::string const &what) const
    {
        throw Config_error(_prefix() + " " + what);
    }

    /* the first tag at or after `text`, passing over text and comments, as the reader finds it */
    static Tag _first_tag(char const *text, unsigned long limit)
    {
        return Tarnic::Xml_node::Tags(text, limit).start_tag();
    }

    /* the start tag of a node, whose text may begin with blanks and comments */
    static Tag _start_tag(Tarnic::Xml_node const &node)
    {
        return _first_tag(node.text_base(), node.text_length());
    }

    void _check_attributes(Tarnic::Xml_node const &node, Tag const &tag)
    {
        bool const dir = node.type_is("dir"), capture = node.type_is("capture");
        if (!dir && !capture) return;

        std::string const type  = dir ? "dir" : "capture";
        std::string const where = "<" + type + "> at " + _at(tag.begin().first());

        for (Token t = tag.name().next(); Tarnic::Xml_attribute::starts_at(t);) {
            Tarnic::Xml_attribute const attribute(t);
            t = attribute.after();

            std::string const name = _name(attribute.name());
            Token const v          = attribute.value();
            std::string const value(v.first() + 1, v.length() - 2);

            if (name == "name") {
                if (value.find('/') != std::string::npos)
                    _refuse("gives " + where + " the name \"" + Tarnic::escaped(value) +
                            "\", which holds a '/'");
                unsigned long const capacity = dir ? DIR_NAME_CHARS : CAPTURE_NAME_CHARS;
                if (value.size() > capacity)
                    _warnings.push_back(_prefix() + ": the name of " + where + " is cut to " +
                                        std::to_string(capacity) + " characters");
            } else if (name == "label" && capture) {
                if (value.size() > LABEL_CHARS)
                    _warnings.push_back(_prefix() + ": the label of " + where + " is cut to " +
                                        std::to_string((unsigned long)LABEL_CHARS) + " characters");
            } else {
                _warnings.push_back(_prefix() + ": " + where + " has no attribute '" +
                                    Tarnic::escaped(name) + "' (" +
                                    (dir ? "a dir has name" : "a capture has name and label") +
                                    "); it is ignored");
            }
        }
    }

    /* the node as the composition builds it: its own attributes, then its sub-nodes */
    void _walk(Tarnic::Xml_node const &node)
    {
        _check_attributes(node, _start_tag(node));

        /* the composition reads the sub-nodes of the root and of dir nodes only */
        if (!node.type_is("dir") && &node != _root) return;

        int visited            = 0;
        char const *after_last = nullptr;
        node.visit_sub_nodes([&](Tarnic::Xml_node const &sub) {
            visited++;
            after_last = sub.text_base() + sub.text_length();
            _walk(sub);
        });
        if (visited >= node.sub_node_count()) return;

        /* the walk ended at a sub-node that is not well-formed */
        char const *from    = after_last ? after_last : Tarnic::after_tag(_start_tag(node)).first();
        Token const skipped = _first_tag(from, _remaining(from)).begin();
        int const behind    = node.sub_node_count() - visited - 1;
        _warnings.push_back(_prefix() + ": <" + _name(Tag(skipped).name()) + "> at " +
                            _at(skipped.first()) + " is not well-formed and is skipped" +
                            (behind ? ", with the " + std::to_string(behind) +
                                          (behind == 1 ? " sub-node" : " sub-nodes") + " after it"
                                    : std::string()));
    }

    Tarnic::Xml_node const *_root = nullptr;

    /* the text names an existing file, as when the '@' before it was forgotten */
    bool _names_file() const
    {
        struct stat st
        {};
        return !_text.empty() && _text.size() < 4096 && stat(_text.c_str(), &st) == 0;
    }

public:
    Checker(std::string const &text, std::string const &origin) : _text(text), _origin(origin) {}

    std::vector<std::string> check()
    {
        if (_text.size() > MAX_CONFIG_BYTES) throw Config_error(config_too_large(_origin));

        Tarnic::Xml_scan const scan =
            Tarnic::scan_xml(_text.c_str(), _text.size(), MAX_CONFIG_DEPTH);
        if (scan.too_deep)
            _refuse("nests deeper than " + std::to_string((unsigned)MAX_CONFIG_DEPTH) +
                    " levels at " + _at(scan.too_deep));
        std::optional<Tarnic::Xml_scan::Fault> const &fault = scan.fault;

        std::optional<Tarnic::Xml_node> root;
        try {
            root.emplace(_text.c_str(), _text.size());
        } catch (Tarnic::Xml_attribute::Invalid_syntax const &) {}

        if (!root) {
            Token const first = Token(_text.c_str(), _text.size()).skip_blank();
            if (!first.is_char('<') && _names_file())
                _refuse("is no XML; did you mean --config @" + Tarnic::escaped(_text) + "?");
            if (fault) _refuse("is malformed at " + _at(fault->at) + ": " + fault->what);
            _refuse("holds no well-formed XML node");
        }
        if (fault)
            _warnings.push_back(_prefix() + " is malformed at " + _at(fault->at) + ": " +
                                fault->what);

        _root = &*root;
        _walk(*root);
        return _warnings;
    }
};

} /* namespace */

std::string Host::config_too_large(std::string const &origin)
{
    return "the VFS configuration (" + origin + ") is larger than 1 MiB (" +
           std::to_string((unsigned long)MAX_CONFIG_BYTES) + " bytes)";
}

std::vector<std::string> Host::check_config(std::string const &text, std::string const &origin)
{
    return Checker(text, origin).check();
}
