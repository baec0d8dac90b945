// SPDX-License-Identifier: Apache-2.0
/*
 * Optional object built in place.
 *
 * Reconstructible<T> has room for one T and a flag that tells whether one is
 * held. construct() destroys a held object first, then builds the new one; if
 * that throws, the holder stays empty. Using an empty holder throws
 * Deref_unconstructed_object. Not thread-safe.
 */
#pragma once

#include "platform/exception.h"
#include "platform/log.h"

#include <new>
#include <utility>

namespace Tarnic {

/*
 * Build a T at `at`. The object is a Placeable, derived from T, whose plain
 * operator delete frees nothing: deleting a placed object through a pointer
 * runs its destructor and reports the mistake.
 */
template <typename T, typename... ARGS>
T *construct_at(void *at, ARGS &&...args)
{
    struct Placeable : T
    {
        Placeable(ARGS &&...args) : T(std::forward<ARGS>(args)...) {}

        void *operator new(unsigned long, void *ptr) { return ptr; }
        void operator delete(void *, void *) {}

        void operator delete(void *)
        {
            error("cxx: Placeable::operator delete (void *) not supported.");
        }
    };

    return new (at) Placeable(std::forward<ARGS>(args)...);
}

template <typename T>
class Reconstructible : Noncopyable
{
private:
    alignas(T) unsigned char _space[sizeof(T)];

    bool _constructed = false;

    T *_ptr() { return reinterpret_cast<T *>(_space); }
    T const *_ptr() const { return reinterpret_cast<T const *>(_space); }

    void _check() const
    {
        if (!_constructed) throw Deref_unconstructed_object();
    }

public:
    struct Deref_unconstructed_object : Exception
    {};

    Reconstructible() = default;

    template <typename... ARGS>
    explicit Reconstructible(ARGS &&...args)
    {
        construct(std::forward<ARGS>(args)...);
    }

    ~Reconstructible() { destruct(); }

    template <typename... ARGS>
    void construct(ARGS &&...args)
    {
        destruct();
        construct_at<T>(_space, std::forward<ARGS>(args)...);
        _constructed = true;
    }

    /* destroy the held object, if any, by its destructor only */
    void destruct()
    {
        if (!_constructed) return;
        _constructed = false;
        _ptr()->~T();
    }

    bool constructed() const { return _constructed; }

    T *operator->()
    {
        _check();
        return _ptr();
    }
    T const *operator->() const
    {
        _check();
        return _ptr();
    }
    T &operator*()
    {
        _check();
        return *_ptr();
    }
    T const &operator*() const
    {
        _check();
        return *_ptr();
    }
};

} /* namespace Tarnic */
