// SPDX-License-Identifier: Apache-2.0
/*
 * Normalised absolute path in a buffer of fixed capacity.
 *
 * Path_base works on a text buffer that it does not own (`_text`, of
 * `_capacity` bytes, terminator included); Path_buffer<N> brings its own
 * buffer of N bytes. After construction the text is NUL-terminated within the
 * buffer, begins with '/', and contains no "//", no "/./" and no ".."
 * component. Everything is done in place, without allocation.
 *
 * Construction throws Path_invalid for a null path and Path_too_long for a
 * path that does not fit the buffer; a path is never cut, so a path object
 * always names the directory it was given. Not thread-safe while it is built;
 * afterwards the text is only read.
 */
#pragma once

#include "platform/exception.h"

namespace Tarnic {
class Path_base;
template <unsigned long N>
class Path_buffer;
} // namespace Tarnic

class Tarnic::Path_base
{
public:
    struct Path_invalid : Exception
    {};
    struct Path_too_long : Exception
    {};

private:
    char *_text;             /* refers to the buffer of the derived object */
    unsigned long _capacity; /* bytes of that buffer, terminator included */

    /* append 'text' in full, or throw Path_too_long before anything is copied */
    void _append(char const *text);

    void _collapse_slashes();
    void _remove_dot_dirs();
    void _remove_trailing_dot_dir();

protected:
    /* the buffer is not touched until _import() */
    Path_base(char *buffer, unsigned long capacity) : _text(buffer), _capacity(capacity) {}

    /*
     * Store the normalised form of 'path'; a path that does not begin with
     * '/' is taken relative to "/".
     *
     * \throw Path_invalid   'path' is null
     * \throw Path_too_long  'path' does not fit the buffer
     */
    void _import(char const *path);

    /* copy an already normalised text of a buffer of the same capacity */
    void _copy(Path_base const &other);

public:
    Path_base(Path_base const &)            = delete;
    Path_base &operator=(Path_base const &) = delete;

    /*
     * Resolve ".." components of a NUL-terminated text in place
     *
     * A ".." removes itself and the component in front of it; at the top of
     * an absolute path it removes only itself. The text never grows, and
     * nothing is written beyond its terminator.
     */
    static void strip_double_dot_dirs(char *path);

    char const *string() const { return _text; }

    unsigned long capacity() const { return _capacity; }

    bool equals(char const *other) const;
};

template <unsigned long N>
class Tarnic::Path_buffer : public Path_base
{
    static_assert(N >= 2, "a path buffer holds at least \"/\"");

private:
    char _buffer[N];

public:
    explicit Path_buffer(char const *path) : Path_base(_buffer, N) { _import(path); }

    /* copies point to their own buffer */
    Path_buffer(Path_buffer const &other) : Path_base(_buffer, N) { _copy(other); }

    Path_buffer &operator=(Path_buffer const &other)
    {
        _copy(other);
        return *this;
    }
};
