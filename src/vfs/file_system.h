// SPDX-License-Identifier: Apache-2.0
/*
 * The file-system interfaces: directory service, file I/O service, file
 * system, factory and environment, and the handles they hand out.
 *
 * Virtual operations are declared in the order of the interfaces' tables.
 * Operations a file system does not override keep the defaults given here.
 * Handles live in the allocator given to open/opendir/watch and are given
 * back to the allocator recorded in them by the file system that made them.
 * No locks: a caller drives one operation on a handle at a time.
 */
#pragma once

#include "platform/allocator.h"
#include "platform/capability.h"
#include "platform/env.h"
#include "util/byte_range.h"
#include "vfs/types.h"
#include "xml/xml_node.h"

namespace Vfs {

using Tarnic::Allocator;
using Tarnic::Byte_range_ptr;
using Tarnic::Const_byte_range_ptr;
using Tarnic::Dataspace_capability;
using Tarnic::Xml_node;

class Directory_service;
class File_io_service;
class File_system;

struct Read_ready_response_handler : Tarnic::Interface
{
    virtual void read_ready_response() = 0;
};

struct Watch_response_handler : Tarnic::Interface
{
    virtual void watch_response() = 0;
};

class Vfs_handle
{
private:
    Directory_service &_ds;
    File_io_service &_fs;
    Allocator &_alloc;
    unsigned long long _seek = 0;
    int _status_flags;
    [[maybe_unused]] unsigned long long _unused = ~0ULL; /* not read by this library */
    Read_ready_response_handler *_handler       = nullptr;

public:
    Vfs_handle(Directory_service &ds, File_io_service &fs, Allocator &alloc, int status_flags)
        : _ds(ds),
          _fs(fs),
          _alloc(alloc),
          _status_flags(status_flags)
    {}

    Vfs_handle(Vfs_handle const &)            = delete;
    Vfs_handle &operator=(Vfs_handle const &) = delete;

    virtual ~Vfs_handle() {}

    /* store the handler that is told when the handle becomes readable */
    virtual void handler(Read_ready_response_handler *handler) { _handler = handler; }

    Directory_service &ds() { return _ds; }
    File_io_service &fs() { return _fs; }
    Directory_service const &ds() const { return _ds; }
    File_io_service const &fs() const { return _fs; }
    Allocator &alloc() { return _alloc; }

    unsigned long long seek() const { return _seek; }
    void seek(unsigned long long offset) { _seek = offset; }
    void advance_seek(unsigned long long n) { _seek += n; }

    int status_flags() const { return _status_flags; }
    Read_ready_response_handler *read_ready_handler() const { return _handler; }

    /* the host reads the fields in this order (checked below) */
    static constexpr bool layout_ok();
};

class Vfs_watch_handle
{
private:
    Directory_service &_ds;
    Allocator &_alloc;
    Watch_response_handler *_handler = nullptr;

public:
    Vfs_watch_handle(Directory_service &ds, Allocator &alloc) : _ds(ds), _alloc(alloc) {}

    Vfs_watch_handle(Vfs_watch_handle const &)            = delete;
    Vfs_watch_handle &operator=(Vfs_watch_handle const &) = delete;

    virtual ~Vfs_watch_handle() {}

    virtual void handler(Watch_response_handler *handler) { _handler = handler; }

    Directory_service &ds() { return _ds; }
    Allocator &alloc() { return _alloc; }
    Watch_response_handler *watch_handler() const { return _handler; }

    static constexpr bool layout_ok();
};

/*
 * Field order of the handles as the host sees it, behind the table pointer.
 * Handles are polymorphic, so offsetof is only conditionally supported for
 * them; both compilers of this project support it.
 */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
constexpr bool Vfs_handle::layout_ok()
{
    return __builtin_offsetof(Vfs_handle, _ds) == 8 && __builtin_offsetof(Vfs_handle, _fs) == 16 &&
           __builtin_offsetof(Vfs_handle, _alloc) == 24 &&
           __builtin_offsetof(Vfs_handle, _seek) == 32 &&
           __builtin_offsetof(Vfs_handle, _status_flags) == 40 && sizeof(_status_flags) == 4 &&
           __builtin_offsetof(Vfs_handle, _unused) == 48 &&
           __builtin_offsetof(Vfs_handle, _handler) == 56 && sizeof(Vfs_handle) == 64;
}

constexpr bool Vfs_watch_handle::layout_ok()
{
    return __builtin_offsetof(Vfs_watch_handle, _ds) == 8 &&
           __builtin_offsetof(Vfs_watch_handle, _alloc) == 16 &&
           __builtin_offsetof(Vfs_watch_handle, _handler) == 24 && sizeof(Vfs_watch_handle) == 32;
}
#pragma GCC diagnostic pop

static_assert(Vfs_handle::layout_ok());
static_assert(Vfs_watch_handle::layout_ok());

class Directory_service : public Tarnic::Interface
{
public:
    struct Stat
    {
        unsigned long long size;
        Node_type type;
        Node_rwx rwx;
        unsigned long long inode;
        unsigned long long device; /* identity: the address of the answering file system */
        unsigned long long modification_time; /* only cleared here */
    };

    ~Directory_service() override {}

    virtual Dataspace_capability dataspace(char const *path)        = 0;
    virtual void release(char const *path, Dataspace_capability ds) = 0;

    virtual Open_result open(char const *path, unsigned mode, Vfs_handle **out,
                             Allocator &alloc) = 0;

    virtual Opendir_result opendir(char const *path, bool create, Vfs_handle **out,
                                   Allocator &alloc) = 0;

    /* default: no links here */
    virtual Openlink_result openlink(char const *path, bool create, Vfs_handle **out,
                                     Allocator &alloc);

    virtual void close(Vfs_handle *handle) = 0;

    /* default: ERR_STATIC when the path has a leaf path, else ERR_UNACCESSIBLE */
    virtual Watch_result watch(char const *path, Vfs_watch_handle **out, Allocator &alloc);

    /* default: error line "watch handle closed at invalid file-system", throws -1 */
    virtual void close(Vfs_watch_handle *handle);

    virtual Stat_result stat(char const *path, Stat &out)          = 0;
    virtual Unlink_result unlink(char const *path)                 = 0;
    virtual Rename_result rename(char const *from, char const *to) = 0;
    virtual unsigned long long num_dirent(char const *path)        = 0;
    virtual bool directory(char const *path)                       = 0;
    virtual char const *leaf_path(char const *path)                = 0;
};

static_assert(sizeof(Directory_service::Stat) == 40);
static_assert(__builtin_offsetof(Directory_service::Stat, size) == 0);
static_assert(__builtin_offsetof(Directory_service::Stat, type) == 8 && sizeof(Node_type) == 4);
static_assert(__builtin_offsetof(Directory_service::Stat, rwx) == 12 && sizeof(Node_rwx) == 3);
static_assert(__builtin_offsetof(Directory_service::Stat, inode) == 16);
static_assert(__builtin_offsetof(Directory_service::Stat, device) == 24);
static_assert(__builtin_offsetof(Directory_service::Stat, modification_time) == 32);

class File_io_service : public Tarnic::Interface
{
public:
    ~File_io_service() override {}

    virtual Write_result write(Vfs_handle *handle, Const_byte_range_ptr const &src,
                               unsigned long &out_count) = 0;

    /* default: true, a read may be completed at once */
    virtual bool queue_read(Vfs_handle *handle, unsigned long size);

    virtual Read_result complete_read(Vfs_handle *handle, Byte_range_ptr const &dst,
                                      unsigned long &out_count) = 0;

    virtual bool read_ready(Vfs_handle const &handle) const  = 0;
    virtual bool write_ready(Vfs_handle const &handle) const = 0;
    virtual bool notify_read_ready(Vfs_handle *handle)       = 0;

    virtual Ftruncate_result ftruncate(Vfs_handle *handle, unsigned long long length) = 0;

    /* default: true */
    virtual bool queue_sync(Vfs_handle *handle);

    virtual Sync_result complete_sync(Vfs_handle *handle) = 0;

    /* default: true, nothing is recorded */
    virtual bool update_modification_timestamp(Vfs_handle *handle, Timestamp time);
};

class File_system : public Directory_service, public File_io_service
{
public:
    /* the next sibling in the list of the composition that holds this file system */
    File_system *next_fs = nullptr;

    ~File_system() override {}

    /* default: does nothing */
    virtual void apply_config(Xml_node const &config);

    virtual char const *type() = 0;
};

/* what a host hands to the file systems it creates */
struct Env : Tarnic::Interface
{
    virtual Tarnic::Env &env() = 0;
    virtual Allocator &alloc() = 0;
};

struct File_system_factory : Tarnic::Interface
{
    ~File_system_factory() override {}

    /* a new file system for the node, or nullptr when the factory has none */
    virtual File_system *create(Env &env, Xml_node const &node) = 0;
};

} /* namespace Vfs */
