// SPDX-License-Identifier: Apache-2.0
/*
 * Capture data file: session set-up on the first open, capture and copy on
 * every read, release on the last close.
 */
#include "plugin/data_file_system.h"

#include "platform/log.h"
#include "util/memcpy_cpu.h"
#include "vfs/exhaustion.h"

using namespace Lumetra;

using Vfs::Open_result;
using Vfs::Read_result;

/* the single-file base reads the name from this node; it has none, so the name is the type name */
static char const data_node_text[] = "<data/>";

Data_file_system::Data_file_system(Tarnic::Env &env, Tarnic::String<64> const &label,
                                   Tarnic::String<64> const &name)
    : Single_file_system(static_cast<Vfs::Node_type>(3), name.text(), {true, true, false},
                         Tarnic::Xml_node(data_node_text, sizeof(data_node_text))),
      _env(env),
      _session_label(label)
{}

Data_file_system::~Data_file_system() { _release(); }

void Data_file_system::_release()
{
    _attached_buffer.destruct();
    _connection.destruct();
}

unsigned long long Data_file_system::_buffer_bytes() const
{
    return (unsigned long long)_area.w * _area.h * 4;
}

void Data_file_system::_donate_buffer_ram()
{
    unsigned long long const needed = _buffer_bytes();

    unsigned long long &donated = _connection->_donated_ram;
    if (donated >= needed) return;

    unsigned long long const missing = needed - donated;
    _connection->upgrade({Tarnic::Ram_quota{missing}, Tarnic::Cap_quota{0}});
    donated += missing;
}

/*
 * Ask until the service has the buffer. It answers "lacking RAM" (an upgrade
 * of 8K RAM), "lacking caps" (an upgrade of 2 caps) or something unknown
 * (asked again as it is). These upgrades are not counted as donated RAM.
 */
void Data_file_system::_request_buffer()
{
    using Capture::Buffer_result;

    Capture::Buffer_attr const attr{_area, 0, 0, _area};

    for (unsigned requests = 1;; requests++) {
        Buffer_result const result = _connection->buffer(attr);

        if (result == Buffer_result::OK) return;

        /* a service that never grants the buffer must not hold the caller forever */
        if (requests == MAX_BUFFER_REQUESTS) {
            Tarnic::error("Capture buffer not granted after ", requests, " requests (last answer ",
                          static_cast<unsigned>(result), ")");
            throw Tarnic::Ipc_error();
        }

        if (result == Buffer_result::OUT_OF_RAM)
            _connection->upgrade({Tarnic::Ram_quota{8192}, Tarnic::Cap_quota{0}});
        else if (result == Buffer_result::OUT_OF_CAPS)
            _connection->upgrade({Tarnic::Ram_quota{0}, Tarnic::Cap_quota{2}});
    }
}

bool Data_file_system::_set_up()
{
    /* constructing closes a session left over from a failed open first */
    try {
        _connection.construct(_env, _session_label.text());
    } catch (Tarnic::Denied const &) {
        return false;
    }

    _donate_buffer_ram();
    _request_buffer();

    Tarnic::Dataspace_capability const ds = _connection->dataspace();

    /* an attachment left over from a failed open goes before the new one is made */
    _attached_buffer.destruct();
    _attached_buffer.construct(_env.rm(), ds);
    if (_attached_buffer->bytes().num_bytes < _buffer_bytes()) {
        _attached_buffer.destruct();
        throw Buffer_too_small();
    }
    return true;
}

Open_result Data_file_system::open(char const *path, unsigned mode, Vfs::Vfs_handle **out,
                                   Vfs::Allocator &alloc)
{
    if (!_is_file(path)) return Open_result::ERR_NO_ENTRY;

    /* further handles share the session and buffer of the first */
    if (_handle_count == 0 && !_set_up()) return Open_result::ERR_NO_ENTRY;

    /* a constructor that throws gives the memory back to alloc */
    Open_result const r = Vfs::exhaustion_as_result<Open_result>([&] {
        *out =
            new (alloc) Handle(_handles, *this, *this, alloc, mode, _connection, _attached_buffer);
        return Open_result::OK;
    });
    if (r == Open_result::OK) _handle_count++;
    return r;
}

void Data_file_system::close(Vfs::Vfs_handle *handle)
{
    /* only open of this file system makes data-file handles with it as directory service */
    bool const data_file_handle = handle &&
                                  &handle->ds() == static_cast<Directory_service *>(this) &&
                                  dynamic_cast<Capture_vfs_handle *>(handle);

    if (data_file_handle && _handle_count > 0 && --_handle_count == 0) _release();

    Single_file_system::close(handle);
}

Read_result Data_file_system::Capture_vfs_handle::read(Vfs::Byte_range_ptr const &dst,
                                                       unsigned long &out_count)
{
    _connection->capture_at(Capture::Point{0, 0});

    Tarnic::Byte_range_ptr const buffer = _attached_buffer->bytes();

    unsigned long const n = dst.num_bytes < buffer.num_bytes ? dst.num_bytes : buffer.num_bytes;

    Tarnic::memcpy(dst.start, buffer.start, n);

    out_count = n;
    return Read_result::READ_OK;
}
