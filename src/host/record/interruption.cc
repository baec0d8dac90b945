// SPDX-License-Identifier: Apache-2.0
#include "host/record/interruption.h"

#include "host/vfs_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace Host;

void Interruption::_handler(int signal)
{
    int const saved = errno;
    _signal         = signal;
    if (write(_wake, "", 1) < 0) {} /* a full pipe already wakes the wait */
    errno = saved;
}

Interruption::Interruption()
{
    if (pipe2(_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Vfs_error(std::string("cannot set up the recording: ") + std::strerror(errno));
    _signal = 0;
    _wake   = _pipe[1];
    struct sigaction sa
    {};
    sa.sa_handler = _handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &_old_int);
    sigaction(SIGTERM, &sa, &_old_term);
}

Interruption::~Interruption()
{
    sigaction(SIGINT, &_old_int, nullptr);
    sigaction(SIGTERM, &_old_term, nullptr);
    _wake = -1;
    close(_pipe[0]);
    close(_pipe[1]);
}

bool Interruption::wait_until(std::chrono::steady_clock::time_point deadline) const
{
    using namespace std::chrono;
    while (!_signal) {
        auto const left = deadline - steady_clock::now();
        if (left <= steady_clock::duration::zero()) return true;
        /* poll takes an int of milliseconds: long waits are taken in slices */
        long long const ms =
            std::min<long long>(ceil<milliseconds>(left).count(), 24LL * 3600 * 1000);
        pollfd p{_pipe[0], POLLIN, 0};
        poll(&p, 1, (int)ms);
    }
    return false;
}
