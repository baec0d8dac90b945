// SPDX-License-Identifier: Apache-2.0
/*
 * For the portal tests only, preloaded into xdg-desktop-portal-wlr 0.7:
 * that version starts no cast unless the compositor's screencopy frames
 * announce a DMA-BUF format, and sway on the pixman renderer (a machine
 * without a GPU) announces none. Wrapping the listener of every
 * zwlr_screencopy_frame_v1, the shim hands xdpw, just before a
 * buffer_done that came without one, a linux_dmabuf event made from the
 * frame's wl_shm buffer event. With no DMA-BUF global to allocate from,
 * xdpw then casts through wl_shm buffers (MemFd for PipeWire) as usual.
 */
#include <dlfcn.h>

#include <cstdint>
#include <cstring>

extern "C" {

struct wl_proxy;
char const *wl_proxy_get_class(wl_proxy *proxy);

/* the events of zwlr_screencopy_frame_v1 (version 3), in protocol order */
struct Frame_listener
{
    void (*buffer)(void *, wl_proxy *, uint32_t format, uint32_t w, uint32_t h, uint32_t stride);
    void (*flags)(void *, wl_proxy *, uint32_t);
    void (*ready)(void *, wl_proxy *, uint32_t, uint32_t, uint32_t);
    void (*failed)(void *, wl_proxy *);
    void (*damage)(void *, wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t);
    void (*linux_dmabuf)(void *, wl_proxy *, uint32_t format, uint32_t w, uint32_t h);
    void (*buffer_done)(void *, wl_proxy *);
};

int wl_proxy_add_listener(wl_proxy *proxy, void (**implementation)(void), void *data);

} /* extern "C" */

namespace {

Frame_listener const *xdpw_listener = nullptr; /* xdpw has one for all its frames */

/* what a frame announced so far; xdpw's frames come one at a time per output */
struct Announced
{
    wl_proxy *frame = nullptr;
    uint32_t format = 0, w = 0, h = 0;
    bool dmabuf = false;
};

Announced announced[8];

Announced &of(wl_proxy *frame)
{
    for (Announced &a : announced)
        if (a.frame == frame) return a;
    for (Announced &a : announced)
        if (!a.frame) return a = Announced{frame};
    return announced[0] = Announced{frame};
}

/* a wl_shm format as a DRM fourcc: the two old codes differ, the rest are fourccs */
uint32_t fourcc_of(uint32_t shm_format)
{
    if (shm_format == 0) return 0x34325241; /* ARGB8888, 'AR24' */
    if (shm_format == 1) return 0x34325258; /* XRGB8888, 'XR24' */
    return shm_format;
}

void on_buffer(void *data, wl_proxy *frame, uint32_t format, uint32_t w, uint32_t h,
               uint32_t stride)
{
    Announced &a = of(frame);
    a.format     = format;
    a.w          = w;
    a.h          = h;
    xdpw_listener->buffer(data, frame, format, w, h, stride);
}

void on_linux_dmabuf(void *data, wl_proxy *frame, uint32_t format, uint32_t w, uint32_t h)
{
    of(frame).dmabuf = true;
    xdpw_listener->linux_dmabuf(data, frame, format, w, h);
}

void on_buffer_done(void *data, wl_proxy *frame)
{
    Announced &a = of(frame);
    if (!a.dmabuf && a.w) xdpw_listener->linux_dmabuf(data, frame, fourcc_of(a.format), a.w, a.h);
    a = Announced{}; /* a frame object announces once */
    xdpw_listener->buffer_done(data, frame);
}

Frame_listener wrapped{};

} /* anonymous namespace */

extern "C" int wl_proxy_add_listener(wl_proxy *proxy, void (**implementation)(void), void *data)
{
    using Add             = int (*)(wl_proxy *, void (**)(void), void *);
    static Add const real = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0)
        return real(proxy, implementation, data);

    xdpw_listener        = reinterpret_cast<Frame_listener const *>(implementation);
    wrapped              = *xdpw_listener;
    wrapped.buffer       = on_buffer;
    wrapped.linux_dmabuf = on_linux_dmabuf;
    wrapped.buffer_done  = on_buffer_done;
    return real(proxy, reinterpret_cast<void (**)(void)>(&wrapped), data);
}
