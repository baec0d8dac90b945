// SPDX-License-Identifier: Apache-2.0
#include "host/record/record_file.h"

#include "host/vfs_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace Host::Record;

Record_file::Record_file(std::string const &name) : _out(name, true), _seekable(_out.regular())
{
    _renew_reserve();
}

void Record_file::_renew_reserve()
{
    if (!_seekable || !_reserving || _size + reserve_bytes / 2 < _reserved_until) return;
    std::FILE *const file = _out.stream();
    if (std::fflush(file) != 0)
        throw Vfs_error("cannot write " + shown() + ": " + std::strerror(errno));
    if (fallocate(fileno(file), FALLOC_FL_KEEP_SIZE, _size, reserve_bytes) == 0) {
        _reserved_until = _size + reserve_bytes;
    } else if (errno == ENOSPC || errno == EDQUOT) {
        _low_on_space = true;
        _reserving    = false;
    } else {
        _reserving = false; /* a file system without it: no reserve */
    }
}

void Record_file::write(unsigned char const *bytes, std::size_t n)
{
    _out.write(bytes, n);
    _position += (std::int64_t)n;
    if (_position > _size) _size = _position;
    _renew_reserve();
}

std::int64_t Record_file::seek(std::int64_t offset, int whence)
{
    std::FILE *const file = _out.stream();
    if (!_seekable || fseeko(file, offset, whence) != 0)
        throw Vfs_error("cannot seek in " + shown() + ": " +
                        std::strerror(_seekable ? errno : ESPIPE));
    _position = ftello(file);
    return _position;
}

void Record_file::commit()
{
    if (_reserved_until > _size) {
        std::FILE *const file = _out.stream();
        if (std::fflush(file) != 0)
            throw Vfs_error("cannot write " + shown() + ": " + std::strerror(errno));
        int const fd = fileno(file);
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, _size,
                      _reserved_until - _size) != 0 &&
            ftruncate(fd, _size) != 0)
            throw Vfs_error("cannot end " + shown() + ": " + std::strerror(errno));
        _reserved_until = 0;
    }
    _out.commit();
}
