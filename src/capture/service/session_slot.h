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

#include <mutex>
#include <optional>

namespace Capture::Service {

class Session_slots;

class Session_slot
{
private:
    Session_slots *_slots; /* refers to the counter the place is given back to; null: moved out */

    friend class Session_slots;

    explicit Session_slot(Session_slots &slots) : _slots(&slots) {}

public:
    Session_slot(Session_slot &&other) noexcept : _slots(other._slots) { other._slots = nullptr; }

    Session_slot(Session_slot const &)            = delete;
    Session_slot &operator=(Session_slot const &) = delete;
    Session_slot &operator=(Session_slot &&)      = delete;

    inline ~Session_slot();
};

class Session_slots
{
private:
    unsigned const _max;
    std::mutex _mutex{};
    unsigned _taken = 0; /* guarded by _mutex */

    friend class Session_slot;

    void _give_back()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _taken--;
    }

public:
    explicit Session_slots(unsigned max) : _max(max) {}

    Session_slots(Session_slots const &)            = delete;
    Session_slots &operator=(Session_slots const &) = delete;

    /* a place for one more session, or nothing when all are taken */
    std::optional<Session_slot> take()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_taken >= _max) return std::nullopt;
        _taken++;
        return Session_slot(*this);
    }

    unsigned taken()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        return _taken;
    }
};

Session_slot::~Session_slot()
{
    if (_slots) _slots->_give_back();
}

} /* namespace Capture::Service */
