// SPDX-License-Identifier: Apache-2.0
/*
 * Message buffers and the remote-call primitive.
 *
 * A message is a Msgbuf_base: four capability slots, the number in use, and
 * a data area of fixed capacity that follows the record at offset 192. The
 * record has exactly this layout (checked below):
 *
 *   0   4 x 8  capability slots (invalid when unused)
 *   32  8      number of capability slots in use
 *   40  8      pointer to the data area
 *   48  8      capacity of the data area
 *   56  8      data size: bytes marshalled so far
 *   64  128    reserved, zero
 *   192 N      data area, zero-initialised
 *
 * Destroying a message releases its capability slots, slot 3 first.
 * Not thread-safe: a message belongs to the caller that built it.
 */
#pragma once

#include "platform/capability.h"

namespace Tarnic {

class TARNIC_EXPORT Msgbuf_base : Noncopyable
{
public:
    enum : unsigned long { MAX_CAPS = 4, DATA_OFFSET = 192 };

private:
    Native_capability _caps[MAX_CAPS];
    unsigned long _used_caps = 0;
    char *_data;
    unsigned long _capacity;
    unsigned long _data_size = 0;
    [[maybe_unused]] char _reserved[128]{};

protected:
    Msgbuf_base(char *data, unsigned long capacity) : _data(data), _capacity(capacity) {}

public:
    ~Msgbuf_base()
    {
        for (unsigned i = MAX_CAPS; i-- > 0;) _caps[i] = Native_capability();
    }

    char *data() { return _data; }
    char const *data() const { return _data; }
    unsigned long capacity() const { return _capacity; }
    unsigned long data_size() const { return _data_size; }
    void data_size(unsigned long size) { _data_size = size <= _capacity ? size : _capacity; }

    unsigned long used_caps() const { return _used_caps; }
    Native_capability const &cap(unsigned i) const { return _caps[i < MAX_CAPS ? i : 0]; }

    /* append a capability; false when all slots are in use */
    bool insert(Native_capability const &cap)
    {
        if (_used_caps >= MAX_CAPS) return false;
        _caps[_used_caps++] = cap;
        return true;
    }

    /* append a value's bytes; a value that does not fit is skipped */
    template <typename T>
    bool insert(T const &value)
    {
        static_assert(__is_trivially_copyable(T));
        if (sizeof(T) > _capacity - _data_size) return false;
        __builtin_memcpy(_data + _data_size, &value, sizeof(T));
        _data_size += sizeof(T);
        return true;
    }

    /* read a value at a byte offset of the data area; false when beyond the capacity */
    template <typename T>
    bool get(unsigned long offset, T &out) const
    {
        static_assert(__is_trivially_copyable(T));
        if (offset > _capacity || sizeof(T) > _capacity - offset) return false;
        __builtin_memcpy(&out, _data + offset, sizeof(T));
        return true;
    }

    /* forget data and capabilities, e.g. before a reply is received */
    void reset()
    {
        for (unsigned i = MAX_CAPS; i-- > 0;) _caps[i] = Native_capability();
        _used_caps = 0;
        _data_size = 0;
    }

    /* layout checks need the private members */
    static constexpr bool layout_ok();
};

constexpr bool Msgbuf_base::layout_ok()
{
    return __builtin_offsetof(Msgbuf_base, _caps) == 0 &&
           __builtin_offsetof(Msgbuf_base, _used_caps) == 32 &&
           __builtin_offsetof(Msgbuf_base, _data) == 40 &&
           __builtin_offsetof(Msgbuf_base, _capacity) == 48 &&
           __builtin_offsetof(Msgbuf_base, _data_size) == 56 &&
           __builtin_offsetof(Msgbuf_base, _reserved) == 64 && sizeof(Msgbuf_base) == DATA_OFFSET;
}

template <unsigned long CAPACITY>
class Msgbuf : public Msgbuf_base
{
private:
    char _buf[CAPACITY]{};

public:
    Msgbuf() : Msgbuf_base(_buf, CAPACITY) {}
};

/*
 * Hand the call message to the capability's object and wait for the reply.
 * Returns the call's result code, -1 on any transport failure (also for an
 * invalid capability). At most `reply_caps` capabilities are accepted into
 * the reply.
 */
TARNIC_EXPORT long ipc_call(Native_capability cap, Msgbuf_base &call, Msgbuf_base &reply,
                            unsigned long reply_caps);

} /* namespace Tarnic */
