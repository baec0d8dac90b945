// SPDX-License-Identifier: Apache-2.0
#include "plugin/attached_dataspace.h"

using Tarnic::Attached_dataspace;
using Tarnic::Byte_range_ptr;

/* the whole dataspace, anywhere, not executable, writeable */
static Tarnic::Region_map::Attr const attach_attr{0, 0, false, 0, false, true};

// `_ds` is declared before `_attachment`, so it is already set when attach uses it. When the
// constructor throws, the destructor does not run.
Attached_dataspace::Attached_dataspace(Local::Constrained_region_map &rm, Dataspace_capability ds)
    : _ds(ds),
      _attachment(rm.attach(_ds, attach_attr))
{
    using Error = Local::Constrained_region_map::Attach_error;

    if (_attachment.ok) {
        /* a region map that does not say who releases the mapping: the one asked */
        if (!_attachment.owner) {
            // The destructor frees through this pointer, so `rm` must then outlive the object.
            _attachment.owner      = &rm;
            _attachment.deallocate = true;
        }
        return;
    }

    switch (_attachment.error) {
    case Error::OUT_OF_RAM:
        throw Out_of_ram();
    case Error::OUT_OF_CAPS:
        throw Out_of_caps();
    case Error::REGION_CONFLICT:
        throw Region_conflict();
    case Error::INVALID_DATASPACE:
        break;
    }
    // Reached for INVALID_DATASPACE and for any error value the switch does not list.
    throw Invalid_dataspace();
}

Attached_dataspace::~Attached_dataspace()
{
    // When the region map named an owner but left `deallocate` false, the mapping stays in place.
    if (!_attachment.ok || !_attachment.deallocate) return;

    Allocation<Local::Constrained_region_map> allocation = _attachment.allocation();
    allocation.obj._free(allocation);
}

Byte_range_ptr Attached_dataspace::bytes() const
{
    if (!_attachment.ok) return {nullptr, 0};
    return {static_cast<char *>(_attachment.start), _attachment.size};
}
