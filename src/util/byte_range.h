// SPDX-License-Identifier: Apache-2.0
/*
 * Byte ranges: a start pointer and a byte count, the destination of a read
 * and the source of a write. They refer to memory that the caller owns.
 */
#pragma once

namespace Tarnic {

struct Byte_range_ptr
{
    char *const start;
    unsigned long const num_bytes;

    Byte_range_ptr(char *start, unsigned long num_bytes) : start(start), num_bytes(num_bytes) {}
};

struct Const_byte_range_ptr
{
    char const *const start;
    unsigned long const num_bytes;

    Const_byte_range_ptr(char const *start, unsigned long num_bytes)
        : start(start),
          num_bytes(num_bytes)
    {}
};

} /* namespace Tarnic */
