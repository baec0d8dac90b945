// SPDX-License-Identifier: Apache-2.0
/*
 * One top-level window of an X display, the screen of
 * `x11:DISPLAY,window=ID` and `x11:DISPLAY,window-name=TEXT`: its own
 * area, without its border, followed when it moves or changes its size.
 *
 * With Composite the window is redirected (automatically: the server still
 * shows it) and its pixmap is read, so that windows over it do not show;
 * the display's grabs and damage go to that pixmap. A new pixmap is named
 * after the window changed its size or was mapped again. Without Composite
 * the part of the root window that the window covers is read, with
 * whatever lies over it; the log says so once.
 *
 * The window is chosen by its id, or as the first top-level window from the
 * bottom of the stack, viewable, whose title (_NET_WM_NAME, else WM_NAME)
 * contains TEXT; a chosen window that is not there at the start is a
 * Source_error. Later a window chosen by id that is gone is a Capture_error
 * ("the window 0x... is gone"); one chosen by title is looked for again at
 * each capture, and shows nothing (a 0 x 0 screen) until one is there.
 *
 * Threads: everything but the constructor requires the display's lock;
 * the display hands it the window's events (StructureNotify) as it drains.
 */
#pragma once

#include "capture/x11/x11_display.h"

#include <optional>
#include <string>

namespace Capture::Service {

/* which window: by id, or else by a part of its title */
struct Window_choice
{
    uint32_t id = 0;
    std::string title{};

    bool chosen() const { return id || !title.empty(); }

    /* "0x400001" or "titled 'TEXT'", for the log */
    std::string text() const;
};

class X11_window : public X11_display::Event_sink
{
public:
    /* where the display reads the window's pixels */
    struct Placement
    {
        Protocol::Position origin{0, 0};  /* the window's top-left pixel in the drawable */
        Protocol::Position pointer{0, 0}; /* the same pixel on the root window */
        Screen_size size{};               /* 0 x 0: no window to show */
        unsigned drawable = 0;            /* counts the drawables read: a new one, all anew */
    };

private:
    X11_display &_display;
    Window_choice const _choice;
    bool _composite  = false;
    uint32_t _window = 0; /* 0: none (gone, or none of the title yet) */
    uint32_t _pixmap = 0; /* the window's pixmap as named last, or 0 */
    bool _gone       = false;
    bool _stale      = true; /* its size, border or mapping changed: name the pixmap again */
    bool _moved      = true; /* its place on the root window changed */
    Screen_size _size{};     /* the window's size and border as last located */
    int _border = 0;
    Placement _placed{};

    std::optional<uint32_t> _find_titled();
    void _select(uint32_t window);
    bool _name_pixmap();
    bool _locate();

public:
    /* throws Source_error when the window is not there; `log`: what it goes without */
    X11_window(X11_display &display, Window_choice const &choice, bool log);
    ~X11_window() override;

    X11_window(X11_window const &)            = delete;
    X11_window &operator=(X11_window const &) = delete;

    /* the window as it is now (round trips only after it changed); throws Capture_error */
    Placement place();

    /* whether an event since place() asks for another (the window changed or went) */
    bool outdated() const { return _gone || _stale || (_moved && !_composite); }

    bool composite() const { return _composite; }
    uint32_t id() const { return _window; }
    Window_choice const &choice() const { return _choice; }

    /* the size place() found last */
    Screen_size last_size() const { return _placed.size; }
    Protocol::Position last_place() const { return _placed.pointer; }

    bool event(xcb_generic_event_t const &event) override;
};

} /* namespace Capture::Service */
