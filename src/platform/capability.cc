// SPDX-License-Identifier: Apache-2.0
#include "platform/capability.h"

Tarnic::Capability_object::~Capability_object() = default;

long Tarnic::Capability_object::call(Msgbuf_base &, Msgbuf_base &, unsigned long) { return -1; }

void Tarnic::Native_capability::_inc()
{
    if (_obj) __atomic_add_fetch(&_obj->_refs, 1, __ATOMIC_RELAXED);
}

void Tarnic::Native_capability::_dec()
{
    if (!_obj) return;
    // Acquire-release ordering makes other threads' earlier use of the object visible before the
    // last holder deletes it.
    if (__atomic_sub_fetch(&_obj->_refs, 1, __ATOMIC_ACQ_REL) == 0) delete _obj;
    // Makes a repeated _dec harmless.
    _obj = nullptr;
}
