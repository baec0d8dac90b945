// SPDX-License-Identifier: Apache-2.0
#include "platform/mutex.h"

#include <pthread.h>

// Keeps a pthread mutex inside the class's raw 64-byte buffer, so the header needs no pthread
// include; this assertion stops the build where it would not fit.
static_assert(sizeof(pthread_mutex_t) <= 64);

static pthread_mutex_t &native(unsigned char *impl)
{
    return *reinterpret_cast<pthread_mutex_t *>(impl);
}

Tarnic::Mutex::Mutex() { pthread_mutex_init(&native(_impl), nullptr); }
Tarnic::Mutex::~Mutex() { pthread_mutex_destroy(&native(_impl)); }
void Tarnic::Mutex::acquire() { pthread_mutex_lock(&native(_impl)); }
void Tarnic::Mutex::release() { pthread_mutex_unlock(&native(_impl)); }

Tarnic::Lock::Lock(int state)
{
    if (state == LOCKED) lock();
}
