// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_window.h"

#include "capture/x11/xcb_reply.h"

#include "platform/log.h"

#include <cstdio>
#include <cstring>
#include <xcb/composite.h>
#include <xcb/xcb.h>

namespace Capture::Service {

namespace {

std::string hex(uint32_t id)
{
    char text[16];
    snprintf(text, sizeof(text), "0x%x", id);
    return text;
}

xcb_atom_t atom(xcb_connection_t *conn, char const *name)
{
    Xcb_reply<xcb_intern_atom_reply_t> const reply(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 0, (uint16_t)strlen(name), name), nullptr));
    return reply ? reply->atom : (xcb_atom_t)XCB_ATOM_NONE;
}

/* the window's title: _NET_WM_NAME where it has one, else WM_NAME */
std::string title_of(xcb_connection_t *conn, xcb_window_t window, xcb_atom_t net_wm_name)
{
    for (xcb_atom_t const property : {net_wm_name, (xcb_atom_t)XCB_ATOM_WM_NAME}) {
        if (property == XCB_ATOM_NONE) continue;
        Xcb_reply<xcb_get_property_reply_t> const reply(xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr));
        if (!reply || reply->format != 8) continue;
        int const length = xcb_get_property_value_length(reply.get());
        if (length > 0)
            return std::string(static_cast<char const *>(xcb_get_property_value(reply.get())),
                               (size_t)length);
    }
    return "";
}

bool viewable(xcb_connection_t *conn, xcb_window_t window)
{
    Xcb_reply<xcb_get_window_attributes_reply_t> const reply(
        xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
    return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE &&
           reply->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
}

} /* anonymous namespace */

std::string Window_choice::text() const { return id ? hex(id) : "titled '" + title + "'"; }

X11_window::X11_window(X11_display &display, Window_choice const &choice, bool log)
    : _display(display),
      _choice(choice)
{
    xcb_connection_t *const conn           = _display.connection();
    xcb_query_extension_reply_t const *ext = xcb_get_extension_data(conn, &xcb_composite_id);
    Xcb_reply<xcb_composite_query_version_reply_t> const version(
        ext && ext->present ? xcb_composite_query_version_reply(
                                  conn, xcb_composite_query_version(conn, 0, 4), nullptr)
                            : nullptr);
    /* naming a window's pixmap came with version 0.2 */
    _composite = version && (version->major_version > 0 || version->minor_version >= 2);
    if (!_composite && log)
        Tarnic::warning("x11 source: the X server lacks Composite: the window ",
                        _choice.text().c_str(), " is read from the screen, with what covers it");

    std::optional<uint32_t> const found =
        _choice.id ? std::optional<uint32_t>(_choice.id) : _find_titled();
    if (!found)
        throw Source_error("x11 source: no viewable top-level window's title contains '" +
                           _choice.title + "'");
    Xcb_reply<xcb_get_geometry_reply_t> const geometry(
        xcb_get_geometry_reply(conn, xcb_get_geometry(conn, *found), nullptr));
    if (!geometry) throw Source_error("x11 source: the display has no window " + hex(*found));
    _select(*found);
    _display.follow(this);
    place();
}

X11_window::~X11_window()
{
    _display.follow(nullptr);
    if (_pixmap) xcb_free_pixmap(_display.connection(), _pixmap);
}

/* the first viewable child of the root (or, under a window manager, of its frame) so titled */
std::optional<uint32_t> X11_window::_find_titled()
{
    xcb_connection_t *const conn = _display.connection();
    xcb_atom_t const net_wm_name = atom(conn, "_NET_WM_NAME");
    auto const search            = [&](xcb_window_t parent, int depth, auto &again) {
        std::optional<uint32_t> found;
        Xcb_reply<xcb_query_tree_reply_t> const tree(
                       xcb_query_tree_reply(conn, xcb_query_tree(conn, parent), nullptr));
        if (!tree) return found;
        xcb_window_t const *const children = xcb_query_tree_children(tree.get());
        int const count                    = xcb_query_tree_children_length(tree.get());
        for (int i = 0; i < count && !found; i++) {
            if (!viewable(conn, children[i])) continue;
            std::string const title = title_of(conn, children[i], net_wm_name);
            if (!title.empty()) {
                if (title.find(_choice.title) != std::string::npos) found = children[i];
            } else if (depth == 0) {
                found = again(children[i], 1, again);
            }
        }
        return found;
    };
    return search(_display.root(), 0, search);
}

/* hear of the window's changes and, with Composite, keep its content off the screen too */
void X11_window::_select(uint32_t window)
{
    xcb_connection_t *const conn = _display.connection();
    uint32_t const mask          = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn, window, XCB_CW_EVENT_MASK, &mask);
    if (_composite) xcb_composite_redirect_window(conn, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    _window = window;
    _gone   = false;
    _stale  = true;
    _moved  = true;
}

/* a name for the window's current pixmap; false when it has none (it is not viewable) */
bool X11_window::_name_pixmap()
{
    xcb_connection_t *const conn = _display.connection();
    if (_pixmap) xcb_free_pixmap(conn, _pixmap);
    _pixmap = xcb_generate_id(conn);
    Xcb_reply<xcb_generic_error_t> const error(
        xcb_request_check(conn, xcb_composite_name_window_pixmap_checked(conn, _window, _pixmap)));
    if (!error) return true;
    _pixmap = 0;
    return false;
}

/* the window's size, border and place on the root window now; false when it is gone */
bool X11_window::_locate()
{
    xcb_connection_t *const conn = _display.connection();
    auto const geometry_cookie   = xcb_get_geometry(conn, _window);
    auto const place_cookie      = xcb_translate_coordinates(conn, _window, _display.root(), 0, 0);
    Xcb_reply<xcb_get_geometry_reply_t> const geometry(
        xcb_get_geometry_reply(conn, geometry_cookie, nullptr));
    Xcb_reply<xcb_translate_coordinates_reply_t> const place(
        xcb_translate_coordinates_reply(conn, place_cookie, nullptr));
    if (!geometry || !place) return false;
    if (geometry->depth != 24 && geometry->depth != 32)
        throw Capture_error("x11 source: the window " + hex(_window) + " has depth " +
                            std::to_string(geometry->depth) + ", not 24 or 32");
    _size           = Screen_size{geometry->width, geometry->height};
    _border         = geometry->border_width;
    _placed.pointer = Protocol::Position{place->dst_x, place->dst_y};
    _placed.size    = _size;
    _placed.origin  = _composite ? Protocol::Position{_border, _border} : _placed.pointer;
    return true;
}

X11_window::Placement X11_window::place()
{
    if (_gone && _choice.id)
        throw Capture_error("x11 source: the window " + hex(_window) + " is gone");
    if (_gone || !_window) {
        _window      = 0;
        _placed.size = Screen_size{}; /* nothing to show until a window so titled is there */
        std::optional<uint32_t> const found = _find_titled();
        if (!found) return _placed;
        _select(*found);
    }
    if (!_stale && !_moved) return _placed;

    if (!_locate()) {
        _gone = true;
        return place();
    }
    if (_stale || !_composite) {
        bool const shown = viewable(_display.connection(), _window);
        if (!shown || (_composite && !_name_pixmap())) _placed.size = Screen_size{};
        _display.watch(_composite && _pixmap ? _pixmap : _display.root());
        _placed.drawable++;
    }
    /* without Composite, only the part on the root window can be read */
    if (!_composite) {
        Protocol::Rect const visible = intersection(
            Protocol::Rect{_placed.origin.x, _placed.origin.y, _placed.size.w, _placed.size.h},
            Protocol::Rect{0, 0, (int)_display.width(), (int)_display.height()});
        _placed.origin = Protocol::Position{visible.x, visible.y};
        _placed.size   = Screen_size{visible.w, visible.h};
    }
    _stale = _moved = false;
    return _placed;
}

bool X11_window::event(xcb_generic_event_t const &event)
{
    switch (event.response_type & 0x7f) {
    case XCB_CONFIGURE_NOTIFY: {
        auto const &e = reinterpret_cast<xcb_configure_notify_event_t const &>(event);
        if (e.window != _window) return false;
        if (e.width != _size.w || e.height != _size.h || e.border_width != _border) _stale = true;
        _moved = true;
        return true;
    }
    case XCB_REPARENT_NOTIFY: {
        auto const &e = reinterpret_cast<xcb_reparent_notify_event_t const &>(event);
        if (e.window != _window) return false;
        _moved = true;
        return true;
    }
    case XCB_MAP_NOTIFY:
    case XCB_UNMAP_NOTIFY: {
        auto const &e = reinterpret_cast<xcb_map_notify_event_t const &>(event);
        if (e.window != _window) return false;
        _stale = true;
        return true;
    }
    case XCB_DESTROY_NOTIFY: {
        auto const &e = reinterpret_cast<xcb_destroy_notify_event_t const &>(event);
        if (e.window != _window) return false;
        _gone = true;
        return true;
    }
    default:
        return false;
    }
}

} /* namespace Capture::Service */
