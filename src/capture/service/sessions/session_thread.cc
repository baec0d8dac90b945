// SPDX-License-Identifier: Apache-2.0
#include "capture/service/sessions/session_thread.h"

#include <cerrno>
#include <exception>
#include <system_error>

namespace Capture::Service {

void *Session_thread::_run(void *self)
{
    static_cast<Session_thread *>(self)->_fn();
    return nullptr;
}

void Session_thread::start(std::function<void()> fn)
{
    _fn = std::move(fn);
    pthread_attr_t attr;
    int error = pthread_attr_init(&attr);
    if (!error) {
        error = pthread_attr_setstacksize(&attr, STACK_SIZE);
        if (!error) error = pthread_create(&_thread, &attr, _run, this);
        pthread_attr_destroy(&attr);
    }
    if (error) throw std::system_error(error, std::generic_category(), "pthread_create");
    _joinable = true;
}

void Session_thread::join()
{
    if (!_joinable) return;
    pthread_join(_thread, nullptr);
    _joinable = false;
}

/* as std::thread, a thread that is still joinable must not be left behind */
Session_thread::~Session_thread()
{
    if (_joinable) std::terminate();
}

} /* namespace Capture::Service */
