// SPDX-License-Identifier: Apache-2.0
/*
 * Connections: a session of the component's parent, held by a client.
 *
 * Connection_base registers the client under an id of the environment's
 * parent-client id space (the first free id from the space's counter on,
 * Id_space::Out_of_ids when none is free); the id names the session in every
 * request to the environment. Connection<SESSION> requests the session when
 * it is constructed and closes it when destroyed, in this order: close
 * request, capability released, id given back. A request that throws gives
 * the id back and lets the exception pass unchanged, after an error line.
 *
 * Texts sent to the environment:
 *
 *   session  label="LABEL", ram_quota=RAM, cap_quota=CAPS, EXTRA
 *   upgrade  ram_quota=RAM, cap_quota=CAPS
 *
 * with RAM in byte-count notation (Number_of_bytes). The session text is
 * cut at 159 characters; one of 159 characters (cut or not) is reported
 * with a warning. No locks of their own; the id space has its mutex.
 */
#pragma once

#include "platform/env.h"
#include "util/string.h"

namespace Tarnic {

using Session_label = String<160>;
using Session_args  = String<160>;

/* a byte count as the parent reads it, in util/byte_count.h's notation */
struct Number_of_bytes
{
    unsigned long long value;

    void print(Output &out) const;
};

class Connection_base : Noncopyable, Interface
{
protected:
    Env &_env; /* refers to the component's environment */
    Parent::Client _parent_client{};
    Parent::Client_id_space::Element _id_space_element;

    /*
     * Request a session of `service`: build the argument text, warn when it
     * is 159 characters long, ask the environment; on an exception log the
     * failure and throw it on.
     */
    Native_capability _session(char const *service, Session_label const &label, Ram_quota ram,
                               Cap_quota caps, Affinity const &affinity, Session_args const &args);

public:
    /* throws Id_space::Out_of_ids */
    explicit Connection_base(Env &env);

    ~Connection_base() override = default;

    /* give the session more quota: ram_quota=..., cap_quota=... */
    void upgrade(Session::Resources const &resources);

    void upgrade_ram(unsigned long bytes) { upgrade({Ram_quota{bytes}, Cap_quota{0}}); }
    void upgrade_caps(unsigned long caps) { upgrade({Ram_quota{0}, Cap_quota{caps}}); }

    Env::Id id() const { return _id_space_element.id(); }
};

template <typename SESSION>
class Connection : public Connection_base
{
protected:
    Capability<SESSION> _cap;

    /* the session request: its capability, or the exception of the environment */
    Capability<SESSION> _request(Env &, Env::Id, Session_label const &label, Ram_quota ram,
                                 Cap_quota caps, Affinity const &affinity, Session_args const &args)
    {
        return Capability<SESSION>(
            _session(SESSION::service_name(), label, ram, caps, affinity, args));
    }

public:
    Connection(Env &env, Session_label const &label, Ram_quota ram, Cap_quota caps,
               Affinity const &affinity, Session_args const &args)
        : Connection_base(env),
          _cap(_request(env, id(), label, ram, caps, affinity, args))
    {}

    /* closes the session; the capability and then the id go with the members */
    ~Connection() override { _env.close(id()); }

    Capability<SESSION> cap() const { return _cap; }
};

} /* namespace Tarnic */
