// SPDX-License-Identifier: Apache-2.0
/*
 * The `wayland[:SOCKET[,output=NAME][,cursor]]` source: an output of a
 * Wayland compositor, read with the wlr-screencopy protocol (sway,
 * Hyprland, river, labwc, Wayfire and the other wlroots compositors).
 *
 * SOCKET is the compositor's socket as in WAYLAND_DISPLAY (default: that
 * variable), relative to XDG_RUNTIME_DIR unless it is an absolute path;
 * NAME names the output (default: the first one the compositor lists; the
 * older `wayland:SOCKET,NAME` says the same); with `,cursor` the
 * compositor draws the cursor into the pictures.
 * The picture is the output's physical pixels, upright: a scaled output
 * gives its mode's pixels, a turned or flipped one is turned back
 * (capture/wayland/output_transform.h), and views place themselves in that
 * picture. A new mode, scale or transform is followed at the next capture.
 *
 * Each session buffer gets a connection of its own, whose wl_shm pool is
 * the session's memfd: the compositor writes the captured region straight
 * into the shared buffer. From screencopy version 2 on, a capture at the
 * same position as the previous one copies with damage and reports the
 * rectangle that changed; an unchanged screen reports nothing. The first
 * capture and every capture at a new position report the whole buffer.
 *
 * Threads: any number of sessions, each on its own connection.
 */
#pragma once

#include "capture/view/source.h"
#include "capture/wayland/wayland_connection.h"

namespace Capture::Service {

class Wayland_source : public Source
{
private:
    bool _cursor = false; /* before _address, which sets it */
    Wayland_address _address{};
    std::string _output{}; /* the output's name as the log shows it */
    Output_state _state{}; /* when the source started */
    unsigned _version = 0;

public:
    /* `spec` is what follows "wayland:"; throws Source_error when the compositor cannot be used */
    explicit Wayland_source(std::string const &spec);

    std::unique_ptr<Target> target(Pixels const &pixels, View_spec const &view) override;

    std::string description() const override;

    std::optional<Screen_size> screen_size() const override;

    /* every output of the compositor, upright, in the order it announced them */
    std::vector<Output_description> outputs() override;
};

} /* namespace Capture::Service */
