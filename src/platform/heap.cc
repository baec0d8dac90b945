// SPDX-License-Identifier: Apache-2.0
#include "platform/allocator.h"

#include <cstdlib>

// Charges each allocation against a RAM and a capability budget before asking malloc for it, and
// keeps the requested size in a header in front of the block handed out. free() reads that header
// to return exactly what was charged. The placement operators forward to whichever allocator they
// are given.
Tarnic::Heap::Heap(unsigned long ram_limit, unsigned long cap_limit)
    : _ram_limit(ram_limit),
      _cap_limit(cap_limit)
{}

void *Tarnic::Heap::alloc(unsigned long size)
{
    unsigned long const cost = size + OVERHEAD;
    {
        std::lock_guard<std::mutex> guard(_mutex);

        // The first two tests catch unsigned wrap-around, which would make a huge request look
        // small enough to fit the limit.
        if (cost < size || _ram_used + cost < _ram_used || _ram_used + cost > _ram_limit)
            throw Out_of_ram();
        if (_cap_limit != UNLIMITED && _cap_used + 1 > _cap_limit) throw Out_of_caps();

        _ram_used += cost;
        _cap_used += 1;
        _allocs += 1;
    }

    /* the header records the size, so free() needs nothing but the address */
    auto *header = static_cast<unsigned long *>(::malloc(cost));
    // malloc runs outside the lock on budget already charged, so a failure takes the charge back.
    if (!header) {
        std::lock_guard<std::mutex> guard(_mutex);
        _ram_used -= cost;
        _cap_used -= 1;
        _allocs -= 1;
        throw Out_of_ram();
    }
    header[0] = size;
    return reinterpret_cast<char *>(header) + OVERHEAD;
}

void Tarnic::Heap::free(void *addr)
{
    if (!addr) return;

    auto *header = reinterpret_cast<unsigned long *>(static_cast<char *>(addr) - OVERHEAD);
    unsigned long const cost = header[0] + OVERHEAD;
    ::free(header);

    std::lock_guard<std::mutex> guard(_mutex);
    _ram_used -= cost;
    _cap_used -= 1;
    _allocs -= 1;
}

void *operator new(unsigned long size, Tarnic::Allocator &alloc) { return alloc.alloc(size); }
void *operator new[](unsigned long size, Tarnic::Allocator &alloc) { return alloc.alloc(size); }

void operator delete(void *ptr, Tarnic::Deallocator &dealloc) noexcept { dealloc.free(ptr); }
void operator delete[](void *ptr, Tarnic::Deallocator &dealloc) noexcept { dealloc.free(ptr); }
// The language calls these two itself when a constructor throws inside the matching placement new.
void operator delete(void *ptr, Tarnic::Allocator &alloc) noexcept { alloc.free(ptr); }
void operator delete[](void *ptr, Tarnic::Allocator &alloc) noexcept { alloc.free(ptr); }
