// SPDX-License-Identifier: Apache-2.0
/*
 * A file that is read only if it is a regular file.
 *
 * open_regular_file opens with O_NONBLOCK, so that a FIFO or a device at the
 * path never blocks the open, and checks with fstat, before anything is
 * read, that what it opened is a regular file: a FIFO, a socket or a
 * terminal is refused, never read, so no reader waits for a writer that
 * never comes. The problem is the one line for the user, after the file's
 * name ("is no regular file (a FIFO)", "cannot be read: No such file or
 * directory"). Thread-safe.
 */
#pragma once

#include "platform/exception.h" /* TARNIC_EXPORT */
#include "platform/unique_fd.h"

#include <string>

namespace Tarnic {

struct Opened_file
{
    Unique_fd fd{};        /* open for reading; none when there is a problem */
    std::string problem{}; /* why not */
};

TARNIC_EXPORT Opened_file open_regular_file(char const *path);

} /* namespace Tarnic */
