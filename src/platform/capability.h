// SPDX-License-Identifier: Apache-2.0
/*
 * Capabilities: counted references to capability objects.
 *
 * A Native_capability is one pointer to a Capability_object. Copying counts
 * the object's references up (_inc), dropping counts them down (_dec); the
 * object is deleted with its last reference. A default-constructed
 * capability is invalid. Reference counting is thread-safe; the objects
 * themselves say how they may be used concurrently.
 *
 * Kinds of object: a session channel (a connected socket), a dataspace (a
 * memfd and its size), and the test doubles of the suites.
 */
#pragma once

#include "platform/exception.h"

namespace Tarnic {

class Msgbuf_base;

struct TARNIC_EXPORT Capability_object : Interface
{
    long _refs = 0; /* counted atomically by Native_capability */

    ~Capability_object() override;

    /*
     * Serve one remote call: read the call message, fill in the reply
     * (data and up to `reply_caps` capabilities). Returns the call's result
     * code, -1 for any transport failure. The default object serves nothing.
     */
    virtual long call(Msgbuf_base &call, Msgbuf_base &reply, unsigned long reply_caps);

    /* a dataspace's memory: its file descriptor (or -1) and size */
    virtual int dataspace_fd() const { return -1; }
    virtual unsigned long dataspace_size() const { return 0; }

    /* a dataspace's memory already mapped in this process, or nullptr */
    virtual void *dataspace_local_addr() const { return nullptr; }
};

class TARNIC_EXPORT Native_capability
{
private:
    Capability_object *_obj = nullptr;

public:
    void _inc();
    void _dec();

    Native_capability() = default;

    /* take a new reference to `obj` */
    explicit Native_capability(Capability_object *obj) : _obj(obj) { _inc(); }

    Native_capability(Native_capability const &other) : _obj(other._obj) { _inc(); }

    Native_capability(Native_capability &&other) noexcept : _obj(other._obj)
    {
        other._obj = nullptr;
    }

    Native_capability &operator=(Native_capability const &other)
    {
        if (other._obj != _obj) {
            Native_capability copy(other);
            _dec();
            _obj      = copy._obj;
            copy._obj = nullptr;
        }
        return *this;
    }

    Native_capability &operator=(Native_capability &&other) noexcept
    {
        if (&other != this) {
            _dec();
            _obj       = other._obj;
            other._obj = nullptr;
        }
        return *this;
    }

    ~Native_capability() { _dec(); }

    bool valid() const { return _obj != nullptr; }

    Capability_object *object() const { return _obj; }

    bool operator==(Native_capability const &other) const { return _obj == other._obj; }
};

static_assert(sizeof(Native_capability) == 8);

/* a capability typed by the interface it refers to */
template <typename RPC_INTERFACE>
class Capability : public Native_capability
{
public:
    Capability() = default;

    explicit Capability(Native_capability const &cap) : Native_capability(cap) {}

    /* remote calls: see the RPC templates of the interfaces that use them */
    template <typename FUNC, typename... ARGS>
    typename FUNC::Ret_type _call(ARGS const &...args) const;
};

struct Dataspace
{};
using Dataspace_capability = Capability<Dataspace>;

} /* namespace Tarnic */
