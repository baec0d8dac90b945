// SPDX-License-Identifier: Apache-2.0
/*
 * The program's operator new, counting every allocation in `allocations`,
 * so that a benchmark can tell the heap allocations of a read. It replaces
 * the global operator new: include it in exactly one file of a program.
 */
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace Capture_compare {

inline std::atomic<unsigned long> allocations{0};

} /* namespace Capture_compare */

/*
 * Not inlined: where GCC 12 sees std::malloc behind operator new and
 * std::free behind operator delete, it warns of a mismatch
 * (-Wmismatched-new-delete) that is none
 */
[[gnu::noinline]] void *operator new(std::size_t size)
{
    Capture_compare::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *const p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }
