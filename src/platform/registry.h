// SPDX-License-Identifier: Apache-2.0
/*
 * Registry: an intrusive list of objects.
 *
 * An Element enters its object into a registry when constructed and leaves
 * it when destroyed. for_each() walks the elements in the order of their
 * registration (the oldest first), so always in the same order for an
 * unchanged registry; the functor may destroy the element it is given (and
 * so remove it). The registry's lock guards the list: elements may come and
 * go from several threads.
 *
 * A walk visits the elements that were registered when it started and are
 * still registered when it reaches them. The walk holds the lock for its
 * whole duration. Element construction and destruction on the walking thread
 * itself (from inside the functor) know that the lock is held and do not
 * take it again; on other threads they wait until the walk is done. So a
 * functor may also add elements (they join the end of the list, and the
 * running walk does not visit them), remove elements not yet visited (the
 * walk skips them) and walk the same registry again (that inner walk visits
 * what is registered when it starts), but it must not wait for another
 * thread that adds or removes elements of the same registry.
 */
#pragma once

#include "platform/mutex.h"

namespace Tarnic {

class TARNIC_EXPORT Registry_base : Noncopyable
{
public:
    class TARNIC_EXPORT Element : Noncopyable
    {
    private:
        friend class Registry_base;

        Registry_base &_registry;
        void *const _obj;
        Element *_next = nullptr;

        /* rank of registration: larger for every later element of the registry */
        unsigned long long _serial = 0;

    public:
        Element(Registry_base &registry, void *obj);
        ~Element();

        void *obj() const { return _obj; }
    };

    struct Untyped_functor : Interface
    {
        virtual void call(void *obj) = 0;
    };

private:
    Lock _lock{Lock::UNLOCKED};
    Element *_head = nullptr;
    Element *_tail = nullptr;

    /* serial that the next registered element gets */
    unsigned long long _next_serial = 0;

    void _insert(Element &);
    void _remove(Element &);

    /* true when the calling thread is inside a walk of this registry */
    bool _walked_by_caller() const;

protected:
    void _for_each(Untyped_functor &functor);

public:
    Registry_base()  = default;
    ~Registry_base() = default;

    bool empty() const { return _head == nullptr; }
};

template <typename T>
class Registry : public Registry_base
{
public:
    class Element : public Registry_base::Element
    {
    public:
        Element(Registry &registry, T &obj) : Registry_base::Element(registry, &obj) {}
    };

    template <typename FN>
    void for_each(FN const &fn)
    {
        struct Typed_functor : Untyped_functor
        {
            FN const &_fn;
            Typed_functor(FN const &fn) : _fn(fn) {}
            void call(void *obj) override { _fn(*static_cast<T *>(obj)); }
        } functor{fn};

        _for_each(functor);
    }
};

/* a T that is a member of a registry for its whole life */
template <typename T>
class Registered : public T
{
private:
    typename Registry<Registered<T>>::Element _element;

public:
    template <typename... ARGS>
    Registered(Registry<Registered<T>> &registry, ARGS &&...args)
        : T(static_cast<ARGS &&>(args)...),
          _element(registry, *this)
    {}
};

} /* namespace Tarnic */
