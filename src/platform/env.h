// SPDX-License-Identifier: Apache-2.0
/*
 * The component's environment, as the component sees its parent.
 *
 * It gives the local region map and the parent-client id space, and routes
 * session requests, quota upgrades and closes to the parent, which names each
 * session by the client's id. The id space, session request, upgrade and
 * close are consecutive virtual operations, in this order.
 *
 * session() returns the session's capability or throws: Denied when the
 * service refuses, Out_of_ram / Out_of_caps when the component cannot pay the
 * quota the arguments name. upgrade() may throw the same two. Texts are passed
 * as buffers: `size` counts the bytes including the terminating NUL.
 */
#pragma once

#include "platform/id_space.h"
#include "platform/region_map.h"

namespace Tarnic {

struct Parent
{
    struct Client : Interface
    {
        ~Client() override {}
    };

    using Client_id_space = Id_space<Client>;
};

struct Affinity
{
    long space_width = 0, space_height = 0;
    long location_x = 0, location_y = 0, location_width = 0, location_height = 0;
};

struct Ram_quota
{
    unsigned long value;
};
struct Cap_quota
{
    unsigned long value;
};

struct Session
{
    struct Resources
    {
        Ram_quota ram_quota;
        Cap_quota cap_quota;
    };
};

/* a text handed to the parent, at most `size` bytes including the NUL */
struct Text_buffer
{
    char const *start;
    unsigned long size;
};

struct TARNIC_EXPORT Env : Interface
{
    using Id = Parent::Client_id_space::Id;

    virtual Local::Constrained_region_map &rm() = 0;

    virtual Parent::Client_id_space &id_space() = 0;

    virtual Native_capability session(Text_buffer service_name, Id id, Text_buffer args,
                                      Affinity const &affinity) = 0;

    virtual void upgrade(Id id, Text_buffer args) = 0;

    virtual void close(Id id) = 0;
};

} /* namespace Tarnic */
