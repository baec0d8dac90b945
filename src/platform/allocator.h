// SPDX-License-Identifier: Apache-2.0
/*
 * Allocators.
 *
 * Every allocation names its allocator: `new (alloc) T(...)`. An allocator
 * returns memory or throws Out_of_ram / Out_of_caps. A Deallocator takes
 * memory back; it learns nothing but the address, so allocators keep their
 * own bookkeeping of sizes. destroy() runs an object's destructor and gives
 * its memory back, also when the pointer refers to a base-class part.
 */
#pragma once

#include "platform/exception.h"

#include <mutex>

namespace Tarnic {

struct TARNIC_EXPORT Deallocator : Interface
{
    virtual void free(void *addr) = 0;
};

struct TARNIC_EXPORT Allocator : Deallocator
{
    /* throws Out_of_ram or Out_of_caps */
    virtual void *alloc(unsigned long size) = 0;
};

/*
 * Allocator drawing from malloc within a RAM budget and, optionally, a
 * budget of capabilities (one per allocation). Thread-safe.
 */
class TARNIC_EXPORT Heap : public Allocator
{
private:
    unsigned long _ram_limit;
    unsigned long _cap_limit;
    unsigned long _ram_used = 0;
    unsigned long _cap_used = 0;
    unsigned long _allocs   = 0;
    mutable std::mutex _mutex{}; /* guards the counters */

public:
    enum : unsigned long { UNLIMITED = ~0UL };

    /* the bookkeeping each allocation costs on top of its size */
    enum : unsigned long { OVERHEAD = 16 };

    explicit Heap(unsigned long ram_limit = UNLIMITED, unsigned long cap_limit = UNLIMITED);
    ~Heap() override = default;

    Heap(Heap const &)            = delete;
    Heap &operator=(Heap const &) = delete;

    void *alloc(unsigned long size) override;
    void free(void *addr) override;

    unsigned long ram_used() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _ram_used;
    }
    unsigned long cap_used() const
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _cap_used;
    }
    unsigned long allocations() const { return _allocs; }
    unsigned long ram_limit() const { return _ram_limit; }
};

template <typename T>
void destroy(Deallocator &dealloc, T *obj)
{
    if (!obj) return;

    /* the start of the allocation is the most-derived object */
    void *start = obj;
    if constexpr (__is_polymorphic(T)) start = dynamic_cast<void *>(obj);

    obj->~T();
    dealloc.free(start);
}

} /* namespace Tarnic */

TARNIC_EXPORT void *operator new(unsigned long size, Tarnic::Allocator &alloc);
TARNIC_EXPORT void *operator new[](unsigned long size, Tarnic::Allocator &alloc);

TARNIC_EXPORT void operator delete(void *ptr, Tarnic::Deallocator &dealloc) noexcept;
TARNIC_EXPORT void operator delete[](void *ptr, Tarnic::Deallocator &dealloc) noexcept;

/* called by the language when a constructor of `new (alloc) T` throws */
TARNIC_EXPORT void operator delete(void *ptr, Tarnic::Allocator &alloc) noexcept;
TARNIC_EXPORT void operator delete[](void *ptr, Tarnic::Allocator &alloc) noexcept;
