// SPDX-License-Identifier: Apache-2.0
/*
 * Where a command writes: a file that is made whole or not at all, or stdout.
 *
 * A named target is written through a temporary file beside it (in the
 * same directory, so that the rename stays on one file system, with the
 * old file's mode or 0666 less the umask as a new file); commit() flushes
 * the temporary and renames it into place. Until then the old target is
 * untouched, and an output destroyed without commit() removes its
 * temporary: a full disk, a failed capture or an exception leaves either
 * the old file or the new one, never a part. An existing FIFO and
 * /dev/null are written directly, since they cannot be replaced; an
 * existing target of any other kind but a regular file (a device, a
 * directory) is refused, and so is a new file in /dev and an existing file
 * that the user may not write.
 *
 * "-" and "" mean stdout, written directly. `binary` output to a terminal
 * is refused, with the ways to do it instead.
 *
 * Every failure is a Vfs_error with one line. Not thread-safe.
 */
#pragma once

#include <cstdio>
#include <string>

namespace Host {

class Output_file
{
private:
    std::string const _name;  /* as given; "" or "-": stdout */
    std::string _target;      /* where the file goes: the name, or the file a link names */
    std::string _temporary{}; /* empty when written directly */
    FILE *_file = nullptr;

    [[noreturn]] void _fail(int error) const;

public:
    /* throws Vfs_error when the target cannot be written */
    Output_file(std::string const &name, bool binary);
    ~Output_file();

    Output_file(Output_file const &)            = delete;
    Output_file &operator=(Output_file const &) = delete;

    void write(unsigned char const *bytes, unsigned long n);

    /* flush, close and put the file in place */
    void commit();

    /* the open file, for a writer that seeks or allocates ahead; valid until commit() */
    std::FILE *stream() const { return _file; }

    /* whether it is a regular file, written through a temporary (else stdout or a FIFO) */
    bool regular() const { return !_temporary.empty(); }

    /* "stdout" or the quoted target name, for messages */
    std::string shown() const;
};

} /* namespace Host */
