// SPDX-License-Identifier: Apache-2.0
/*
 * A pointer for a headless compositor, which has no input devices and so
 * shows no cursor: a client of the wlr-virtual-pointer protocol (sway and
 * the other wlroots compositors) that adds a pointer and moves it to a
 * point of the output. The pointer lives as long as the object.
 *
 * The protocol's two interfaces are spelled out here, as far as they are
 * used, so that the tests need no generated code for them.
 */
#pragma once

#include <wayland-client.h>

#include <cstring>
#include <string>

namespace Test {

namespace Virtual_pointer_protocol {

inline wl_interface const *no_types[5] = {};
extern wl_interface const pointer;
inline wl_interface const *create_types[] = {&wl_seat_interface, &pointer};

inline wl_message const pointer_requests[] = {
    {"motion", "uff", no_types},   {"motion_absolute", "uuuuu", no_types},
    {"button", "uuu", no_types},   {"axis", "uuf", no_types},
    {"frame", "", no_types},       {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types}, {"axis_discrete", "uufi", no_types},
    {"destroy", "", no_types},
};
inline wl_interface const pointer = {"zwlr_virtual_pointer_v1", 1, 9, pointer_requests, 0, nullptr};

inline wl_message const manager_requests[] = {
    {"create_virtual_pointer", "?on", create_types},
    {"destroy", "", no_types},
};
inline wl_interface const manager = {
    "zwlr_virtual_pointer_manager_v1", 1, 2, manager_requests, 0, nullptr};

enum : uint32_t { MOTION_ABSOLUTE = 1, FRAME = 4, POINTER_DESTROY = 8, MANAGER_DESTROY = 1 };

} /* namespace Virtual_pointer_protocol */

class Virtual_pointer
{
private:
    wl_display *_display   = nullptr;
    wl_registry *_registry = nullptr;
    wl_proxy *_manager     = nullptr;
    wl_proxy *_pointer     = nullptr;

    static void on_global(void *data, wl_registry *registry, uint32_t name, char const *interface,
                          uint32_t)
    {
        auto &self = *static_cast<Virtual_pointer *>(data);
        if (strcmp(interface, Virtual_pointer_protocol::manager.name) == 0)
            self._manager = static_cast<wl_proxy *>(
                wl_registry_bind(registry, name, &Virtual_pointer_protocol::manager, 1));
    }

    static void on_global_remove(void *, wl_registry *, uint32_t) {}

    static constexpr wl_registry_listener registry_events = {on_global, on_global_remove};

public:
    /* a pointer at (x, y) of a w x h output of the compositor at `socket` (a path) */
    Virtual_pointer(std::string const &socket, unsigned x, unsigned y, unsigned w, unsigned h)
    {
        namespace P = Virtual_pointer_protocol;
        _display    = wl_display_connect(socket.c_str());
        if (!_display) return;
        _registry = wl_display_get_registry(_display);
        wl_registry_add_listener(_registry, &registry_events, this);
        wl_display_roundtrip(_display);
        if (!_manager) return;
        _pointer = wl_proxy_marshal_constructor(_manager, 0, &P::pointer, nullptr, nullptr);
        wl_proxy_marshal(_pointer, P::MOTION_ABSOLUTE, 0u, x, y, w, h);
        wl_proxy_marshal(_pointer, P::FRAME);
        wl_display_roundtrip(_display);
    }

    ~Virtual_pointer()
    {
        namespace P = Virtual_pointer_protocol;
        if (_pointer) {
            wl_proxy_marshal(_pointer, P::POINTER_DESTROY);
            wl_proxy_destroy(_pointer);
        }
        if (_manager) {
            wl_proxy_marshal(_manager, P::MANAGER_DESTROY);
            wl_proxy_destroy(_manager);
        }
        if (_registry) wl_registry_destroy(_registry);
        if (_display) wl_display_disconnect(_display);
    }

    Virtual_pointer(Virtual_pointer const &)            = delete;
    Virtual_pointer &operator=(Virtual_pointer const &) = delete;

    /* whether the compositor took the pointer */
    bool ok() const { return _display && _pointer && wl_display_get_error(_display) == 0; }
};

} /* namespace Test */
