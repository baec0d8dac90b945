// SPDX-License-Identifier: Apache-2.0
#include "capture/view/mapped_memfd.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace Capture::Service {

// Takes the memory in three steps (memfd, size, mapping); a failure at any of them leaves map at
// MAP_FAILED and ends in the same throw.
Mapped_memfd::Mapped_memfd(char const *name, unsigned long size, std::string const &what)
{
    _fd.reset(memfd_create(name, MFD_CLOEXEC));
    void *map = MAP_FAILED;
    if (_fd && ftruncate(_fd.get(), (off_t)size) == 0)
        map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, _fd.get(), 0);
    // Throwing here skips the destructor, so munmap is not handed MAP_FAILED; the member _fd is
    // still destroyed.
    if (map == MAP_FAILED)
        throw Capture_error("no memory for " + what + " (" + std::string(strerror(errno)) + ")");
    _base = static_cast<uint32_t *>(map);
    _size = size;
}

Mapped_memfd::~Mapped_memfd() { munmap(_base, _size); }

} /* namespace Capture::Service */
