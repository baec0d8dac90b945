// SPDX-License-Identifier: Apache-2.0
#include "host/output_file.h"

#include "host/vfs_tree.h"

#include "platform/escape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

using namespace Host;

namespace {

// Writes a command's output to stdout, straight to a FIFO or the null device, or to a temporary
// file that takes the target's place at the end. The constructor picks the way and leaves
// _temporary empty for the direct ones. write() then feeds the stream, and commit() flushes it,
// closes it unless it is stdout, and renames the temporary. Without a successful commit() the
// destructor removes the temporary.
bool is_stdout(std::string const &name) { return name.empty() || name == "-"; }

/* the sink every program may write to; written directly like a FIFO */
bool is_null_device(struct stat const &st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3;
}

std::string directory_of(std::string const &path)
{
    // out.png gives ".", /out.png gives "/" and /a/out.png gives "/a".
    std::string::size_type const slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} /* namespace */

std::string Output_file::shown() const
{
    if (is_stdout(_name)) return "stdout";
    std::string quoted(1, '\'');
    return quoted.append(Tarnic::escaped(_name)).append(1, '\'');
}

void Output_file::_fail(int error) const
{
    throw Vfs_error("cannot write " + shown() + ": " + std::strerror(error));
}

Output_file::Output_file(std::string const &name, bool binary) : _name(name), _target(name)
{
    if (is_stdout(name)) {
        if (binary && isatty(STDOUT_FILENO))
            throw Vfs_error("refusing to write binary frames to a terminal: give -o FILE, or "
                            "-o - into a pipe");
        _file = stdout;
        return;
    }

    struct stat st
    {};
    bool const exists = stat(name.c_str(), &st) == 0;
    if (exists) {
        if (S_ISFIFO(st.st_mode) || is_null_device(st)) {
            _file = std::fopen(name.c_str(), "wb");
            if (!_file) _fail(errno);
            return;
        }
        if (!S_ISREG(st.st_mode))
            throw Vfs_error("cannot write " + shown() + ": " +
                            (S_ISDIR(st.st_mode) ? "it is a directory" : "it is no regular file"));

        /* the rename would replace a file the user may not write: refused as a write would be */
        if (access(name.c_str(), W_OK) != 0) _fail(errno);

        /* through a symbolic link the file it names is replaced, not the link */
        char real[PATH_MAX];
        if (realpath(name.c_str(), real)) _target = real;
    }

    /* /dev holds devices: a file name there is a mistake, e.g. a path of the VFS given twice */
    char dir[PATH_MAX];
    if (realpath(directory_of(_target).c_str(), dir) &&
        (std::strcmp(dir, "/dev") == 0 || std::strncmp(dir, "/dev/", 5) == 0))
        throw Vfs_error("cannot write " + shown() + ": " + dir +
                        " holds devices, not files (a path of the VFS where a file was meant?)");

    /* the old file's mode, or the caller's umask as fopen would apply it */
    std::string pattern = directory_of(_target) + "/.tarnic-vfs-XXXXXX";
    int const fd        = mkstemp(pattern.data());
    if (fd < 0) _fail(errno);
    mode_t const mask = umask(0);
    umask(mask);
    fchmod(fd, exists ? st.st_mode & 07777 : 0666 & ~mask);

    _file = fdopen(fd, "wb");
    if (!_file) {
        int const error = errno;
        close(fd);
        unlink(pattern.c_str());
        _fail(error);
    }
    _temporary = pattern;
}

Output_file::~Output_file()
{
    if (_file && _file != stdout) std::fclose(_file);
    if (!_temporary.empty()) unlink(_temporary.c_str());
}

void Output_file::write(unsigned char const *bytes, unsigned long n)
{
    if (n && std::fwrite(bytes, 1, n, _file) != n) _fail(errno);
}

void Output_file::commit()
{
    // A failure that sets no errno is then reported as EIO, not as some older error.
    errno     = 0;
    int error = 0;
    if (std::fflush(_file) != 0 || std::ferror(_file)) error = errno ? errno : EIO;
    if (_file != stdout) {
        FILE *const f = _file;
        // fclose ends the stream even when it fails; with _file still set the destructor would
        // close it again.
        _file         = nullptr;
        if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
    }
    if (error) _fail(error);

    if (_temporary.empty()) return;
    // If the rename fails, _temporary stays set and the destructor still removes the file.
    if (rename(_temporary.c_str(), _target.c_str()) != 0) _fail(errno);
    _temporary.clear();
}
