// SPDX-License-Identifier: Apache-2.0
/*
 * A dataspace attached to the local address space for the object's life.
 *
 * The constructor takes a reference to the dataspace and attaches it through
 * the given region map (the whole dataspace, writeable), or throws:
 * Out_of_ram, Out_of_caps, Region_conflict or Invalid_dataspace for the
 * region map's error codes 0 to 3 (an invalid capability is an invalid
 * dataspace). The destructor detaches the memory and drops the reference.
 * Not thread-safe.
 */
#pragma once

#include "platform/region_map.h"
#include "util/byte_range.h"

namespace Tarnic {

class Attached_dataspace : Noncopyable
{
public:
    /* defined in the platform library, like every exception that leaves the plug-in */
    using Region_conflict   = Tarnic::Region_conflict;
    using Invalid_dataspace = Tarnic::Invalid_dataspace;

private:
    Dataspace_capability _ds;
    Local::Constrained_region_map::Attach_result _attachment;

public:
    Attached_dataspace(Local::Constrained_region_map &rm, Dataspace_capability ds);

    ~Attached_dataspace();

    /* the attached memory; null and 0 when nothing is attached */
    Byte_range_ptr bytes() const;

    Dataspace_capability cap() const { return _ds; }
};

} /* namespace Tarnic */
