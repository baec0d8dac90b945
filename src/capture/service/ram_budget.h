// SPDX-License-Identifier: Apache-2.0
/*
 * The service's own RAM budget, shared by all its sessions.
 *
 * Whatever a peer donates is only the limit of its own session; the budget
 * bounds what all sessions hold together: each session object and each
 * buffer with its bookkeeping, at the costs capture/service/session.h lists.
 * charge() is asked before anything is allocated and hands out a Ram_charge
 * while the amount fits, nothing otherwise. A charge is move-only and gives
 * its amount back when it is destroyed, however the session or buffer ends.
 *
 * Thread-safe. The budget must outlive every charge it handed out.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace Capture::Service {

class Ram_budget;

class Ram_charge
{
private:
    Ram_budget *_budget; /* refers to the budget the amount goes back to; null: moved out */
    uint64_t _amount;

    friend class Ram_budget;

    Ram_charge(Ram_budget &budget, uint64_t amount) : _budget(&budget), _amount(amount) {}

public:
    Ram_charge(Ram_charge &&other) noexcept : _budget(other._budget), _amount(other._amount)
    {
        other._budget = nullptr;
    }

    Ram_charge(Ram_charge const &)            = delete;
    Ram_charge &operator=(Ram_charge const &) = delete;
    Ram_charge &operator=(Ram_charge &&)      = delete;

    inline ~Ram_charge();

    uint64_t amount() const { return _amount; }
};

class Ram_budget
{
public:
    enum : uint64_t { DEFAULT_LIMIT = 1ULL << 30 }; /* 1 GiB */

private:
    uint64_t const _limit;
    std::mutex _mutex{};
    uint64_t _used = 0; /* guarded by _mutex */

    friend class Ram_charge;

    void _give_back(uint64_t amount)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _used -= amount;
    }

public:
    explicit Ram_budget(uint64_t limit) : _limit(limit) {}

    Ram_budget(Ram_budget const &)            = delete;
    Ram_budget &operator=(Ram_budget const &) = delete;

    /* `amount` more bytes, or nothing when they do not fit */
    std::optional<Ram_charge> charge(uint64_t amount)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (amount > _limit - _used) return std::nullopt;
        _used += amount;
        return Ram_charge(*this, amount);
    }

    uint64_t limit() const { return _limit; }

    uint64_t used()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _used;
    }
};

Ram_charge::~Ram_charge()
{
    if (_budget) _budget->_give_back(_amount);
}

} /* namespace Capture::Service */
