// SPDX-License-Identifier: Apache-2.0
#include "capture/portal/restore_token.h"

#include "platform/unique_fd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Capture::Service {

std::string restore_token_path(std::string const &hint)
{
    std::string dir;
    char const *const state = getenv("XDG_STATE_HOME");
    char const *const home  = getenv("HOME");
    // A relative or empty value counts as unset, so the path never depends on the working
    // directory. With HOME=/home/u and the hint "DP-1" the result is
    // /home/u/.local/state/tarnic/portal-restore-token.DP-1.
    if (state && *state == '/')
        dir = state;
    else if (home && *home == '/')
        dir = std::string(home) + "/.local/state";
    else
        return "";
    return dir + "/tarnic/portal-restore-token" + (hint.empty() ? "" : "." + hint);
}

bool token_shaped(std::string const &text)
{
    // Empty text is refused, which lets read_restore_token use "" for "no token".
    if (text.empty() || text.size() > MAX_TOKEN) return false;
    for (char c : text)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
              (c >= 'A' && c <= 'Z')))
            return false;
    return true;
}

std::string read_restore_token(std::string const &path)
{
    if (path.empty()) return "";
    Tarnic::Unique_fd const fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st
    {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    // One byte more than the longest token and its newline, so that an overlong file shows: 130
    // bytes read leave at least 129 after the newline is dropped, and token_shaped refuses them.
    char text[MAX_TOKEN + 2];
    ssize_t const n = read(fd.get(), text, sizeof(text));
    if (n <= 0) return "";
    std::string token(text, (size_t)n);
    if (!token.empty() && token.back() == '\n') token.pop_back();
    return token_shaped(token) ? token : "";
}

namespace {

/* make `dir` and its missing parents, the last one private */
bool make_dirs(std::string const &dir)
{
    // Each '/' after the first character ends a parent: "/a/b" makes "/a", then "/a/b". A
    // directory that exists already is accepted with the mode it has.
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string const part = dir.substr(0, at);
        if (mkdir(part.c_str(), at == dir.size() ? 0700 : 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} /* anonymous namespace */

bool make_token_directory(std::string const &path)
{
    return !path.empty() && make_dirs(path.substr(0, path.rfind('/')));
}

bool keep_restore_token(std::string const &path, std::string const &token, std::string &why)
{
    auto failed = [&](std::string const &what) {
        why = what + " (" + strerror(errno) + ")";
        return false;
    };
    if (path.empty()) {
        why = "neither XDG_STATE_HOME nor HOME is set";
        return false;
    }
    if (!token_shaped(token)) {
        why = "the portal's token is not one";
        return false;
    }
    std::string const dir = path.substr(0, path.rfind('/'));
    if (!make_token_directory(path)) return failed("cannot make " + dir);

    // The temporary sits in the same directory so that the rename stays within one file system.
    // mkostemp replaces the X's in place, after which `temp` holds the real name.
    std::string temp = path + ".XXXXXX";
    Tarnic::Unique_fd fd(mkostemp(temp.data(), O_CLOEXEC)); /* mode 0600 */
    if (fd.get() < 0) return failed("cannot write in " + dir);
    std::string const line = token + "\n";
    bool const written =
        write(fd.get(), line.data(), line.size()) == (ssize_t)line.size() && fsync(fd.get()) == 0;
    // Closed by hand to catch an error that close reports; release() keeps the Unique_fd from
    // closing it again. The rename comes last, so a failure before it leaves the previous token
    // untouched. errno is saved because unlink may overwrite it before failed() reads it.
    if (!written || close(fd.release()) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
        int const e = errno;
        unlink(temp.c_str());
        errno = e;
        return failed("cannot write " + path);
    }
    return true;
}

} /* namespace Capture::Service */
