// SPDX-License-Identifier: Apache-2.0
/*
 * The thread that serves one connection of the capture service, with a
 * small stack.
 *
 * A service of many sessions should not reserve the 8 MiB default stack
 * for each of them: a session thread runs the protocol and the source's
 * capture (xcb, libvncclient's and libwayland's client calls, the
 * converters), none of which keeps more than a few KiB on the stack.
 * STACK_SIZE leaves room for several times that; sanitizer builds, whose
 * frames are larger, get four times as much.
 *
 * Like std::thread: start() runs the function on a new thread (throws
 * std::system_error when none can be made), join() waits for its end.
 */
#pragma once

#include <functional>
#include <pthread.h>

namespace Capture::Service {

class Session_thread
{
public:
#if defined(__SANITIZE_ADDRESS__)
    static constexpr unsigned long STACK_SIZE = 1024 * 1024;
#else
    static constexpr unsigned long STACK_SIZE = 256 * 1024;
#endif

private:
    pthread_t _thread{};
    bool _joinable = false;
    std::function<void()> _fn{};

    static void *_run(void *self);

public:
    Session_thread() = default;
    ~Session_thread();

    Session_thread(Session_thread const &)            = delete;
    Session_thread &operator=(Session_thread const &) = delete;

    void start(std::function<void()> fn);
    bool joinable() const { return _joinable; }
    void join();
};

} /* namespace Capture::Service */
