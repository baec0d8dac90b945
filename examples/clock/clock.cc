// SPDX-License-Identifier: Apache-2.0
/*
 * libvfs_clock.so: a file system with one read-only file whose content is
 * the current time, "2026-12-21T00:10:05Z" and a newline (UTC).
 *
 * Mounted by a <clock/> node; the node's `name` attribute names the file
 * (default "clock"). Every read formats the time anew and delivers it from
 * the handle's seek offset, so a reader that reads on sees the end of the
 * file. Vfs::Single_file_system answers everything but open: the listing,
 * stat, and the refusal of writes, unlink and rename.
 */
#include "vfs/single_file_system.h"

#include <cstring>
#include <ctime>

namespace Example {
class Clock_file_system;
}

class Example::Clock_file_system : public Vfs::Single_file_system
{
private:
    struct Handle : Single_vfs_handle
    {
        using Single_vfs_handle::Single_vfs_handle;

        Vfs::Read_result read(Vfs::Byte_range_ptr const &dst, unsigned long &out_count) override
        {
            char text[32];
            std::time_t const now = std::time(nullptr);
            std::tm utc{};
            gmtime_r(&now, &utc);
            unsigned long const size = std::strftime(text, sizeof(text), "%FT%TZ\n", &utc);

            unsigned long const offset = seek() < size ? seek() : size;
            unsigned long const n = size - offset < dst.num_bytes ? size - offset : dst.num_bytes;
            std::memcpy(dst.start, text + offset, n);
            out_count = n;
            return Vfs::Read_result::READ_OK;
        }

        Vfs::Write_result write(Vfs::Const_byte_range_ptr const &, unsigned long &) override
        {
            return Vfs::Write_result::WRITE_ERR_INVALID;
        }

        bool read_ready() const override { return true; }
        bool write_ready() const override { return false; }
    };

public:
    explicit Clock_file_system(Tarnic::Xml_node const &config)
        : Single_file_system(Vfs::Node_type::CONTINUOUS_FILE, "clock", {true, false, false}, config)
    {}

    Vfs::Open_result open(char const *path, unsigned, Vfs::Vfs_handle **out,
                          Vfs::Allocator &alloc) override
    {
        if (!_is_file(path)) return Vfs::Open_result::ERR_NO_ENTRY;
        try {
            *out = new (alloc) Handle(*this, *this, alloc, 0);
        } catch (Tarnic::Out_of_ram const &) {
            return Vfs::Open_result::ERR_OUT_OF_RAM;
        }
        return Vfs::Open_result::OK;
    }

    char const *type() override { return "clock"; }
};

/* the plug-in's one export: the host asks its factory for every <clock/> node */
extern "C" __attribute__((visibility("default"))) Vfs::File_system_factory *
vfs_file_system_factory()
{
    struct Factory : Vfs::File_system_factory
    {
        Vfs::File_system *create(Vfs::Env &env, Tarnic::Xml_node const &config) override
        {
            return new (env.alloc()) Example::Clock_file_system(config);
        }
    };

    static Factory factory;
    return &factory;
}
