// SPDX-License-Identifier: Apache-2.0
/*
 * The base of the sources whose screen is a PipeWire stream (portal,
 * pipewire): one stream, a Cast, serves every session of the source.
 *
 * The cast starts with the first session's target and stays open while
 * sessions have it and CAST_LINGER_MS after the last one left, so that a
 * session that opens on a still screen meanwhile gets the cast's newest
 * frame at once: a producer that sends frames only on change (the wlroots
 * portal) sends a new cast nothing until the screen changes. The lingering
 * cast is closed (for the portal, that closes the portal's session) by a
 * thread of the source, and at once when the source goes. A cast that
 * ended (the compositor or the producer went away) fails the captures of
 * the sessions that have it; the next session starts a new one.
 * A capture copies the newest frame, or only what changed in it since the
 * session's previous capture, into the session's view; it waits only
 * while the cast has shown no frame at all (Pipewire_stream). The cast's
 * picture is charged to the service's RAM budget (Pixels::budget of the
 * session that starts it) while the stream holds it.
 *
 * Threads: any number of sessions at once.
 */
#pragma once

#include "capture/portal/pipewire_stream.h"
#include "capture/portal/portal_session.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace Capture::Service {

struct Cast
{
    std::unique_ptr<Portal_session> portal{}; /* declared first: closed after the stream */
    std::unique_ptr<Pipewire_stream> stream{};
};

class Stream_source : public Source
{
public:
    enum : int { CAST_LINGER_MS = 60000 };

private:
    std::mutex _mutex{};
    std::condition_variable _wake{};
    std::shared_ptr<Cast> _cast{}; /* the open cast, shared with its sessions' targets; _mutex */
    unsigned long _handed_out = 0; /* targets made, so the closer sees a session come and go */
    bool _closing             = false; /* the source goes; guarded by _mutex */
    std::thread _closer{};             /* closes the cast once no session had it for the linger */

    void _close_lingering();

protected:
    /* a new cast whose picture `budget` (if any) is charged for; throws Capture_error */
    virtual std::unique_ptr<Cast> _start_cast(Ram_budget *budget) = 0;

    /* the cast's one output as the listing shows it, its size from a capture */
    virtual void _describe(Cast const &cast, Output_description &output) const = 0;

public:
    Stream_source() = default;
    ~Stream_source() override;

    std::unique_ptr<Target> target(Pixels const &pixels, View_spec const &view) override;

    /* the cast's stream: a capture of it starts one where none is open */
    std::vector<Output_description> outputs() override;
};

} /* namespace Capture::Service */
