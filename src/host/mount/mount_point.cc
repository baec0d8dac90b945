// SPDX-License-Identifier: Apache-2.0
/*
 * Checks of a mount point.
 */
#include "host/mount/mount_point.h"

#include "host/vfs_tree.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

using namespace Host;

namespace {

/* a mount point as /proc/self/mountinfo writes it: space, tab, newline and backslash as \ooo */
std::string unescaped(std::string const &field)
{
    auto octal_at = [&](std::size_t i) {
        return i + 3 < field.size() && field[i] == '\\' &&
               field.find_first_not_of("01234567", i + 1) >= i + 4;
    };
    std::string text;
    for (std::size_t i = 0; i < field.size(); i++) {
        if (octal_at(i)) {
            text += (char)std::strtol(field.substr(i + 1, 3).c_str(), nullptr, 8);
            i += 3;
        } else {
            text += field[i];
        }
    }
    return text;
}

bool is_mount_point(std::string const &real_path)
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        /* id, parent id, major:minor, root, mount point, ... */
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point && unescaped(point) == real_path)
            return true;
    }
    return false;
}

} /* namespace */

std::string Host::check_mount_point(std::string const &path)
{
    auto refuse = [&](std::string const &why) {
        throw Vfs_error("cannot mount at " + path + ": " + why);
    };

    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOTCONN)
            refuse("a mount whose file system is gone is there (fusermount3 -u it)");
        refuse(std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) refuse("not a directory");

    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) refuse(std::strerror(errno));
    if (is_mount_point(real)) refuse("already a mount point");

    std::unique_ptr<DIR, int (*)(DIR *)> const dir(opendir(path.c_str()), closedir);
    if (!dir) refuse(std::strerror(errno));
    while (dirent const *entry = readdir(dir.get()))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            refuse("the directory is not empty");
    return real;
}
