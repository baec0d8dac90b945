// SPDX-License-Identifier: Apache-2.0
/*
 * Connection to the capture service.
 *
 * Constructing it requests a "Capture" session with the given label, 36K of
 * RAM quota and 3 capabilities; destroying it closes the session. The
 * remote calls go to the service through a counted copy of the session
 * capability and throw Ipc_error when the call fails. `_donated_ram` counts
 * the RAM that the user has donated for pixel buffers; the connection only
 * starts it at 0.
 */
#pragma once

#include "plugin/capture_session.h"
#include "plugin/connection.h"

namespace Capture {

class Connection : public Tarnic::Connection<Session>
{
public:
    enum : unsigned long { RAM_QUOTA = 36864, CAP_QUOTA = 3 };

    /* bytes of RAM quota donated to the session for pixel buffers so far */
    unsigned long long _donated_ram = 0;

    /* throws what the session request throws (Tarnic::Denied when refused), or Out_of_ids */
    Connection(Tarnic::Env &env, char const *label)
        : Tarnic::Connection<Session>(env, Tarnic::Session_label(label),
                                      Tarnic::Ram_quota{RAM_QUOTA}, Tarnic::Cap_quota{CAP_QUOTA},
                                      Tarnic::Affinity{}, Tarnic::Session_args{})
    {}

    ~Connection() override = default;

    /* 0 done, 1 the service lacks RAM quota, 2 it lacks capabilities */
    Buffer_result buffer(Buffer_attr const &attr)
    {
        Tarnic::Capability<Session> const cap = _cap;
        return cap._call<Session::Rpc_buffer>(attr);
    }

    /* the pixel buffer's memory; invalid when the reply carries no capability */
    Tarnic::Dataspace_capability dataspace()
    {
        Tarnic::Capability<Session> const cap = _cap;
        return cap._call<Session::Rpc_dataspace>();
    }

    /* capture the screen from `pos` into the pixel buffer; the result is the service's */
    Affected_rects capture_at(Point pos)
    {
        Tarnic::Capability<Session> const cap = _cap;
        return cap._call<Session::Rpc_capture_at>(pos);
    }
};

} /* namespace Capture */
