// SPDX-License-Identifier: Apache-2.0
/*
 * The broker: a small process that starts the service's parser processes,
 * one per session, so that a parser taken over by its peer holds that
 * session's descriptors and nothing of the service.
 *
 * A process with threads must not fork and then go on in the child: a lock
 * another thread held at the fork (the allocator's, a crypto library's,
 * the log's) stays locked there. So the broker is forked once, while the
 * process has one thread, and does nothing but fork: start() before any
 * source or thread starts (tarnic-capture's main, or an embedded service
 * in a process that has no other thread yet). It keeps no descriptor of
 * the process but its socket, gives its children /dev/null as standard
 * input and output, and reaps them; it ends when the process closes its
 * socket, that is when the process ends. A broker that was killed cannot
 * be forked again once threads run: spawn() then reaps it and refuses,
 * saying so.
 *
 * spawn() asks it for a child that runs the entry given to start() with
 * its end of a new socket pair (SOCK_SEQPACKET) and `peer`; the caller
 * keeps the other end. The child is ended (SIGKILL, by the broker) when
 * its Child_process goes, so neither a child that hangs nor one that
 * ignores its closed socket outlives its session.
 *
 * Threads: start() on the process's one thread; spawn() and the
 * Child_process objects from any thread.
 */
#pragma once

#include "platform/unique_fd.h"

#include <memory>
#include <stdexcept>
#include <sys/types.h>

/* the shared core exports what it declares */
#pragma GCC visibility push(default)
namespace Capture::Service::Child_broker {

/*
 * What a child runs, with its socket to the service and the peer's; it
 * confines itself first when `sandboxed`. Returns the exit status.
 */
using Entry = int (*)(int control, int peer, bool sandboxed);

/* fork the broker unless one runs; false when it cannot (other threads run, no memory) */
bool start(Entry entry);

/* whether start() has started the broker */
bool running();

struct Spawn_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
    ~Spawn_error() override;
};

class Child_process
{
private:
    Tarnic::Unique_fd _control;
    pid_t _pid;

public:
    Child_process(Tarnic::Unique_fd control, pid_t pid) : _control(std::move(control)), _pid(pid) {}
    ~Child_process();

    Child_process(Child_process const &)            = delete;
    Child_process &operator=(Child_process const &) = delete;

    int control() const { return _control.get(); }
};

/* a child for `peer`, which it takes over; throws Spawn_error */
std::unique_ptr<Child_process> spawn(Tarnic::Unique_fd peer, bool sandboxed);

} /* namespace Capture::Service::Child_broker */

#pragma GCC visibility pop
