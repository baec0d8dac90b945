// SPDX-License-Identifier: Apache-2.0
/*
 * Parsing of session-request and upgrade texts (syntax in capture/vocabulary/protocol.h).
 *
 * Pure functions without state; nothing is allocated but the returned label.
 * Each answers std::nullopt for any text that is not exactly well-formed.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Capture::Service {

struct Session_args
{
    std::string label;
    uint64_t ram_quota;
    uint64_t cap_quota;
};

struct Upgrade_args
{
    uint64_t ram_quota;
    uint64_t cap_quota;
};

std::optional<Session_args> parse_session_args(std::string_view text);

std::optional<Upgrade_args> parse_upgrade_args(std::string_view text);

/*
 * The text of a request payload: its bytes up to an optional final NUL.
 * std::nullopt when a NUL or another control character lies inside, or when
 * the text is longer than `max_len`.
 */
std::optional<std::string_view> payload_text(char const *payload, unsigned long size,
                                             unsigned long max_len);

} /* namespace Capture::Service */
