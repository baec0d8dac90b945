// SPDX-License-Identifier: Apache-2.0
/*
 * Where the capture service's socket lives, and the checks that keep it
 * from other users.
 *
 * The socket's path is the --socket option where one is given, else the
 * environment's TARNIC_CAPTURE_SOCKET, else $XDG_RUNTIME_DIR/tarnic/
 * capture.sock, or /tmp/tarnic-UID/capture.sock without XDG_RUNTIME_DIR.
 * Clients (the host) honour the environment the same way.
 *
 * A socket is served only in a directory private to the service's user,
 * and only below directories that no other user can change: one that
 * another user owns, or that its group or everybody may write without the
 * sticky bit, would let that user replace the socket's directory.
 *
 * On stop, the service removes its socket only if the path still holds the
 * socket it bound (same device and inode), never one that replaced it.
 *
 * Pure functions of the file system and the environment; thread-safe.
 */
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace Capture::Service {

constexpr char const SOCKET_ENVIRONMENT[] = "TARNIC_CAPTURE_SOCKET";

/* TARNIC_CAPTURE_SOCKET, or empty when it is not set */
std::string socket_from_environment();

/* $XDG_RUNTIME_DIR/tarnic/capture.sock, or /tmp/tarnic-UID/capture.sock */
std::string default_socket_path();

/* `option` if not empty, else the environment's path, else the default */
std::string socket_path(std::string const &option);

/*
 * The directory on the way to `dir` (itself included; symbolic links
 * followed and not) that another user could change, with why; nothing when
 * there is none.
 */
std::optional<std::string> open_to_others(std::string const &dir);

struct Socket_identity
{
    dev_t dev;
    ino_t ino;
};

/* the identity of the socket file at `path`, if there is a socket */
std::optional<Socket_identity> socket_identity(std::string const &path);

/* unlink `path` if it still is the socket `bound`; true if it was removed */
bool remove_own_socket(std::string const &path, Socket_identity bound);

} /* namespace Capture::Service */
