// SPDX-License-Identifier: Apache-2.0
/*
 * Registry list operations.
 *
 * The list is singly linked, oldest element first, with a tail pointer so
 * that a new element is appended at once. Every element carries the serial of
 * its registration, which grows along the list; a walk notes the serial that
 * the next element would get when it starts and stops at the first element
 * that has it or a later one, so that elements added by its functor are not
 * visited. A walk holds the lock and announces itself in a per-thread chain
 * of walk records, so that element construction and destruction called from
 * its functor (on the same thread) skip the lock they would otherwise wait
 * for forever. When the element that the functor holds goes away, its
 * removal tells the walk where to go on.
 */
#include "platform/registry.h"

using Tarnic::Registry_base;

namespace {

struct Walk
{
    Registry_base const *registry;
    Registry_base::Element *current; /* the element handed to the functor */
    Registry_base::Element *next;    /* where to go on after `current` was removed */
    bool current_removed;
    unsigned long long serial_end; /* elements from this serial on came during the walk */
    Walk *outer;                   /* an enclosing walk on the same thread */
};

thread_local Walk *walks_of_this_thread = nullptr;

/* takes the registry's lock unless the calling thread already holds it */
struct Lock_unless_walking : Tarnic::Noncopyable
{
    Tarnic::Lock *const lock;

    Lock_unless_walking(Tarnic::Lock &l, bool walking) : lock(walking ? nullptr : &l)
    {
        if (lock) lock->lock();
    }
    ~Lock_unless_walking()
    {
        if (lock) lock->unlock();
    }
};

} /* anonymous namespace */

bool Registry_base::_walked_by_caller() const
{
    for (Walk *w = walks_of_this_thread; w; w = w->outer)
        if (w->registry == this) return true;
    return false;
}

void Registry_base::_insert(Element &element)
{
    Lock_unless_walking guard(_lock, _walked_by_caller());

    element._serial = _next_serial++;
    element._next   = nullptr;
    if (_tail)
        _tail->_next = &element;
    else
        _head = &element;
    _tail = &element;
}

void Registry_base::_remove(Element &element)
{
    Lock_unless_walking guard(_lock, _walked_by_caller());

    for (Element *prev = nullptr, *e = _head; e; prev = e, e = e->_next) {
        if (e != &element) continue;
        if (prev)
            prev->_next = element._next;
        else
            _head = element._next;
        if (_tail == &element) _tail = prev;
        break;
    }

    /* walks of this thread that stand at or behind the removed element move on */
    for (Walk *w = walks_of_this_thread; w; w = w->outer) {
        if (w->registry != this) continue;
        if (w->current == &element) {
            w->current_removed = true;
            w->next            = element._next;
        } else if (w->current_removed && w->next == &element) {
            w->next = element._next;
        }
    }
    element._next = nullptr;
}

void Registry_base::_for_each(Untyped_functor &functor)
{
    Lock_unless_walking guard(_lock, _walked_by_caller());

    Walk walk{this, nullptr, nullptr, false, _next_serial, walks_of_this_thread};

    /* leave the chain of walks also when the functor throws */
    struct Announced : Tarnic::Noncopyable
    {
        Walk &walk;
        Announced(Walk &w) : walk(w) { walks_of_this_thread = &w; }
        ~Announced() { walks_of_this_thread = walk.outer; }
    } announced{walk};

    for (Element *e = _head; e && e->_serial < walk.serial_end;) {
        walk.current         = e;
        walk.current_removed = false;
        functor.call(e->_obj);
        e = walk.current_removed ? walk.next : e->_next;
    }
}

Registry_base::Element::Element(Registry_base &registry, void *obj) : _registry(registry), _obj(obj)
{
    _registry._insert(*this);
}

Registry_base::Element::~Element() { _registry._remove(*this); }
