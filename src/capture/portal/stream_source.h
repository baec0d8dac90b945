// SPDX-License-Identifier: Apache-2.0
/*
 * The base of the sources whose screen is a PipeWire stream (portal,
 * pipewire): one stream, a Cast, serves every session of the source.
 *
 * The cast starts with the first session's target and ends when the last
 * target goes (for the portal, that closes the portal's session). A cast
 * that ended (the compositor or the producer went away) fails the
 * captures of the sessions that have it; the next session starts a new one.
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

#include <memory>
#include <mutex>

namespace Capture::Service {

struct Cast
{
    std::unique_ptr<Portal_session> portal{}; /* declared first: closed after the stream */
    std::unique_ptr<Pipewire_stream> stream{};
};

class Stream_source : public Source
{
private:
    std::mutex _mutex{};
    std::weak_ptr<Cast> _cast{}; /* guarded by _mutex */

protected:
    /* a new cast whose picture `budget` (if any) is charged for; throws Capture_error */
    virtual std::unique_ptr<Cast> _start_cast(Ram_budget *budget) = 0;

public:
    std::unique_ptr<Target> target(Pixels const &pixels, View_spec const &view) override;
};

} /* namespace Capture::Service */
