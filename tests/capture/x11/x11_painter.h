// SPDX-License-Identifier: Apache-2.0
/*
 * A client of the test's X server that draws on the root window and grabs
 * it: what the x11 source must see. Every drawing call waits until the
 * server has done it, so a capture that follows must show it.
 */
#pragma once

#include "capture/vocabulary/protocol.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>
#include <xcb/render.h>
#include <xcb/xcb.h>

namespace Test {

/* the smallest rectangle holding both; an empty one holds nothing */
inline Capture::Protocol::Rect unite(Capture::Protocol::Rect a, Capture::Protocol::Rect b)
{
    if (a.empty()) return b;
    if (b.empty()) return a;
    int const x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    int const x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return Capture::Protocol::Rect{x0, y0, x1 - x0, y1 - y0};
}

class X11_painter
{
private:
    xcb_connection_t *_conn = nullptr;
    xcb_window_t _root      = 0;
    xcb_gcontext_t _gc      = 0;
    unsigned _w = 0, _h = 0;

public:
    explicit X11_painter(std::string const &display)
    {
        int screen_num = 0;
        _conn          = xcb_connect(display.c_str(), &screen_num);
        if (xcb_connection_has_error(_conn)) return;
        xcb_screen_t const *screen = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data;
        _root                      = screen->root;
        _w                         = screen->width_in_pixels;
        _h                         = screen->height_in_pixels;
        _gc                        = xcb_generate_id(_conn);
        xcb_create_gc(_conn, _gc, _root, 0, nullptr);
        sync();
    }

    ~X11_painter() { xcb_disconnect(_conn); }

    X11_painter(X11_painter const &)            = delete;
    X11_painter &operator=(X11_painter const &) = delete;

    bool ok() const { return !xcb_connection_has_error(_conn); }
    xcb_connection_t *connection() const { return _conn; }
    xcb_window_t root() const { return _root; }

    /* a round trip: the server has done everything asked before */
    void sync() { free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr)); }

    /* fill `r` (screen coordinates, may reach beyond the screen) with a 32-bit pixel value */
    void fill(Capture::Protocol::Rect r, uint32_t pixel)
    {
        xcb_change_gc(_conn, _gc, XCB_GC_FOREGROUND, &pixel);
        xcb_rectangle_t const rect{(int16_t)r.x, (int16_t)r.y, (uint16_t)r.w, (uint16_t)r.h};
        xcb_poly_fill_rectangle(_conn, _root, _gc, 1, &rect);
        sync();
    }

    /*
     * Show a two-colour pointer over the root window: w x h pixels with
     * hot spot (hot_x, hot_y); `shape(x, y)` says 0 transparent, 1 the
     * foreground colour, 2 the background colour (16-bit channels).
     */
    template <typename Fn>
    void set_cursor(unsigned w, unsigned h, unsigned hot_x, unsigned hot_y, Fn const &shape,
                    uint16_t const fg[3], uint16_t const bg[3])
    {
        xcb_pixmap_t const source = xcb_generate_id(_conn), mask = xcb_generate_id(_conn);
        xcb_gcontext_t const gc = xcb_generate_id(_conn);
        xcb_create_pixmap(_conn, 1, source, _root, (uint16_t)w, (uint16_t)h);
        xcb_create_pixmap(_conn, 1, mask, _root, (uint16_t)w, (uint16_t)h);
        uint32_t zero = 0, one = 1;
        xcb_create_gc(_conn, gc, source, XCB_GC_FOREGROUND, &zero);
        xcb_rectangle_t const all{0, 0, (uint16_t)w, (uint16_t)h};
        xcb_poly_fill_rectangle(_conn, source, gc, 1, &all);
        xcb_poly_fill_rectangle(_conn, mask, gc, 1, &all);
        xcb_change_gc(_conn, gc, XCB_GC_FOREGROUND, &one);
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++) {
                unsigned const v = shape((int)x, (int)y);
                xcb_point_t const p{(int16_t)x, (int16_t)y};
                if (v) xcb_poly_point(_conn, XCB_COORD_MODE_ORIGIN, mask, gc, 1, &p);
                if (v == 1) xcb_poly_point(_conn, XCB_COORD_MODE_ORIGIN, source, gc, 1, &p);
            }
        xcb_cursor_t const cursor = xcb_generate_id(_conn);
        xcb_create_cursor(_conn, cursor, source, mask, fg[0], fg[1], fg[2], bg[0], bg[1], bg[2],
                          (uint16_t)hot_x, (uint16_t)hot_y);
        xcb_change_window_attributes(_conn, _root, XCB_CW_CURSOR, &cursor);
        xcb_free_gc(_conn, gc);
        xcb_free_pixmap(_conn, source);
        xcb_free_pixmap(_conn, mask);
        sync();
    }

    /*
     * Show a w x h pointer of premultiplied ARGB pixels (RENDER), hot spot
     * (hot_x, hot_y); false when the server has no 32-bit ARGB format.
     */
    bool set_argb_cursor(unsigned w, unsigned h, unsigned hot_x, unsigned hot_y,
                         std::vector<uint32_t> const &argb)
    {
        xcb_render_query_pict_formats_reply_t *const formats = xcb_render_query_pict_formats_reply(
            _conn, xcb_render_query_pict_formats(_conn), nullptr);
        if (!formats) return false;
        xcb_render_pictformat_t format = 0;
        for (auto it = xcb_render_query_pict_formats_formats_iterator(formats); it.rem;
             xcb_render_pictforminfo_next(&it)) {
            xcb_render_directformat_t const &d = it.data->direct;
            if (it.data->type == XCB_RENDER_PICT_TYPE_DIRECT && it.data->depth == 32 &&
                d.alpha_shift == 24 && d.alpha_mask == 0xff && d.red_shift == 16 &&
                d.green_shift == 8 && d.blue_shift == 0)
                format = it.data->id;
        }
        free(formats);
        if (!format) return false;

        xcb_pixmap_t const pixmap = xcb_generate_id(_conn);
        xcb_gcontext_t const gc   = xcb_generate_id(_conn);
        xcb_create_pixmap(_conn, 32, pixmap, _root, (uint16_t)w, (uint16_t)h);
        xcb_create_gc(_conn, gc, pixmap, 0, nullptr);
        xcb_put_image(_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, (uint16_t)w, (uint16_t)h, 0, 0,
                      0, 32, (uint32_t)(argb.size() * 4),
                      reinterpret_cast<uint8_t const *>(argb.data()));
        xcb_render_picture_t const picture = xcb_generate_id(_conn);
        xcb_render_create_picture(_conn, picture, pixmap, format, 0, nullptr);
        xcb_cursor_t const cursor = xcb_generate_id(_conn);
        xcb_render_create_cursor(_conn, cursor, picture, (uint16_t)hot_x, (uint16_t)hot_y);
        xcb_change_window_attributes(_conn, _root, XCB_CW_CURSOR, &cursor);
        xcb_render_free_picture(_conn, picture);
        xcb_free_gc(_conn, gc);
        xcb_free_pixmap(_conn, pixmap);
        sync();
        return true;
    }

    /* put w x h XRGB pixels (rows packed) at (x, y), in bands that fit a request */
    void put(int x, int y, unsigned w, unsigned h, uint32_t const *pixels)
    {
        unsigned const band = std::max(1u, 65536u / w);
        for (unsigned row = 0; row < h; row += band) {
            unsigned const n = std::min(band, h - row);
            xcb_put_image(_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, _root, _gc, (uint16_t)w, (uint16_t)n,
                          (int16_t)x, (int16_t)(y + (int)row), 0, 24, w * n * 4,
                          reinterpret_cast<uint8_t const *>(pixels + (size_t)row * w));
        }
        sync();
    }

    /* move the pointer to (x, y) on the screen */
    void warp(int x, int y)
    {
        xcb_warp_pointer(_conn, XCB_NONE, _root, 0, 0, 0, 0, (int16_t)x, (int16_t)y);
        sync();
    }

    /* the region at (x, y) as a full grab shows it: XRGB, black off the screen */
    std::vector<uint32_t> grab(int x, int y, unsigned w, unsigned h)
    {
        std::vector<uint32_t> px((size_t)w * h, 0);
        xcb_get_image_reply_t *const reply =
            xcb_get_image_reply(_conn,
                                xcb_get_image(_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, _root, 0, 0,
                                              (uint16_t)_w, (uint16_t)_h, ~0u),
                                nullptr);
        if (!reply) return px;
        auto const *screen = reinterpret_cast<uint32_t const *>(xcb_get_image_data(reply));
        for (unsigned row = 0; row < h; row++)
            for (unsigned col = 0; col < w; col++) {
                long const sx = (long)x + col, sy = (long)y + row;
                if (sx >= 0 && sy >= 0 && sx < _w && sy < _h)
                    px[(size_t)row * w + col] = screen[(size_t)sy * _w + sx] & 0xffffff;
            }
        free(reply);
        return px;
    }
};

} /* namespace Test */
