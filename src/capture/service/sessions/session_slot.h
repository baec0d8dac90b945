// SPDX-License-Identifier: Apache-2.0
/*
 * The service's limit on sessions at once, and the place a session holds.
 *
 * Session_slots counts the sessions that exist. take() hands out a
 * Session_slot while fewer than the limit are taken, and nothing once the
 * limit is reached. A slot is move-only and gives its place back when it is
 * destroyed, so a session frees its place however it ends: by CLOSE, with a
 * peer that vanished, or by an exception while it is being built.
 *
 * Thread-safe. The Session_slots must outlive every slot it handed out.
 */
#pragma once

#include "platform/counted_budget.h"

namespace Capture::Service {

using Session_slot = Tarnic::Counted_budget<unsigned>::Charge;

class Session_slots : Tarnic::Counted_budget<unsigned>
{
public:
    using Counted_budget::Counted_budget;

    /* a place for one more session, or nothing when all are taken */
    std::optional<Session_slot> take() { return charge(1); }

    unsigned taken() { return used(); }
};

} /* namespace Capture::Service */
