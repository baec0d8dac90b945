// SPDX-License-Identifier: Apache-2.0
/*
 * The host's check of a VFS configuration.
 *
 * scan() walks the text token by token from the root's start tag, as the
 * XML reader's end-tag search does (xml_node.cc): complete comments are
 * passed over, quoted strings are one token, anything that is no tag is
 * text. It keeps the open start tags as a stack, which is also the reader's
 * depth, since every end tag closes one level whatever its name. Where the
 * reader is lenient the scan notes the first fault. The tree walk that
 * follows uses the reader itself, so that what it calls skipped is exactly
 * what the composition skips; it recurses, but only once the depth is known
 * to be bounded.
 */
#include "host/config_check.h"

#include "platform/escape.h"

#include "xml/xml_node.h"

#include <sys/stat.h>

#include <optional>

using namespace Host;

using Token   = Tarnic::Xml_attribute::Token;
using Tag     = Tarnic::Xml_node::Tag;
using Comment = Tarnic::Xml_node::Comment;

namespace {

/* the capacities the composition and the plug-in keep, terminator excluded */
enum : unsigned long { DIR_NAME_CHARS = 127, CAPTURE_NAME_CHARS = 63, LABEL_CHARS = 63 };

struct Fault
{
    char const *at;
    std::string what;
};

class Checker
{
private:
    std::string const &_text;
    std::string const &_origin;
    std::vector<std::string> _warnings{};

    std::string _at(char const *position) const
    {
        unsigned long line = 1, column = 1;
        for (char const *p = _text.c_str(); p < position; p++) {
            if (*p == '\n') {
                line++;
                column = 1;
            } else {
                column++;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(column);
    }

    std::string _prefix() const { return "the VFS configuration (" + _origin + ")"; }

    static std::string _name(Token t) { return std::string(t.first(), t.length()); }

    /* the bytes of the text from a position in it */
    unsigned long _remaining(char const *position) const
    {
        return _text.size() - (unsigned long)(position - _text.c_str());
    }

    Token _token_at(char const *position) const { return Token(position, _remaining(position)); }

    /* "<name>" */
    static std::string _tag_text(Token name)
    {
        std::string text(1, '<');
        return text.append(name.first(), name.length()).append(1, '>');
    }

    [[noreturn]] void _refuse(std::string const &what) const
    {
        throw Config_error(_prefix() + " " + what);
    }

    /* the token right after a tag's '>' (a '>' in a quoted value is part of the value) */
    static Token _after(Tag tag)
    {
        Token t = tag.name();
        while (t.valid() && !t.is_char('>')) t = t.next();
        return t.next();
    }

    /* the first tag at or after `text`, passing over text and comments, as the reader finds it */
    static Tag _first_tag(char const *text, unsigned long limit)
    {
        return Tarnic::Xml_node::Tags(text, limit).start_tag();
    }

    /* the depth limit is enforced here; the first fault, if any, is returned */
    std::optional<Fault> _scan() const
    {
        struct Open
        {
            Token name;
            char const *at;
        };
        std::vector<Open> open;
        std::optional<Fault> fault;
        auto note = [&](char const *at, std::string what) {
            if (!fault) fault = Fault{at, std::move(what)};
        };

        Token cursor = _first_tag(_text.c_str(), _text.size()).begin();
        if (!cursor.valid()) return Fault{_text.c_str(), "no XML element"};

        for (;;) {
            if (cursor.kind() == Token::END_OF_TEXT) {
                /* an unpaired quote is a token of no length: the reader's text ends there */
                if (cursor.first() && cursor.first()[0] == '"')
                    note(cursor.first(), "a quote that is never closed");
                if (!open.empty())
                    note(open.back().at, _tag_text(open.back().name) + " is never closed");
                return fault;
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
                if (open.size() >= MAX_CONFIG_DEPTH)
                    _refuse("nests deeper than " + std::to_string((unsigned)MAX_CONFIG_DEPTH) +
                            " levels at " + _at(cursor.first()));
                open.push_back({tag.name(), cursor.first()});
                break;
            case Tag::EMPTY_ELEMENT_TAG:
                break;
            case Tag::END_TAG:
                if (open.empty())
                    note(cursor.first(),
                         "</" + _name(tag.name()).append(">") + " closes no element");
                else if (!Tag(_token_at(open.back().at)).has_same_name(tag))
                    note(cursor.first(), "</" + _name(tag.name()).append(">") + " does not close " +
                                             _tag_text(open.back().name) + " of " +
                                             _at(open.back().at));
                if (!open.empty()) open.pop_back();
                break;
            }
            if (open.empty()) return fault; /* the root is complete; what follows is not read */
            cursor = _after(tag);
        }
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
        char const *from    = after_last ? after_last : _after(_start_tag(node)).first();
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

        std::optional<Fault> const fault = _scan();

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
