// SPDX-License-Identifier: Apache-2.0
/*
 * Id space: a set of objects, each known by a unique 64-bit id.
 *
 * An Element enters an object into the space under the first free id from
 * the space's counter on, and leaves it when destroyed. The tree of elements
 * is guarded by the space's mutex, so elements may come and go from several
 * threads. The counter starts at 0 unless the space is made with another.
 */
#pragma once

#include "platform/avl.h"
#include "platform/mutex.h"

namespace Tarnic {

/*
 * The id allocation of an id space, for any unsigned counter type: starting
 * at the counter c, the first candidate that is not in use. Each candidate in
 * use advances the counter by one (wrapping at the type's end)
 * and the new counter value is the next candidate. When the counter reaches
 * c - 1 the search gives up and returns false. The counter is left at the id
 * found, not past it.
 */
template <typename COUNTER, typename IN_USE>
bool first_free_id(COUNTER &counter, IN_USE const &in_use, COUNTER &id)
{
    COUNTER const stop = COUNTER(counter - 1);
    COUNTER candidate  = counter;
    while (in_use(candidate)) {
        counter = COUNTER(counter + 1);
        if (counter == stop) return false;
        candidate = counter;
    }
    id = candidate;
    return true;
}

template <typename T>
class Id_space : Noncopyable
{
public:
    struct Id
    {
        unsigned long value;
        bool operator==(Id const &other) const { return value == other.value; }
    };

    struct Out_of_ids : Exception
    {};

    class Element : public Avl_node<Element>
    {
    private:
        T &_obj;
        Id_space &_id_space;
        Id _id{0};

        friend class Id_space;

    public:
        /* throws Out_of_ids when no id is free */
        Element(T &obj, Id_space &id_space);

        ~Element();

        Id id() const { return _id; }
        T &object() const { return _obj; }

        /* the tree is ordered by id: higher ids go into the second subtree */
        bool higher(Element const *other) const { return _id.value < other->_id.value; }
    };

private:
    Mutex _mutex{};
    Avl_tree<Element> _elements{};
    unsigned long _cnt = 0;

    Element *_find(Id id)
    {
        Element *e = _elements.first();
        while (e && !(e->_id == id)) e = e->child(e->_id.value < id.value ? 1 : 0);
        return e;
    }

public:
    Id_space() = default;

    /* a space whose id search starts at `counter` */
    explicit Id_space(unsigned long counter) : _cnt(counter) {}

    /* true when an element holds this id */
    bool contains(Id id)
    {
        Mutex::Guard guard(_mutex);
        return _find(id) != nullptr;
    }

    /* call fn(T &) for the object with this id; false when there is none */
    template <typename FN>
    bool apply(Id id, FN const &fn)
    {
        T *obj = nullptr;
        {
            Mutex::Guard guard(_mutex);
            if (Element *e = _find(id)) obj = &e->_obj;
        }
        if (obj) fn(*obj);
        return obj != nullptr;
    }

    unsigned long counter() const { return _cnt; }
};

template <typename T>
Id_space<T>::Element::Element(T &obj, Id_space &id_space) : _obj(obj),
                                                            _id_space(id_space)
{
    Mutex::Guard guard(_id_space._mutex);

    auto const in_use = [&](unsigned long id) { return _id_space._find(Id{id}) != nullptr; };
    if (!first_free_id(_id_space._cnt, in_use, _id.value)) throw Out_of_ids();
    _id_space._elements.insert(this);
}

template <typename T>
Id_space<T>::Element::~Element()
{
    Mutex::Guard guard(_id_space._mutex);
    _id_space._elements.remove(this);
}

} /* namespace Tarnic */
