// SPDX-License-Identifier: Apache-2.0
/*
 * Allocators for tests: count what is allocated and fail on request.
 *
 * Failing_allocator draws from its own unlimited Heap and counts calls,
 * outstanding allocations and bytes. fail_at(n, ...) makes the n-th alloc
 * call from now on throw Out_of_ram or Out_of_caps, once or from then on.
 * Freeing a pointer it did not hand out (or freeing twice) is a test failure.
 *
 *   Test::Failing_allocator alloc;
 *   alloc.fail_at(2, Failure::OUT_OF_CAPS);   // the second alloc throws
 *   ...
 *   EXPECT_EQ(alloc.outstanding(), 0u);      // nothing leaked
 *
 * Thread-safe.
 */
#pragma once

#include "platform/allocator.h"

#include <map>
#include <mutex>

namespace Test {

class Failing_allocator : public Tarnic::Allocator
{
public:
    enum class Failure { OUT_OF_RAM, OUT_OF_CAPS };
    enum class Mode { ONCE, FROM_THEN_ON };

private:
    mutable std::mutex _mutex{};
    Tarnic::Heap _heap{};
    std::map<void *, unsigned long> _live{};
    unsigned long _calls    = 0; /* alloc calls, failed ones included */
    unsigned long _failures = 0;
    unsigned long _fail_at  = 0; /* the call number that fails, 0: none */
    Failure _failure        = Failure::OUT_OF_RAM;
    Mode _mode              = Mode::ONCE;

public:
    Failing_allocator() = default;
    ~Failing_allocator() override;

    Failing_allocator(Failing_allocator const &)            = delete;
    Failing_allocator &operator=(Failing_allocator const &) = delete;

    /* the n-th alloc call from now (1: the next one) fails */
    void fail_at(unsigned long n, Failure failure = Failure::OUT_OF_RAM, Mode mode = Mode::ONCE);

    /* every alloc call from now on fails */
    void fail_always(Failure failure = Failure::OUT_OF_RAM)
    {
        fail_at(1, failure, Mode::FROM_THEN_ON);
    }

    /* stop failing */
    void heal();

    void *alloc(unsigned long size) override;
    void free(void *addr) override;

    unsigned long calls() const;       /* alloc calls so far, failed ones included */
    unsigned long failures() const;    /* alloc calls that threw */
    unsigned long outstanding() const; /* allocations not given back */
    unsigned long bytes_outstanding() const;
};

} /* namespace Test */
