// SPDX-License-Identifier: Apache-2.0
/*
 * The service's own RAM budget, shared by all its sessions.
 *
 * Whatever a peer donates is only the limit of its own session; the budget
 * bounds what all sessions hold together: each session object and each
 * buffer with its bookkeeping, at the costs capture/service/sessions/session.h lists.
 * charge() is asked before anything is allocated and hands out a Ram_charge
 * while the amount fits, nothing otherwise. A charge is move-only and gives
 * its amount back when it is destroyed, however the session or buffer ends.
 *
 * Thread-safe. The budget must outlive every charge it handed out.
 */
#pragma once

#include "platform/counted_budget.h"

#include <cstdint>

namespace Capture::Service {

struct Ram_budget : Tarnic::Counted_budget<uint64_t>
{
    enum : uint64_t { DEFAULT_LIMIT = 1ULL << 30 }; /* 1 GiB */

    using Counted_budget::Counted_budget;
};

using Ram_charge = Ram_budget::Charge;

} /* namespace Capture::Service */
