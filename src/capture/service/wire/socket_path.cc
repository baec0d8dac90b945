// SPDX-License-Identifier: Apache-2.0
#include "capture/service/wire/socket_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace Capture::Service {

// Chooses the socket's path from option, environment or default, and inspects the file system
// around it. open_to_others runs check_chain over the path as spelled and again over its resolved
// form, and check_chain puts each prefix to others_may_change, stopping at the first objection.
// socket_identity yields the device and inode that remove_own_socket compares, so the caller has
// to keep the identity of the socket it bound until then.
std::string socket_from_environment()
{
    char const *const path = getenv(SOCKET_ENVIRONMENT);
    return path ? path : "";
}

std::string default_socket_path()
{
    char const *const runtime = getenv("XDG_RUNTIME_DIR");
    // An empty or relative XDG_RUNTIME_DIR is passed over, as the result would depend on the
    // working directory.
    if (runtime && runtime[0] == '/') return std::string(runtime) + "/tarnic/capture.sock";
    return "/tmp/tarnic-" + std::to_string(getuid()) + "/capture.sock";
}

std::string socket_path(std::string const &option)
{
    if (!option.empty()) return option;
    std::string const from_environment = socket_from_environment();
    // A variable that is set but empty counts as unset.
    return from_environment.empty() ? default_socket_path() : from_environment;
}

namespace {

/* why another user could change the directory `path`, or nothing */
std::optional<std::string> others_may_change(std::string const &path)
{
    struct stat st
    {};
    if (lstat(path.c_str(), &st) != 0) return path + " cannot be inspected";
    if (S_ISLNK(st.st_mode)) return std::nullopt; /* its directory is checked, its target too */
    if (!S_ISDIR(st.st_mode)) return path + " is no directory";
    if (st.st_uid != geteuid() && st.st_uid != 0)
        return path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // In a sticky directory other users cannot rename or delete entries they do not own, so mode
    // 1777 passes where 0777 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return path + " can be written by other users and is not sticky";
    return std::nullopt;
}

/* the absolute `path` and every directory above it, checked from the root down */
std::optional<std::string> check_chain(std::string const &path)
{
    // The loop searches from index 1 and skips prefixes ending in '/', so the root has to be
    // checked here.
    if (std::optional<std::string> why = others_may_change("/")) return why;
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        /* "/a" of "/a/b", then "/a/b"; the empty parts of "//" and a trailing '/' add nothing */
        std::string const prefix = path.substr(0, slash);
        if (prefix.back() != '/')
            if (std::optional<std::string> why = others_may_change(prefix)) return why;
        if (slash == std::string::npos) return std::nullopt;
    }
}

} /* anonymous namespace */

std::optional<std::string> open_to_others(std::string const &dir)
{
    std::string absolute = dir;
    if (absolute.empty() || absolute[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) return std::string("the working directory is unknown");
        absolute = std::string(cwd) + "/" + dir;
    }
    if (std::optional<std::string> why = check_chain(absolute)) return why;

    char resolved[PATH_MAX];
    if (!realpath(absolute.c_str(), resolved)) return absolute + " cannot be resolved";
    // The first pass covered the directories holding any links; this one covers those that only a
    // link's target lies below.
    return check_chain(resolved);
}

std::optional<Socket_identity> socket_identity(std::string const &path)
{
    struct stat st
    {};
    // lstat does not follow links, so a symbolic link to a socket counts as no socket.
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return Socket_identity{st.st_dev, st.st_ino};
}

bool remove_own_socket(std::string const &path, Socket_identity bound)
{
    std::optional<Socket_identity> const now = socket_identity(path);
    if (!now || now->dev != bound.dev || now->ino != bound.ino) return false;
    return unlink(path.c_str()) == 0;
}

} /* namespace Capture::Service */
