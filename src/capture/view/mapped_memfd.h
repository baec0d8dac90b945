// SPDX-License-Identifier: Apache-2.0
/*
 * A memfd of a fixed size, mapped shared for reading and writing: memory
 * of a source's own that a compositor may write into as a wl_shm pool, or
 * a buffer for a capture of its own. Unmapped and closed with the object.
 *
 * The constructor throws Capture_error with one line (`what` names the
 * memory in it) when the memory cannot be had. Any thread; not shared.
 */
#pragma once

#include "capture/view/source.h"

#include "platform/unique_fd.h"

/* the shared core exports what it declares */
#pragma GCC visibility push(default)

namespace Capture::Service {

class Mapped_memfd
{
private:
    Tarnic::Unique_fd _fd{};
    uint32_t *_base     = nullptr;
    unsigned long _size = 0;

public:
    Mapped_memfd(char const *name, unsigned long size, std::string const &what);
    ~Mapped_memfd();

    Mapped_memfd(Mapped_memfd const &)            = delete;
    Mapped_memfd &operator=(Mapped_memfd const &) = delete;

    int fd() const { return _fd.get(); }
    uint32_t *base() const { return _base; }
    unsigned long size() const { return _size; }
};

} /* namespace Capture::Service */

#pragma GCC visibility pop
