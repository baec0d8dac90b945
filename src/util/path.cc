// SPDX-License-Identifier: Apache-2.0
/*
 * Path normalisation, in place
 */

#include "util/path.h"
#include "util/string.h"

using Tarnic::Path_base;

namespace {

/* move the text from 'from' on, terminator included, down to 'to' */
void move_down(char *to, char const *from)
{
    while ((*to++ = *from++)) {}
}

} /* namespace */

void Path_base::_append(char const *text)
{
    unsigned long const length = Tarnic::strlen(_text);
    unsigned long const extra  = Tarnic::strlen(text);

    if (length + extra + 1 >= _capacity) throw Path_too_long();

    for (unsigned long i = 0; i <= extra; i++) _text[length + i] = text[i];
}

/*
 * Absolute paths are stored as given. A relative path is appended to "/";
 * the check of its size keeps one byte more free than the terminator needs.
 * A path that does not fit is refused as a whole rather than cut, since a cut
 * path would name another directory (a prefix of the one asked for).
 */
void Path_base::_import(char const *path)
{
    if (!path) throw Path_invalid();

    if (path[0] == '/') {
        unsigned long const length = Tarnic::strlen(path);
        if (length >= _capacity) throw Path_too_long();
        for (unsigned long i = 0; i <= length; i++) _text[i] = path[i];
    } else {
        _text[0] = '/';
        _text[1] = 0;
        if (path[0]) _append(path);
    }

    _collapse_slashes();
    _remove_dot_dirs();
    strip_double_dot_dirs(_text);
    _remove_trailing_dot_dir();
}

void Path_base::_copy(Path_base const &other)
{
    /* both buffers have the same capacity and the other text fits it */
    unsigned long i = 0;
    for (; i + 1 < _capacity && other._text[i]; i++) _text[i] = other._text[i];
    _text[i] = 0;
}

/* every run of '/' becomes one '/' */
void Path_base::_collapse_slashes()
{
    unsigned long to = 0;
    for (unsigned long from = 0; _text[from]; from++) {
        if (_text[from] == '/' && to > 0 && _text[to - 1] == '/') continue;
        _text[to++] = _text[from];
    }
    _text[to] = 0;
}

/* every "/./" becomes "/"; staying in place catches "/././" as well */
void Path_base::_remove_dot_dirs()
{
    for (unsigned long i = 0; _text[i];) {
        if (_text[i] == '/' && _text[i + 1] == '.' && _text[i + 2] == '/')
            move_down(_text + i + 1, _text + i + 3);
        else
            i++;
    }
}

/*
 * A "." left as the last component ("/a/." or "/.") is dropped, keeping the
 * slash in front of it. A name that merely ends in a dot ("/a.", "/...") is a
 * name of its own and stays as it is.
 */
void Path_base::_remove_trailing_dot_dir()
{
    unsigned long const length = Tarnic::strlen(_text);
    if (length >= 2 && _text[length - 1] == '.' && _text[length - 2] == '/') _text[length - 1] = 0;
}

/*
 * Find the first "/.." that is a whole component, remove it together with
 * the component in front of it, and start over; then tidy up the ends.
 */
void Path_base::strip_double_dot_dirs(char *path)
{
    if (!path) return;

    bool const absolute = path[0] == '/';

    for (;;) {
        /* the '/' of the first ".." component; "/..x" and "/..." are names */
        unsigned long dots = 0;
        bool found         = false;
        for (; path[dots]; dots++) {
            if (path[dots] == '/' && path[dots + 1] == '.' && path[dots + 2] == '.' &&
                (path[dots + 3] == 0 || path[dots + 3] == '/')) {
                found = true;
                break;
            }
        }
        if (!found) break;

        /* the component in front starts at the nearest '/' before, or at the start */
        unsigned long front = dots;
        while (front > 0) {
            front--;
            if (path[front] == '/') break;
        }

        move_down(path + front, path + dots + 3);
    }

    /* at the top of an absolute path ".." removed only itself: the root stays */
    if (absolute) {
        if (!path[0]) {
            path[0] = '/';
            path[1] = 0;
        }
        return;
    }

    if (!path[0]) return;

    /* a relative path may still begin with ".." that has nothing in front */
    if (path[0] == '.' && path[1] == '.') {
        if (path[2] == 0) {
            path[0] = 0;
            return;
        }
        if (path[2] != '/') return;
        move_down(path, path + 2);
    }

    /* a relative path keeps no leading '/' that the removals left */
    if (path[0] == '/') move_down(path, path + 1);
}

bool Path_base::equals(char const *other) const { return Tarnic::strings_equal(_text, other); }
