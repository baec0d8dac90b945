// SPDX-License-Identifier: Apache-2.0
/*
 * Scripted capability objects: the far side of a remote call, and memory
 * dataspaces.
 *
 * Scripted_capability answers each call with the next scripted reply; when
 * the script is empty it asks its handler, and without a handler it answers
 * result 0 with a zeroed reply that fills the reply's whole capacity. Every
 * call is recorded: its data (data_size bytes), its capacity and
 * capabilities, and the reply's capacity and capability limit.
 *
 *   auto session = Scripted_capability::create();      // a capability to it
 *   Scripted_capability &far = Scripted_capability::of(session);
 *   far.script(Reply::value(1u));                      // buffer: out of RAM
 *   far.script(Reply::failure());                      // ipc_call answers -1
 *   far.script(Reply::capability(Memory_dataspace::create(4096)));
 *
 * Memory_dataspace is a dataspace whose memory is either local (malloc'ed,
 * handed out by dataspace_local_addr) or a memfd (dataspace_fd), so both ways
 * of Mmap_region_map can be exercised. Its size may be scripted apart from
 * the memory to fake broken dataspaces.
 *
 * Objects are reference counted by their capabilities and deleted with the
 * last one: keep a capability while you use the object. All are thread-safe
 * where it matters (scripts, records).
 */
#pragma once

#include "platform/ipc.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace Test {

/* one recorded call message */
struct Call
{
    std::vector<char> data;                          /* the call's used data */
    unsigned long capacity = 0;                      /* of the call's data area */
    std::vector<Tarnic::Capability_object *> caps{}; /* objects of the call's capabilities */
    unsigned long reply_capacity = 0;
    unsigned long reply_caps     = 0; /* capabilities the reply may carry */

    /* the function number, the first 64 bits of the call data (0 when shorter) */
    unsigned long long function() const { return value<unsigned long long>(0); }

    /* the value at a byte offset of the call data, zero where the data ends */
    template <typename T>
    T value(unsigned long offset) const
    {
        T out{};
        if (offset <= data.size() && sizeof(T) <= data.size() - offset)
            std::memcpy(&out, data.data() + offset, sizeof(T));
        return out;
    }
};

/* one scripted answer */
struct Reply
{
    long result = 0;                               /* what ipc_call returns; -1 is a failure */
    std::vector<char> data{};                      /* the reply data, becomes its data size */
    std::vector<Tarnic::Native_capability> caps{}; /* at most the call's reply_caps are delivered */

    template <typename T>
    static Reply value(T const &v, long result = 0)
    {
        Reply r;
        r.result = result;
        r.data.resize(sizeof(T));
        std::memcpy(r.data.data(), &v, sizeof(T));
        return r;
    }

    static Reply bytes(std::vector<char> data, long result = 0)
    {
        Reply r;
        r.result = result;
        r.data   = std::move(data);
        return r;
    }

    static Reply capability(Tarnic::Native_capability cap)
    {
        Reply r;
        r.caps.push_back(cap);
        return r;
    }

    /* a reply without data and capabilities */
    static Reply empty() { return Reply(); }

    /* the transport fails: ipc_call returns -1, the reply stays untouched */
    static Reply failure()
    {
        Reply r;
        r.result = -1;
        return r;
    }
};

class Scripted_capability : public Tarnic::Capability_object
{
public:
    using Handler =
        std::function<long(Call const &, Tarnic::Msgbuf_base &reply, unsigned long reply_caps)>;

private:
    mutable std::mutex _mutex{};
    std::deque<Reply> _script{};
    std::vector<Call> _calls{};
    Handler _handler{};

    static std::atomic<long> _alive;

public:
    Scripted_capability() { _alive++; }
    ~Scripted_capability() override { _alive--; }

    /* a new object and the first capability to it */
    static Tarnic::Native_capability create()
    {
        return Tarnic::Native_capability(new Scripted_capability);
    }

    /* the object a capability refers to; the capability must be one of ours */
    static Scripted_capability &of(Tarnic::Native_capability const &cap);

    /* number of objects of this class alive */
    static long alive() { return _alive; }

    /* references held to this object */
    long refs() const { return __atomic_load_n(&_refs, __ATOMIC_ACQUIRE); }

    /* answer the next call with `reply` (after replies scripted before) */
    void script(Reply reply);

    /* what to do when the script is empty */
    void handler(Handler handler);

    /* replies scripted but not used yet */
    unsigned long pending() const;

    std::vector<Call> calls() const;
    unsigned long call_count() const;

    /* the function numbers of all calls so far, e.g. {3, 3, 4, 5} */
    std::vector<unsigned long long> functions() const;

    long call(Tarnic::Msgbuf_base &call, Tarnic::Msgbuf_base &reply,
              unsigned long reply_caps) override;

    /* fill `reply` from a scripted answer as a transport would; -1 when it does not fit */
    static long deliver(Reply const &answer, Tarnic::Msgbuf_base &reply, unsigned long reply_caps);
};

class Memory_dataspace : public Tarnic::Capability_object
{
public:
    enum class Backing { LOCAL, MEMFD };

private:
    char *_local = nullptr;
    int _fd      = -1;
    unsigned long _size;
    unsigned long _claimed_size;

    static std::atomic<long> _alive;

public:
    Memory_dataspace(unsigned long size, Backing backing = Backing::LOCAL);
    ~Memory_dataspace() override;

    Memory_dataspace(Memory_dataspace const &)            = delete;
    Memory_dataspace &operator=(Memory_dataspace const &) = delete;

    /* a new dataspace of `size` zeroed bytes and the first capability to it */
    static Tarnic::Native_capability create(unsigned long size, Backing backing = Backing::LOCAL)
    {
        return Tarnic::Native_capability(new Memory_dataspace(size, backing));
    }

    static Memory_dataspace &of(Tarnic::Native_capability const &cap);

    /* number of objects of this class alive */
    static long alive() { return _alive; }

    /* the size the dataspace reports, normally the real one */
    void claim_size(unsigned long size) { _claimed_size = size; }

    /* forget the memory (no fd, no local address): an invalid dataspace */
    void forget_memory();

    /* the bytes, read and written through the backing (pread/pwrite for a memfd) */
    std::string read(unsigned long offset, unsigned long count) const;
    void write(unsigned long offset, std::string const &bytes);

    unsigned long size() const { return _size; }
    long refs() const { return __atomic_load_n(&_refs, __ATOMIC_ACQUIRE); }

    int dataspace_fd() const override { return _fd; }
    unsigned long dataspace_size() const override { return _claimed_size; }
    void *dataspace_local_addr() const override { return _local; }
};

} /* namespace Test */
