// SPDX-License-Identifier: Apache-2.0
#include "capture/confinement/child_broker.h"

#include "platform/fd_packet.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Capture::Service::Child_broker {

using Tarnic::MAX_PACKET_FDS;
using Tarnic::receive_packet;
using Tarnic::send_packet;

namespace {

enum : uint32_t { SPAWN = 1, END = 2 };

struct Request
{
    uint32_t op;
    int32_t pid; /* END: the child */
    uint32_t sandboxed;
};

/* the broker's answer to SPAWN, on the new child's socket before the child says anything */
struct Reply
{
    int32_t pid; /* 0 when it could not fork */
    int32_t error;
};

/* how long spawn() waits for the broker's answer */
enum : int { REPLY_BOUND_MS = 5000 };

/* the broker's socket in the broker, after standard input, output and error */
enum : int { BROKER_FD = 3 };

int broker       = -1; /* the process's end of the broker's socket; set once, before any thread */
pid_t broker_pid = 0;

/*
 * The broker was killed: it cannot be forked again once threads run, so
 * the sessions that need it are refused, saying so; it is reaped here.
 */
[[noreturn]] void broker_ended()
{
    waitpid(broker_pid, nullptr, WNOHANG);
    throw Spawn_error("the process broker has ended (it was killed); sessions that need one are "
                      "refused until the service starts again");
}

bool single_threaded()
{
    DIR *d = opendir("/proc/self/task");
    if (!d) return false;
    unsigned n = 0;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n == 1;
}

[[noreturn]] void run_child(int sigfd, Tarnic::Unique_fd (&fds)[MAX_PACKET_FDS], bool sandboxed,
                            Entry entry)
{
    close(sigfd);
    close(BROKER_FD); /* a child asks for no siblings */
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    _exit(entry(fds[0].get(), fds[1].get(), sandboxed));
}

[[noreturn]] void run_broker(int sock, Entry entry)
{
    /* nothing of the process but the socket; /dev/null to read and write */
    if (sock != BROKER_FD) dup2(sock, BROKER_FD);
    sock           = BROKER_FD;
    int const null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= STDERR_FILENO; fd++)
        if (null >= 0) dup2(null, fd);
    close_range(BROKER_FD + 1, ~0U, 0);

    prctl(PR_SET_NAME, "tarnic-broker");
    signal(SIGINT, SIG_IGN); /* a terminal's ^C is for the process; the broker ends after it */
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    int const sigfd = signalfd(-1, &chld, SFD_CLOEXEC);
    if (sigfd < 0) _exit(1);

    std::set<pid_t> children;
    for (;;) {
        pollfd p[2] = {{sock, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            _exit(1);
        }
        if (p[1].revents) {
            signalfd_siginfo info{};
            if (read(sigfd, &info, sizeof(info)) < 0 && errno != EAGAIN) _exit(1);
            pid_t pid = 0;
            while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) children.erase(pid);
        }
        if (!p[0].revents) continue;

        Request r{};
        Tarnic::Unique_fd fds[MAX_PACKET_FDS];
        int const got = receive_packet(sock, &r, sizeof(r), fds, MAX_PACKET_FDS);
        if (got == 0 || (got < 0 && errno != EPROTO)) _exit(0); /* the process is gone */
        if (got < 0) continue;
        if (r.op == END) {
            if (children.count(r.pid)) kill(r.pid, SIGKILL);
        } else if (r.op == SPAWN && fds[0] && fds[1]) {
            pid_t const pid = fork();
            if (pid == 0) run_child(sigfd, fds, r.sandboxed != 0, entry);
            Reply const reply{pid > 0 ? pid : 0, pid > 0 ? 0 : errno};
            if (pid > 0) children.insert(pid);
            send_packet(fds[0].get(), &reply, sizeof(reply));
        }
    }
}

} /* anonymous namespace */

bool start(Entry entry)
{
    if (broker >= 0) return true;
    if (!single_threaded()) return false;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    pid_t const pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (pid == 0) run_broker(pair[1], entry);
    close(pair[1]);
    broker     = pair[0];
    broker_pid = pid;
    return true;
}

bool running() { return broker >= 0; }

Child_process::~Child_process()
{
    Request const end{END, _pid, 0};
    send_packet(broker, &end, sizeof(end));
}

std::unique_ptr<Child_process> spawn(Tarnic::Unique_fd peer, bool sandboxed)
{
    if (broker < 0) throw Spawn_error("no process broker runs");
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw Spawn_error(std::string("cannot make a socket pair: ") + strerror(errno));
    Tarnic::Unique_fd ours(pair[0]), theirs(pair[1]);

    Request const r{SPAWN, 0, sandboxed ? 1u : 0u};
    int const fds[] = {theirs.get(), peer.get()};
    if (!send_packet(broker, &r, sizeof(r), fds, 2)) broker_ended();
    theirs.reset();
    peer.reset();

    pollfd p{ours.get(), POLLIN, 0};
    int n = 0;
    do n = poll(&p, 1, REPLY_BOUND_MS);
    while (n < 0 && errno == EINTR);
    Reply reply{};
    if (n <= 0 || receive_packet(ours.get(), &reply, sizeof(reply)) != 1)
        throw Spawn_error("the process broker did not answer");
    if (reply.pid <= 0)
        throw Spawn_error(std::string("cannot start a process: ") + strerror(reply.error));
    return std::make_unique<Child_process>(std::move(ours), reply.pid);
}

Spawn_error::~Spawn_error() = default;

} /* namespace Capture::Service::Child_broker */
