// SPDX-License-Identifier: Apache-2.0
/*
 * A limit shared by many holders: what is charged counts against it until
 * the charge goes away.
 *
 * charge(n) gives a Charge for n more units, or nothing when they do not
 * fit; the Charge gives them back when it is destroyed (moving it hands the
 * duty over); absorb() makes one charge of two from the same budget, as
 * an upgrade joins what a session holds already. The service's sessions
 * (Session_slots), its RAM (Ram_budget) and the host's quota of RAM and
 * capabilities are such budgets. Thread-safe; a Charge must not outlive
 * its budget.
 */
#pragma once

#include <cassert>
#include <mutex>
#include <optional>

namespace Tarnic {

template <typename T>
class Counted_budget
{
public:
    class Charge
    {
    private:
        Counted_budget *_budget; /* refers to the budget the amount goes back to; null: moved out */
        T _amount;

        friend class Counted_budget;

        Charge(Counted_budget &budget, T amount) : _budget(&budget), _amount(amount) {}

    public:
        Charge(Charge &&other) noexcept : _budget(other._budget), _amount(other._amount)
        {
            other._budget = nullptr;
        }

        Charge(Charge const &)            = delete;
        Charge &operator=(Charge const &) = delete;
        Charge &operator=(Charge &&)      = delete;

        ~Charge()
        {
            if (_budget) _budget->_give_back(_amount);
        }

        T amount() const { return _amount; }

        /* take `other`'s amount over; it comes from the same budget */
        void absorb(Charge &&other)
        {
            assert(_budget && other._budget == _budget);
            _amount += other._amount;
            other._budget = nullptr;
        }
    };

private:
    T const _limit;
    std::mutex _mutex{};
    T _used{}; /* guarded by _mutex */

    void _give_back(T amount)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _used -= amount;
    }

public:
    explicit Counted_budget(T limit) : _limit(limit) {}

    Counted_budget(Counted_budget const &)            = delete;
    Counted_budget &operator=(Counted_budget const &) = delete;

    /* `amount` more units, or nothing when they do not fit */
    std::optional<Charge> charge(T amount)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (amount > _limit - _used) return std::nullopt;
        _used += amount;
        return Charge(*this, amount);
    }

    T limit() const { return _limit; }

    T used()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _used;
    }
};

} /* namespace Tarnic */
