// SPDX-License-Identifier: Apache-2.0
/*
 * A file descriptor with one owner.
 *
 * Unique_fd closes the descriptor it holds when it goes away or is given
 * another one; moving hands the descriptor over and leaves the source empty
 * (-1). release() gives the descriptor up without closing it. Not
 * thread-safe: one owner, one thread at a time, like the descriptor itself.
 */
#pragma once

#include <unistd.h>

namespace Tarnic {

class Unique_fd
{
private:
    int _fd = -1;

public:
    Unique_fd() = default;

    /* take ownership of `fd` (-1: nothing) */
    explicit Unique_fd(int fd) : _fd(fd) {}

    ~Unique_fd() { reset(); }

    Unique_fd(Unique_fd &&other) noexcept : _fd(other.release()) {}

    Unique_fd &operator=(Unique_fd &&other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }

    Unique_fd(Unique_fd const &)            = delete;
    Unique_fd &operator=(Unique_fd const &) = delete;

    int get() const { return _fd; }

    bool valid() const { return _fd >= 0; }

    explicit operator bool() const { return valid(); }

    /* the descriptor is the caller's now */
    int release()
    {
        int const fd = _fd;
        _fd          = -1;
        return fd;
    }

    /* close the held descriptor and hold `fd` instead */
    void reset(int fd = -1)
    {
        if (_fd >= 0) ::close(_fd);
        _fd = fd;
    }
};

} /* namespace Tarnic */
