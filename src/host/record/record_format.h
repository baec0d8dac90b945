// SPDX-License-Identifier: Apache-2.0
/*
 * What a recording is written as: raw frames, or a container that the
 * containers module writes. Chosen by -t, else by the output's extension.
 */
#pragma once

#include <optional>
#include <string>

namespace Host {

enum class Record_format { RAW, MKV, MP4, WEBM };

inline constexpr char record_format_names[] = "mkv, mp4, webm or raw";

/* "mkv", "mp4", "webm", "raw" (as -t takes them), or none */
std::optional<Record_format> record_format_named(std::string const &name);

/*
 * By the extension of `file`: .mkv, .mp4, .webm, .raw; RAW for a name
 * without one or with an extension that names no video. None for the
 * extension of a video container that record does not write (.avi, .mov).
 */
std::optional<Record_format> record_format_of_name(std::string const &file);

/* the container's name in libavformat ("matroska"); RAW has none */
char const *container_name(Record_format format);

} /* namespace Host */
