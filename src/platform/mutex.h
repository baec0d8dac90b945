// SPDX-License-Identifier: Apache-2.0
/*
 * Mutex and lock of the platform. Both are plain, non-recursive locks.
 * Lock is constructed with a state: 1 unlocked, 0 locked.
 */
#pragma once

#include "platform/exception.h"

namespace Tarnic {

class TARNIC_EXPORT Mutex : Noncopyable
{
private:
    alignas(8) unsigned char _impl[64]; /* a pthread mutex */

public:
    Mutex();
    ~Mutex();

    void acquire();
    void release();

    struct Guard : Noncopyable
    {
        Mutex &_mutex;
        explicit Guard(Mutex &m) : _mutex(m) { _mutex.acquire(); }
        ~Guard() { _mutex.release(); }
    };
};

class TARNIC_EXPORT Lock : Noncopyable
{
private:
    Mutex _mutex{};

public:
    enum State { LOCKED = 0, UNLOCKED = 1 };

    explicit Lock(int state = UNLOCKED);

    void lock() { _mutex.acquire(); }
    void unlock() { _mutex.release(); }

    struct Guard : Noncopyable
    {
        Lock &_lock;
        explicit Guard(Lock &l) : _lock(l) { _lock.lock(); }
        ~Guard() { _lock.unlock(); }
    };
};

} /* namespace Tarnic */
