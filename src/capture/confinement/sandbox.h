// SPDX-License-Identifier: Apache-2.0
/*
 * The service's sandbox: what a thread gives up once the service has
 * started, so that a peer that takes over a parser (a VNC server, a
 * compositor, a client) finds little to use. Each step confines the calling
 * thread and every thread and process it creates afterwards, never the
 * rest of a process that embeds the service, and steps only ever add up: a
 * thread or a child process may take further, tighter steps.
 *
 * restrict_calls() gives up new privileges (PR_SET_NO_NEW_PRIVS: no set-uid
 * program gains any) and every system call outside the service's allowlist
 * (seccomp): execve, ptrace, mount, namespaces, module loading, keyrings,
 * bpf and the like fail with EPERM (never a kill), and so do sockets of
 * other families than UNIX, IPv4, IPv6 and netlink and the ioctls that type
 * into a terminal. With `whole_process` every thread of the process gets
 * the filter (for tarnic-capture, whose threads all serve).
 *
 * confine() gives up the file system and the network beyond Rules
 * (Landlock): files are read only where Rules::read names them (anywhere
 * with Rules::any_read), written only below Rules::write (anywhere with
 * Rules::any_write), executed nowhere; TCP connections
 * go only to Rules::connect_ports (anywhere with Rules::any_connect) and
 * nothing binds a TCP port (Landlock ABI 4 and later); no signal reaches a
 * process outside the sandbox (ABI 6 and later).
 *
 * A Ruleset is confine()'s Landlock ruleset made once, for confining many
 * threads alike: making it opens and adds each path of Rules, which is what
 * costs, so its maker must still be able to open them; enter() is then one
 * system call. names_same_files() tells whether each path still names the
 * file it named when the ruleset was made (an editor saves a file as a new
 * one; a directory is removed and made again), so that whoever keeps a
 * ruleset knows when to make it anew; it errs only towards "no", after
 * other changes beside those files. One Ruleset may be entered by any
 * number of threads at once.
 *
 * apply() takes both steps, as a child process that parses for the service
 * would. restrict_parser_calls() is the far smaller allowlist of such a
 * child once it holds all it needs (connected sockets, shared memory):
 * reading and writing them, memory, waiting, the clock and exiting, for
 * every thread of the process; no file, socket or process is made. A kernel without Landlock, or
 * with an older ABI, gets what it supports; each step returns what it applied, as text for the
 * service's one log line. They throw Sandbox_error only when the kernel refuses what it says it
 * supports.
 */
#pragma once

#include "platform/unique_fd.h"

#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

/* the shared core exports what it declares */
#pragma GCC visibility push(default)
namespace Capture::Service::Sandbox {

struct Rules
{
    std::vector<std::string> read{};  /* files or directory trees that may be read */
    std::vector<std::string> write{}; /* directory trees that may be written (and read) */
    std::vector<uint16_t> connect_ports{};
    bool any_read    = false;
    bool any_write   = false;
    bool any_connect = false;

    /*
     * what every service thread may use: reading the system's libraries and
     * data, the resolver's files and /proc/self, writing /dev/null
     */
    static Rules base();
};

struct Sandbox_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
    ~Sandbox_error() override;
};

class Ruleset
{
private:
    /*
     * a directory that holds a path of the rules or the file it leads to, as
     * it was when the ruleset was made (inode 0: absent): a file saved anew,
     * made or removed there changes the directory's ctime
     */
    struct Directory
    {
        std::string path;
        dev_t device = 0;
        ino_t inode  = 0;
        timespec changed{};
    };

    Tarnic::Unique_fd _fd{}; /* none without Landlock */
    std::string _text{};
    std::vector<Directory> _directories{};
    timespec _made{};     /* when making began, by the clock that file times come from */
    bool _settled = true; /* no directory had changed just before the making */

    void _allow_path(std::string const &path, uint64_t access);
    void _note_directory(std::string const &path);

public:
    /* throws Sandbox_error */
    explicit Ruleset(Rules const &rules);

    /* confine the calling thread; what applied, as confine() says it; throws Sandbox_error */
    std::string enter() const;

    bool names_same_files() const;
};

/* "no new privileges, seccomp (...)" */
std::string restrict_calls(bool whole_process);

/* "Landlock ABI 7 (...)", or why there is none: Ruleset(rules).enter() */
std::string confine(Rules const &rules);

std::string apply(Rules const &rules);

/* "seccomp (...)" for a process that only parses what its descriptors bring */
std::string restrict_parser_calls();

/* the system calls restrict_calls() allows in every build, some only with certain arguments */
std::vector<std::string> allowed_calls();

/* whether it allows ptrace too: sanitized builds, whose leak check stops the world with it */
bool allows_ptrace();

/* the Landlock ABI of the running kernel, 0 without Landlock */
int landlock_abi();

} /* namespace Capture::Service::Sandbox */

#pragma GCC visibility pop
