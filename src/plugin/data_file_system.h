// SPDX-License-Identifier: Apache-2.0
/*
 * The capture data file: the single file whose content is the screen.
 *
 * While at least one handle on the file is open, the file system holds a
 * Capture session and the session's 640 x 480 x 4-byte pixel buffer, attached
 * to the local address space. The first open sets both up, the close of the
 * last open handle releases them (attachment first, then session). Every read
 * captures the screen into the buffer and copies the buffer from its first
 * byte; the seek offset is not consulted and a read never reports an end of
 * file. The file cannot be written; truncation is accepted and does nothing.
 *
 * open returns OK, ERR_NO_ENTRY (not the file, or the session was refused),
 * ERR_OUT_OF_RAM or ERR_OUT_OF_CAPS (handle memory). Any other failure of the
 * set-up is an exception and leaves what was set up so far for the next open
 * to replace; a buffer smaller than the area asked for is not attached
 * (Buffer_too_small), so that no read delivers a fraction of a frame. Handles are made from the
 * allocator given to open and refer to this file system's session holders, so they must not outlive
 * it. No locks: one caller drives the file system at a time.
 */
#pragma once

#include "platform/registry.h"
#include "plugin/attached_dataspace.h"
#include "plugin/capture_connection.h"
#include "util/reconstructible.h"
#include "util/string.h"
#include "vfs/single_file_system.h"

namespace Lumetra {
class Data_file_system;
}

class Lumetra::Data_file_system : public Vfs::Single_file_system
{
public:
    using Connection_holder = Tarnic::Reconstructible<Capture::Connection>;
    using Buffer_holder     = Tarnic::Reconstructible<Tarnic::Attached_dataspace>;

    /* the service handed out a buffer that cannot hold the area */
    struct Buffer_too_small : Tarnic::Exception
    {};

    class Capture_vfs_handle : public Single_vfs_handle
    {
    private:
        Connection_holder &_connection;  /* refers to the file system's holder */
        Buffer_holder &_attached_buffer; /* refers to the file system's holder */

    public:
        Capture_vfs_handle(Directory_service &ds, File_io_service &fs, Vfs::Allocator &alloc,
                           unsigned mode, Connection_holder &connection,
                           Buffer_holder &attached_buffer)
            : Single_vfs_handle(ds, fs, alloc, static_cast<int>(mode)),
              _connection(connection),
              _attached_buffer(attached_buffer)
        {}

        /*
         * Capture, then copy min(dst, buffer) bytes from the buffer's start:
         * READ_OK. A failed capture call (Ipc_error) leaves dst and out_count.
         */
        Vfs::Read_result read(Vfs::Byte_range_ptr const &dst, unsigned long &out_count) override;

        /* WRITE_ERR_IO: the file cannot be written; out_count is left alone */
        Vfs::Write_result write(Vfs::Const_byte_range_ptr const &, unsigned long &) override
        {
            return Vfs::Write_result::WRITE_ERR_IO;
        }

        bool read_ready() const override { return true; }
        bool write_ready() const override { return true; }
    };

    /*
     * The service answers `buffer` with "lacking RAM" or "lacking caps" as
     * long as it cannot pay for the buffer, and every answer costs an upgrade.
     * A service that never grants the buffer ends the set-up with Ipc_error
     * after this many requests instead of holding the caller forever.
     */
    enum : unsigned { MAX_BUFFER_REQUESTS = 64 };

private:
    using Handle = Tarnic::Registered<Capture_vfs_handle>;

    Tarnic::Env &_env;
    Tarnic::String<64> const &_session_label; /* refers to the factory's label */
    Capture::Area const _area{640, 480};
    Connection_holder _connection{};
    Buffer_holder _attached_buffer{};
    unsigned _handle_count = 0;
    Tarnic::Registry<Handle> _handles{}; /* exactly the open data-file handles */

    /* session, RAM donation, buffer and attachment; false when the session is refused */
    bool _set_up();

    /* the bytes of a buffer of the area, 4 a pixel */
    unsigned long long _buffer_bytes() const;

    void _donate_buffer_ram();
    void _request_buffer();
    void _release();

public:
    /* touches no session; `label` must outlive the file system */
    Data_file_system(Tarnic::Env &env, Tarnic::String<64> const &label,
                     Tarnic::String<64> const &name);

    ~Data_file_system() override;

    Vfs::Open_result open(char const *path, unsigned mode, Vfs::Vfs_handle **out,
                          Vfs::Allocator &alloc) override;

    /* the last data-file handle releases buffer and session; then as the base */
    void close(Vfs::Vfs_handle *handle) override;

    using Single_file_system::close; /* of watch handles */

    char const *type() override { return "data"; }

    /* false for null; handles are always ready and are never notified */
    bool notify_read_ready(Vfs::Vfs_handle *handle) override { return handle != nullptr; }

    /* FTRUNCATE_OK, with no effect */
    Vfs::Ftruncate_result ftruncate(Vfs::Vfs_handle *, unsigned long long) override
    {
        return Vfs::Ftruncate_result::FTRUNCATE_OK;
    }

    /* for tests and diagnostics */
    unsigned handle_count() const { return _handle_count; }
    bool holds_session() const { return _connection.constructed(); }
    bool holds_buffer() const { return _attached_buffer.constructed(); }
};
