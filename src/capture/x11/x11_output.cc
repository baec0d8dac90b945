// SPDX-License-Identifier: Apache-2.0
#include "capture/x11/x11_output.h"

#include "capture/x11/xcb_reply.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace Capture::Service {

// Resolves the name to an atom once, so that later lookups compare numbers instead of strings,
// then does a first lookup that fills _last. A failure on the way throws, so a constructed object
// has seen its monitor at least once.
X11_output::X11_output(X11_display &display, std::string const &name)
    : _display(display),
      _name(name)
{
    xcb_connection_t *const conn = display.connection();
    auto refuse = [&](std::string const &why) { throw Source_error("x11 source: " + why); };

    // XCB caches this answer and owns it, so it is not freed here, unlike the replies held in
    // Xcb_reply.
    xcb_query_extension_reply_t const *ext = xcb_get_extension_data(conn, &xcb_randr_id);
    // The presence test comes first because XCB shuts down a connection on which a request of an
    // absent extension is sent.
    Xcb_reply<xcb_randr_query_version_reply_t> const version(
        ext && ext->present
            ? xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr)
            : nullptr);
    // 1.4 is refused, 1.5 and 2.0 pass.
    if (!version || version->major_version < 1 ||
        (version->major_version == 1 && version->minor_version < 5))
        refuse("the X server lacks RandR 1.5, which output=" + name + " needs");

    // The 1 asks for an existing atom only: a name the server has never seen yields 0 rather than
    // a new atom.
    Xcb_reply<xcb_intern_atom_reply_t> const atom(xcb_intern_atom_reply(
        conn, xcb_intern_atom(conn, 1, (uint16_t)name.size(), name.c_str()), nullptr));
    _atom = atom ? atom->atom : 0;

    std::string names;
    std::optional<Protocol::Rect> const found = _atom ? _lookup(&names) : std::nullopt;
    if (!found) {
        // With no atom the first lookup was skipped and names is still empty; this pass matches
        // nothing and only gathers the names for the message.
        if (names.empty()) _lookup(&names);
        throw Source_unavailable("x11 source: the output " + name +
                                 " is not there; the source has " +
                                 (names.empty() ? std::string("no outputs") : names));
    }
    _last = *found;
}

// Nothing is returned both for a missing monitor and for a failed request; find() tells a lost
// connection apart.
std::optional<Protocol::Rect> X11_output::_lookup(std::string *names)
{
    xcb_connection_t *const conn = _display.connection();
    Xcb_reply<xcb_randr_get_monitors_reply_t> const reply(xcb_randr_get_monitors_reply(
        conn, xcb_randr_get_monitors(conn, _display.root(), 1), nullptr));
    if (!reply) return std::nullopt;

    std::optional<Protocol::Rect> found;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        xcb_randr_monitor_info_t const &m = *it.data;
        // A monitor of zero width or height counts as absent, though its name is still listed.
        if (_atom && m.name == _atom && m.width && m.height)
            found = Protocol::Rect{m.x, m.y, m.width, m.height};
        // find() passes null and so is spared a round trip per monitor for the names.
        if (!names) continue;
        Xcb_reply<xcb_get_atom_name_reply_t> const n(
            xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, m.name), nullptr));
        if (!n) continue;
        *names += (names->empty() ? "" : ", ") +
                  std::string(xcb_get_atom_name_name(n.get()),
                              (size_t)xcb_get_atom_name_name_length(n.get()));
    }
    return found;
}

std::vector<Output_description> X11_output::monitors(X11_display &display)
{
    xcb_connection_t *const conn = display.connection();
    Xcb_reply<xcb_randr_get_monitors_reply_t> const reply(xcb_randr_get_monitors_reply(
        conn, xcb_randr_get_monitors(conn, display.root(), 1), nullptr));
    std::vector<Output_description> list;
    if (!reply) return list;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
        xcb_randr_monitor_info_t const &m = *it.data;
        Xcb_reply<xcb_get_atom_name_reply_t> const n(
            xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, m.name), nullptr));
        // A monitor whose name cannot be read stays in the list, whereas _lookup() leaves it out
        // of its names.
        std::string const name = n ? std::string(xcb_get_atom_name_name(n.get()),
                                                 (size_t)xcb_get_atom_name_name_length(n.get()))
                                   : std::string("unnamed");
        /* the root window shows a monitor upright, whatever its output's rotation */
        list.push_back(Output_description{name, Protocol::Rect{m.x, m.y, m.width, m.height}});
    }
    return list;
}

Protocol::Rect X11_output::find()
{
    std::optional<Protocol::Rect> const r = _lookup(nullptr);
    // Tested before the result, since a broken connection also yields no rectangle and would be
    // reported as a vanished output.
    if (xcb_connection_has_error(_display.connection()))
        throw Capture_error("x11 source: the connection to the X server is lost");
    if (!r) throw Capture_error("x11 source: the output " + _name + " is gone");
    // Reached only on success: after a throw, last() still gives the previous place.
    _last = *r;
    return *r;
}

} /* namespace Capture::Service */
