// SPDX-License-Identifier: Apache-2.0
/*
 * The Capture session interface: its types and remote calls.
 *
 * Wire layout of the calls (all values little-endian, the function number
 * first as 64 bits):
 *
 *   buffer      3  call: Buffer_attr (32 bytes)   reply: 32-bit Buffer_result
 *   dataspace   4  call: nothing                  reply: dataspace in capability slot 0
 *   capture_at  5  call: Point (8 bytes)          reply: Affected_rects (48 bytes)
 *
 * The service defines what the fields mean; the client sends what its user
 * gives it and hands the results back unchanged. These definitions are the
 * wire format of both sides: the service (capture/vocabulary/protocol.h) and the
 * host's --trace decode the calls with them.
 */
#pragma once

#include "platform/rpc.h"

namespace Capture {

struct Area
{
    unsigned w, h;
};

struct Point
{
    int x, y;
};

struct Rect
{
    int x, y, w, h;

    bool empty() const { return w <= 0 || h <= 0; }
};

/* the result of capture_at: up to three changed rectangles */
struct Affected_rects
{
    Rect rects[3];
};

/* what buffer asks for: the pixel size, two zero fields, and the viewport */
struct Buffer_attr
{
    Area px;
    unsigned long long reserved_0, reserved_1;
    Area viewport;
};

enum class Buffer_result : unsigned { OK = 0, OUT_OF_RAM = 1, OUT_OF_CAPS = 2 };

static_assert(sizeof(Area) == 8 && sizeof(Point) == 8 && sizeof(Rect) == 16);
static_assert(sizeof(Affected_rects) == 48 && sizeof(Buffer_attr) == 32);
static_assert(__builtin_offsetof(Buffer_attr, reserved_0) == 8 &&
              __builtin_offsetof(Buffer_attr, viewport) == 24);
static_assert(sizeof(Buffer_result) == 4);

struct Session
{
    static constexpr char const *service_name() { return "Capture"; }

    /* allocate the server-side pixel buffer: 0 done, 1 lacking RAM, 2 lacking caps */
    struct Rpc_buffer : Tarnic::Rpc_function<3, Buffer_result, Buffer_attr>
    {
        static constexpr char const *name = "buffer";
    };

    /* the shared memory of the pixel buffer; invalid when there is none */
    struct Rpc_dataspace : Tarnic::Rpc_function<4, Tarnic::Dataspace_capability>
    {
        static constexpr char const *name = "dataspace";
    };

    /* capture the screen from a position into the pixel buffer */
    struct Rpc_capture_at : Tarnic::Rpc_function<5, Affected_rects, Point>
    {
        static constexpr char const *name = "capture_at";
    };

    static_assert(Rpc_dataspace::CALL_CAPACITY == 40 && Rpc_dataspace::REPLY_CAPACITY == 48);
    static_assert(Rpc_buffer::CALL_CAPACITY == 72 && Rpc_buffer::REPLY_CAPACITY == 44);
    static_assert(Rpc_capture_at::CALL_CAPACITY == 48 && Rpc_capture_at::REPLY_CAPACITY == 88);
    static_assert(Rpc_buffer::CALL_SIZE == 40 && Rpc_dataspace::CALL_SIZE == 8 &&
                  Rpc_capture_at::CALL_SIZE == 16);
};

} /* namespace Capture */
