// SPDX-License-Identifier: Apache-2.0
/*
 * A compositor of the tests' own making, for what headless sway cannot
 * show: a compositor without screencopy, one whose frames fail, and one
 * that writes another pixel layout upside down, at screencopy version 1
 * or 3.
 *
 * It is a real libwayland-server display on a thread of the test, serving
 * on a socket at the path given: wl_shm, one wl_output "BARE-1" of W x H,
 * unscaled and upright unless asked (and, with each frame, as many more as
 * asked: a flood) and, unless
 * left out, zwlr_screencopy_manager_v1. Its frames complete at once, or end
 * the client with the protocol error asked for; a copy with damage reports
 * the whole frame. The picture is PICTURE(x, y), written as XBGR8888 with
 * the y_invert flag; a frame with overlay_cursor 1 shows its cursor, a
 * white pixel at (0, 0).
 * The destructor ends the thread and the display.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace Test {

class Bare_compositor
{
public:
    enum : int { W = 320, H = 240 };

    struct Setup
    {
        bool screencopy          = true;
        bool frames_fail         = false;
        unsigned version         = 3; /* of the screencopy manager */
        unsigned flood_per_frame = 0; /* further wl_output globals "FLOOD" with each frame */
        std::string frame_error{};    /* a frame is answered with this protocol error */
        int transform = 0, scale = 1; /* what wl_output tells */
        unsigned offer_w = 0;         /* a frame's buffer is this wide, not the region's */
        int offer_stride = -1;        /* bytes a row of that buffer; -1: 4 a pixel */
    };

    /* the XRGB picture the output shows */
    static uint32_t picture(int x, int y)
    {
        return (uint32_t)(x * 7 & 0xff) << 16 | (uint32_t)(y * 5 & 0xff) << 8 |
               (uint32_t)((x ^ y) & 0xff);
    }

    Bare_compositor(std::string const &socket_path, Setup const &setup);
    ~Bare_compositor();

    Bare_compositor(Bare_compositor const &)            = delete;
    Bare_compositor &operator=(Bare_compositor const &) = delete;

    /* what wl_output tells the clients that bind it from now on */
    void change_output(int transform, int scale);

    /* unplug BARE-1 (its global goes) or plug it in again; true once the compositor did */
    bool plug_output(bool plugged);

    /* false when the display could not be set up */
    bool running() const;

    struct State;

private:
    std::unique_ptr<State> _state;
};

} /* namespace Test */
