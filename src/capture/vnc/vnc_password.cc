// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_password.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Capture::Service {

// Loads the VNC password into a fixed buffer, from a file or, for an empty file name, from the
// environment. The check alone and the actual read apply the same tests to an open descriptor.
// Nothing is kept between the two, so each read opens and tests the file anew.
char const vnc_password_variable[] = "TARNIC_VNC_PASSWORD";

namespace {

/* an open password file, closed on every way out */
struct Password_file
{
    int fd;

    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which then fails the
    // regular-file test.
    explicit Password_file(std::string const &path)
        : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK))
    {}
    ~Password_file()
    {
        if (fd >= 0) close(fd);
    }
};

/* why the open file is unfit, or "" */
std::string problem_of(Password_file const &f, std::string const &path)
{
    if (f.fd < 0) return "cannot open the VNC password file " + path + ": " + strerror(errno);

    struct stat st
    {};
    // Asks the descriptor, not the path, so the file tested is the one read even if the path is
    // replaced meanwhile.
    if (fstat(f.fd, &st) != 0)
        return "cannot inspect the VNC password file " + path + ": " + strerror(errno);
    if (!S_ISREG(st.st_mode)) return "the VNC password file " + path + " is no regular file";
    /* another user could change it at will (root could anyway) */
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return "the VNC password file " + path + " belongs to another user (uid " +
               std::to_string(st.st_uid) + "); it must be this user's (uid " +
               std::to_string(geteuid()) + ")";
    // Any group or other bit refuses: 0640 & 077 leaves 040, while 0600 leaves 0.
    if (st.st_mode & 077) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
        return "the VNC password file " + path + " is open to other users (mode " + mode +
               "); make it private with chmod 600";
    }
    return "";
}

} /* anonymous namespace */

// A plain memset just before the object dies could be optimised away.
Vnc_secret::~Vnc_secret() { explicit_bzero(_text, sizeof(_text)); }

void Vnc_secret::assign(std::string_view text)
{
    // Wiping the whole array first leaves no tail of a longer previous password.
    explicit_bzero(_text, sizeof(_text));
    _len = text.size() < MAX_LEN ? text.size() : MAX_LEN;
    memcpy(_text, text.data(), _len);
}

char *Vnc_secret::malloc_copy(size_t max) const
{
    size_t const n = _len < max ? _len : max;
    if (n == 0) return nullptr;
    char *const copy = static_cast<char *>(malloc(n + 1));
    if (!copy) return nullptr;
    memcpy(copy, _text, n);
    copy[n] = 0;
    return copy;
}

std::string vnc_password_file_problem(std::string const &file)
{
    Password_file const f(file);
    return problem_of(f, file);
}

void read_vnc_password(std::string const &file, Vnc_secret &secret)
{
    // Emptied before anything can throw, so a refused file leaves no earlier password behind.
    explicit_bzero(secret._text, sizeof(secret._text));
    secret._len = 0;

    if (file.empty()) {
        char const *const value = getenv(vnc_password_variable);
        // An unset or empty variable leaves the secret empty without an error, unlike an empty
        // file.
        size_t const len        = value ? strnlen(value, Vnc_secret::MAX_LEN) : 0;
        if (len) memcpy(secret._text, value, len);
        secret._len = len;
        return;
    }

    Password_file const f(file);
    std::string const problem = problem_of(f, file);
    if (!problem.empty()) throw std::runtime_error(problem);

    ssize_t const n = read(f.fd, secret._text, Vnc_secret::MAX_LEN);
    if (n < 0) throw std::runtime_error("cannot read the VNC password file " + file);

    /* the first line, without its end */
    size_t len = 0;
    while (len < (size_t)n && secret._text[len] != '\n' && secret._text[len] != '\r') len++;
    // Clears what was read past the first line: "abc\nxyz" keeps 3 bytes and wipes the rest.
    explicit_bzero(secret._text + len, sizeof(secret._text) - len);
    secret._len = len;
    if (len == 0) throw std::runtime_error("the VNC password file " + file + " is empty");
}

} /* namespace Capture::Service */
