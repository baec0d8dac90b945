// SPDX-License-Identifier: Apache-2.0
#include "support/failing_allocator.h"

#include <gtest/gtest.h>

using namespace Tarnic;
using Test::Failing_allocator;

// Numbers every alloc call under the mutex, lets that number decide whether the call throws, and
// records each block handed out in _live with its size. fail_at() and heal() only change the
// number that alloc() compares with. free() takes back only what _live holds, and the outstanding
// figures are read from the same map.
Failing_allocator::~Failing_allocator()
{
    /* give back what a failed test left, so the heap's memory is not lost */
    for (auto const &[addr, size] : _live) _heap.free(addr);
}

void Failing_allocator::fail_at(unsigned long n, Failure failure, Mode mode)
{
    std::lock_guard<std::mutex> guard(_mutex);
    // Turns the relative n into an absolute call number: after 3 calls, fail_at(2) stores 5, so
    // call 4 succeeds and call 5 throws. An n of 0 switches failing off.
    _fail_at = n ? _calls + n : 0;
    _failure = failure;
    _mode    = mode;
}

void Failing_allocator::heal()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _fail_at = 0;
}

void *Failing_allocator::alloc(unsigned long size)
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _calls++;
        bool const fails =
            _fail_at && (_mode == Mode::ONCE ? _calls == _fail_at : _calls >= _fail_at);
        if (fails) {
            _failures++;
            if (_failure == Failure::OUT_OF_CAPS) throw Out_of_caps();
            throw Out_of_ram();
        }
    }
    void *const addr = _heap.alloc(size);
    // The lock above ended with its block, so taking the mutex again here does not deadlock.
    std::lock_guard<std::mutex> guard(_mutex);
    _live[addr] = size;
    return addr;
}

void Failing_allocator::free(void *addr)
{
    if (!addr) return;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        auto const it = _live.find(addr);
        if (it == _live.end()) {
            ADD_FAILURE() << "free of " << addr << ", which this allocator did not hand out";
            return;
        }
        // Erased before the memory goes back: once the heap has it, another thread may be handed
        // the same address, and a late erase would drop that new entry.
        _live.erase(it);
    }
    _heap.free(addr);
}

unsigned long Failing_allocator::calls() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _calls;
}

unsigned long Failing_allocator::failures() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _failures;
}

unsigned long Failing_allocator::outstanding() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _live.size();
}

unsigned long Failing_allocator::bytes_outstanding() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    unsigned long sum = 0;
    for (auto const &[addr, size] : _live) sum += size;
    return sum;
}
