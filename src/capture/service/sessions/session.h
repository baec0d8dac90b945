// SPDX-License-Identifier: Apache-2.0
/*
 * One capture session as the service keeps it: its quota, its buffer and
 * the source's target for that buffer.
 *
 * Quota. A session starts with the quota its request donates and grows with
 * each upgrade. It pays for:
 *
 *   the session object        SESSION_RAM  = 32 KiB   SESSION_CAPS = 2
 *                             (the session and its channel, and the
 *                             bookkeeping and the two capabilities of its
 *                             one buffer: its dataspace capability and the
 *                             memory object behind it)
 *   a buffer of w x h pixels  w * h * 4 bytes rounded up to whole 4 KiB
 *                             pages, plus the buffer's surcharge
 *                             (Buffer_surcharge: RAM, then capabilities;
 *                             none by default)
 *
 * A request must donate at least the session object's cost. The client of
 * this service donates 36 KiB and 3 capabilities with its request, then
 * w * h * 4 bytes before its first buffer request, so that first request
 * succeeds: the open takes four round trips (session, upgrade, buffer,
 * dataspace). A service with a surcharge of 8 KiB and 2 capabilities makes
 * the first `buffer` answer 1 (RAM short by 4 KiB); after one 8 KiB upgrade
 * the capabilities are one short, so it answers 2; after one upgrade of 2
 * capabilities it succeeds. RAM is checked before capabilities.
 *
 * A new buffer replaces the old one, whose quota is freed first. Buffers
 * are memfds of exactly the charged size; memory is never taken beyond
 * what the quota pays for.
 *
 * The service's RAM budget (capture/ram_budget.h) is charged as well: the
 * session object on admission (the charge comes with the session), each
 * buffer after its quota checks and before it is allocated (OUT_OF_BUDGET
 * when the budget cannot hold it). A buffer that goes, replaced or with its
 * session, gives its pages back first, so that a peer that keeps the
 * descriptor keeps no memory: its mapping reads zeros.
 *
 * Threads: a session belongs to the thread that serves its channel.
 */
#pragma once

#include "capture/view/source.h"
#include "capture/vocabulary/ram_budget.h"

#include "platform/capability.h"

#include <optional>
#include <string>

namespace Capture::Service {

struct Quota
{
    uint64_t limit = 0;
    uint64_t used  = 0;

    bool fits(uint64_t amount) const { return used <= limit && amount <= limit - used; }

    /* false when the sum does not fit 64 bits */
    bool grow(uint64_t amount)
    {
        if (limit + amount < limit) return false;
        limit += amount;
        return true;
    }
};

/* a session's pixel buffer: its budget charge, its memfd, the mapping, the source's target */
struct Session_buffer
{
    Ram_charge charge;              /* declared first: given back after the memory */
    Tarnic::Native_capability ds{}; /* owns the memfd */
    void *map          = nullptr;
    unsigned long size = 0;
    unsigned w = 0, h = 0;
    uint64_t ram_cost = 0;
    std::unique_ptr<Source::Target> target{};

    explicit Session_buffer(Ram_charge charge) : charge(std::move(charge)) {}
    ~Session_buffer();

    Session_buffer(Session_buffer const &)            = delete;
    Session_buffer &operator=(Session_buffer const &) = delete;
};

/* what a buffer costs beyond its pixel pages */
struct Buffer_surcharge
{
    uint64_t ram  = 0;
    uint64_t caps = 0;
};

class Session_component
{
public:
    enum : uint64_t {
        SESSION_RAM  = 32 * 1024,
        SESSION_CAPS = 2,
        PAGE_SIZE    = 4096,
    };

    /* the pixel pages of a buffer of w x h pixels */
    static uint64_t buffer_pages(unsigned w, unsigned h);

    enum class Buffer_outcome { OK, OUT_OF_RAM, OUT_OF_CAPS, OUT_OF_BUDGET, BAD_AREA, NO_MEMORY };

private:
    Source &_source;
    View_spec const _view;
    Ram_budget &_budget;      /* refers to the service's budget */
    Ram_charge const _charge; /* the session object's share of it */
    std::string const _label;
    Buffer_surcharge const _surcharge;
    Quota _ram, _caps;

    std::optional<Session_buffer> _buffer{};
    int _memory_error = 0;

    void _free_buffer();

public:
    /*
     * The donation must cover the session object (ram_covers_session,
     * caps_cover_session); `charge` is the object's SESSION_RAM taken from
     * `budget`, which the session's buffers draw from as well (their
     * pixel pages and their surcharge's RAM).
     */
    Session_component(Source &source, View_spec view, Ram_budget &budget, Ram_charge charge,
                      std::string label, uint64_t ram_quota, uint64_t cap_quota,
                      Buffer_surcharge surcharge = {});
    ~Session_component();

    Session_component(Session_component const &)            = delete;
    Session_component &operator=(Session_component const &) = delete;

    static bool ram_covers_session(uint64_t ram_quota) { return ram_quota >= SESSION_RAM; }
    static bool caps_cover_session(uint64_t cap_quota) { return cap_quota >= SESSION_CAPS; }

    std::string const &label() const { return _label; }

    /* false when the quota would overflow; nothing changes then */
    bool upgrade(uint64_t ram, uint64_t caps);

    /*
     * BAD_AREA for sizes of 0 or above MAX_AREA, OUT_OF_BUDGET when the
     * service's budget cannot hold it, NO_MEMORY when paid-for memory fails
     * (memory_error() then tells why: ENOMEM, EMFILE, ...)
     */
    Buffer_outcome buffer(Protocol::Buffer_attr const &attr);

    /* the errno of the last NO_MEMORY outcome */
    int memory_error() const { return _memory_error; }

    /* the buffer's memfd, -1 before a buffer exists */
    int dataspace_fd() const;

    /* throws Capture_error; false when there is no buffer */
    bool capture_at(Protocol::Position at, Protocol::Affected_rects &result);

    Quota const &ram() const { return _ram; }
    Quota const &caps() const { return _caps; }
};

} /* namespace Capture::Service */
