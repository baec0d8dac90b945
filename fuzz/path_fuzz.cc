// SPDX-License-Identifier: Apache-2.0
/*
 * libFuzzer target for path normalisation.
 *
 * Input: the path text (cut at its first NUL). It is given, in a heap buffer
 * of exactly its size, to Path_buffer<N> for several N and to
 * strip_double_dot_dirs, so AddressSanitizer reports any byte read or written
 * outside it. Invariants that must hold for every input:
 *
 *   Path_buffer<N>: Path_too_long exactly when the text does not fit (an
 *   absolute text of N or more bytes, a relative one of N - 2 or more, the
 *   empty text always fits);
 *   otherwise the stored text is terminated within N bytes, begins with '/',
 *   holds no "//", no "/./", no ".." component and no "." as its last
 *   component, and normalising it again changes nothing.
 *
 *   strip_double_dot_dirs: the text never grows; an absolute text stays
 *   absolute and keeps no ".." component, a relative one keeps no "/.."
 *   component; applying it again changes nothing.
 */

#include "util/path.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

using Tarnic::Path_base;
using Tarnic::Path_buffer;

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

/* a component "..": "/.." followed by '/' or the end, or the text's start ".." likewise */
bool has_dot_dot_component(std::string const &text, bool at_start_too)
{
    auto component_end = [&](size_t i) { return i == text.size() || text[i] == '/'; };
    if (at_start_too && text.compare(0, 2, "..") == 0 && component_end(2)) return true;
    for (size_t i = 0; i + 3 <= text.size(); i++)
        if (text.compare(i, 3, "/..") == 0 && component_end(i + 3)) return true;
    return false;
}

template <unsigned long N>
void check_path_buffer(char const *text, size_t length)
{
    bool const absolute = length && text[0] == '/';
    bool const fits     = absolute ? length < N : length == 0 || length + 2 < N;

    try {
        Path_buffer<N> const path(text);
        check(fits);

        char const *const stored = path.string();
        size_t const stored_len  = strnlen(stored, N);
        check(stored_len < N);
        std::string const s(stored, stored_len);
        check(s[0] == '/');
        check(s.find("//") == std::string::npos);
        check(s.find("/./") == std::string::npos);
        check(!has_dot_dot_component(s, false));
        check(s.size() < 2 || s.compare(s.size() - 2, 2, "/.") != 0);

        Path_buffer<N> const again(stored);
        check(again.equals(stored));

        Path_buffer<N> const copy(path);
        check(copy.equals(stored));
    } catch (Path_base::Path_too_long const &) {
        check(!fits);
    }
}

void check_strip(char const *text, size_t length)
{
    char *const buffer = new char[length + 1];
    memcpy(buffer, text, length + 1);

    Path_base::strip_double_dot_dirs(buffer);
    std::string const once(buffer, strnlen(buffer, length + 1));
    check(once.size() <= length);
    check(!has_dot_dot_component(once, false));
    if (length && text[0] == '/') check(!once.empty() && once[0] == '/');

    Path_base::strip_double_dot_dirs(buffer);
    check(once == buffer);
    delete[] buffer;
}

} /* anonymous namespace */

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    size_t const length = strnlen(reinterpret_cast<char const *>(data), size);

    /* exactly sized: the NUL is the last byte of the allocation */
    char *const text = new char[length + 1];
    memcpy(text, data, length);
    text[length] = 0;

    check_path_buffer<2>(text, length);
    check_path_buffer<3>(text, length);
    check_path_buffer<8>(text, length);
    check_path_buffer<64>(text, length);
    check_path_buffer<512>(text, length);
    check_strip(text, length);

    try {
        Path_buffer<512> const invalid(nullptr);
        check(false);
    } catch (Path_base::Path_invalid const &) {}

    delete[] text;
    return 0;
}
