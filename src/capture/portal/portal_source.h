// SPDX-License-Identifier: Apache-2.0
/*
 * The `portal[:[output=NAME][,window][,cursor]]` source: a monitor (or a
 * window) of the desktop,
 * shared by the desktop portal's ScreenCast (GNOME, KDE Plasma, and the
 * wlroots desktops through xdg-desktop-portal-wlr) and consumed through
 * PipeWire.
 *
 * The desktop asks the user which monitor to share, once: the restore
 * token it hands back is kept (capture/portal/restore_token.h) and offered
 * at the next start, so that later casts start without asking. The portal
 * cannot be told which monitor to take; NAME (also given bare, as
 * `portal:NAME`) names the choice instead, so that casts for different
 * monitors keep their own tokens.
 * With `,cursor` the cursor is drawn into the pictures. `portal:window`
 * (or `,window`) asks for one window instead of a monitor; the user picks
 * it, and its choice is kept under the name "window" unless another is
 * given. Nothing is asked of the desktop before the first session
 * (capture/portal/stream_source.h).
 */
#pragma once

#include "capture/portal/stream_source.h"

namespace Capture::Service {

class Portal_source : public Stream_source
{
private:
    std::string _hint{};
    bool _window = false;
    bool _cursor = false;

    std::unique_ptr<Cast> _start_cast(Ram_budget *budget) override;
    void _describe(Cast const &cast, Output_description &output) const override;

public:
    /* `spec` is what follows "portal:"; throws Source_error */
    explicit Portal_source(std::string const &spec);

    std::string description() const override;

    /* a session keeps the portal's restore token in its directory, made here if missing */
    void sandbox_needs(Sandbox::Rules &rules) const override;
};

} /* namespace Capture::Service */
