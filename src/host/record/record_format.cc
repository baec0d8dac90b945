// SPDX-License-Identifier: Apache-2.0
#include "host/record/record_format.h"

#include "host/image/image_file.h"

namespace {

// One constant table ties each format's name, extension and container name to its enum value, and
// three linear searches read it, each by a different column. A new format needs a row here, or no
// name selects it.
struct Named_format
{
    char const *name;
    char const *extension;
    char const *container; /* libavformat's name */
    Host::Record_format format;
};

Named_format const formats[] = {
    {"mkv", ".mkv", "matroska", Host::Record_format::MKV},
    {"mp4", ".mp4", "mp4", Host::Record_format::MP4},
    {"webm", ".webm", "webm", Host::Record_format::WEBM},
    {"raw", ".raw", "", Host::Record_format::RAW},
};

/* containers that record does not write: a name with one is a mistake, not raw frames */
char const *const other_video_extensions[] = {".m4v", ".avi", ".mov", ".ogv", ".gif", ".ts"};

} /* namespace */

std::optional<Host::Record_format> Host::record_format_named(std::string const &name)
{
    for (Named_format const &f : formats)
        if (name == f.name) return f.format;
    return std::nullopt;
}

std::optional<Host::Record_format> Host::record_format_of_name(std::string const &file)
{
    std::string const extension = extension_of_name(file);
    for (Named_format const &f : formats)
        if (extension == f.extension) return f.format;
    // Must run before the RAW fallback: "clip.avi" matches no row above and yields none here,
    // while "dump.bin" passes both loops and becomes RAW.
    for (char const *video : other_video_extensions)
        if (extension == video) return std::nullopt;
    return Record_format::RAW;
}

char const *Host::container_name(Record_format format)
{
    for (Named_format const &f : formats)
        if (format == f.format) return f.container;
    // Reached only by a value without a row; the result then equals RAW's empty name, never null.
    return "";
}
