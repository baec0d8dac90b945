// SPDX-License-Identifier: Apache-2.0
#include "capture/service/wire/args.h"
#include "util/number_text.h"

#include <functional>

namespace Capture::Service {

using Tarnic::parse_byte_count;
using Tarnic::parse_decimal;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_key_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

struct Item
{
    std::string_view key;
    std::string_view value;
    bool quoted;
};

/*
 * Walk the items of a `key=value, key=value, ` text, calling fn for each;
 * false on the first syntax error or when fn refuses an item.
 */
bool for_each_item(std::string_view text, std::function<bool(Item const &)> const &fn)
{
    size_t pos       = 0;
    size_t const end = text.size();

    auto skip_blanks = [&] {
        while (pos < end && is_blank(text[pos])) pos++;
    };

    skip_blanks();
    while (pos < end) {
        /* key */
        size_t const key_start = pos;
        if (!is_key_start(text[pos])) return false;
        while (pos < end && is_key_char(text[pos])) pos++;
        Item item{text.substr(key_start, pos - key_start), {}, false};

        if (pos >= end || text[pos] != '=') return false;
        pos++;

        /* value: a quoted text or a bare word */
        if (pos < end && text[pos] == '"') {
            size_t const value_start = ++pos;
            while (pos < end && text[pos] != '"') pos++;
            if (pos >= end) return false;
            item.value  = text.substr(value_start, pos - value_start);
            item.quoted = true;
            pos++;
        } else {
            size_t const value_start = pos;
            while (pos < end && !is_blank(text[pos]) && text[pos] != ',' && text[pos] != '"') pos++;
            if (pos == value_start) return false;
            item.value = text.substr(value_start, pos - value_start);
        }

        if (!fn(item)) return false;

        /* separator: blanks, then a comma or the end */
        skip_blanks();
        if (pos >= end) break;
        if (text[pos] != ',') return false;
        pos++;
        skip_blanks();
    }
    return true;
}

/* store a bare number once; false for a repeated key or a bad number */
bool take_number(Item const &item, std::optional<uint64_t> &dst,
                 std::optional<uint64_t> (*parse)(std::string_view))
{
    if (dst || item.quoted) return false;
    dst = parse(item.value);
    return dst.has_value();
}

} /* anonymous namespace */

std::optional<Session_args> parse_session_args(std::string_view text)
{
    std::optional<std::string_view> label;
    std::optional<uint64_t> ram, caps;

    bool const ok = for_each_item(text, [&](Item const &item) {
        if (item.key == "label") {
            if (label || !item.quoted) return false;
            label = item.value;
            return true;
        }
        if (item.key == "ram_quota") return take_number(item, ram, parse_byte_count);
        if (item.key == "cap_quota") return take_number(item, caps, parse_decimal);
        return true; /* other keys are not ours */
    });

    if (!ok || !label || !ram || !caps) return std::nullopt;
    return Session_args{std::string(*label), *ram, *caps};
}

std::optional<Upgrade_args> parse_upgrade_args(std::string_view text)
{
    std::optional<uint64_t> ram, caps;

    bool const ok = for_each_item(text, [&](Item const &item) {
        if (item.key == "ram_quota") return take_number(item, ram, parse_byte_count);
        if (item.key == "cap_quota") return take_number(item, caps, parse_decimal);
        return true;
    });

    if (!ok) return std::nullopt;
    return Upgrade_args{ram.value_or(0), caps.value_or(0)};
}

std::optional<std::string_view> payload_text(char const *payload, unsigned long size,
                                             unsigned long max_len)
{
    if (size > 0 && payload[size - 1] == 0) size--;
    if (size > max_len) return std::nullopt;
    for (unsigned long i = 0; i < size; i++) {
        unsigned char const c = (unsigned char)payload[i];
        if (c < 0x20 && c != '\t') return std::nullopt;
        if (c == 0x7f) return std::nullopt;
    }
    return std::string_view(payload, size);
}

} /* namespace Capture::Service */
