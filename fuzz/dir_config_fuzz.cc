// SPDX-License-Identifier: Apache-2.0
/*
 * libFuzzer target for building a directory composition from configuration
 * text and reconfiguring it.
 *
 * Input: two script bytes for the factory and the allocator, then the
 * construction text, a NUL, and the text given to apply_config afterwards.
 *
 *   byte 0, bits 0-1: which other nodes the factory makes a file system for
 *                     (0 none, 1 all, 2 those with a `name`, 3 every other one)
 *   byte 0, bit 2:    the factory throws Out_of_ram at its create number
 *                     (byte 1 & 7) + 1
 *   byte 1, bits 3-7: the allocator throws Out_of_ram at its alloc number
 *                     (bits 3-7) + 1, 0 never
 *
 * Every text lives in a heap buffer of exactly its size. The composition is
 * built, walked (stat, listing, open, directory tests on the names that occur
 * in the text), reconfigured, walked again and destroyed. Out_of_ram, the
 * reader's syntax error and a malformed child met by apply_config are
 * expected outcomes; anything else is a finding,
 * and so is memory the composition leaves allocated, a factory-made file
 * system it destroys, or an apply_config node that lies outside its text.
 */

#include "platform/allocator.h"
#include "platform/log.h"
#include "vfs/dir_file_system.h"
#include "vfs/single_file_system.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

struct Null_sink : Tarnic::Log::Sink
{
    void line(Tarnic::Log::Type, char const *) override {}
};

/* counts outstanding allocations and fails at a chosen call */
struct Counting_allocator : Tarnic::Allocator
{
    Tarnic::Heap heap{};
    std::set<void *> live{};
    unsigned long calls   = 0;
    unsigned long fail_at = 0;

    void *alloc(unsigned long size) override
    {
        if (++calls == fail_at) throw Tarnic::Out_of_ram();
        void *p = heap.alloc(size);
        live.insert(p);
        return p;
    }

    void free(void *addr) override
    {
        check(live.erase(addr) == 1);
        heap.free(addr);
    }
};

struct Text
{
    char const *start;
    unsigned long size;

    bool holds(char const *p, unsigned long n) const
    {
        auto const b = (uintptr_t)start, q = (uintptr_t)p;
        return q >= b && q - b <= size && n <= size - (q - b);
    }
};

class Leaf_fs : public Vfs::Single_file_system
{
private:
    Text const &_current; /* refers to the text being applied */

public:
    bool destroyed_by_owner = false;

    Leaf_fs(Vfs::Xml_node const &node, Text const &current)
        : Single_file_system(Vfs::Node_type::CONTINUOUS_FILE, "leaf", {true, false, false}, node),
          _current(current)
    {}

    ~Leaf_fs() override { check(destroyed_by_owner); }

    Vfs::Open_result open(char const *, unsigned, Vfs::Vfs_handle **, Vfs::Allocator &) override
    {
        return Vfs::Open_result::ERR_NO_ENTRY;
    }

    void apply_config(Vfs::Xml_node const &node) override
    {
        check(_current.holds(node.text_base(), node.text_length()));
    }

    char const *type() override { return "leaf"; }
};

struct Script_factory : Vfs::File_system_factory
{
    unsigned mode     = 0;
    unsigned throw_at = 0; /* 0: never */
    unsigned creates  = 0;
    Text const &current;
    std::vector<std::unique_ptr<Leaf_fs>> made{};

    explicit Script_factory(Text const &current) : current(current) {}

    ~Script_factory() override
    {
        for (auto &fs : made) fs->destroyed_by_owner = true;
    }

    Vfs::File_system *create(Vfs::Env &, Vfs::Xml_node const &node) override
    {
        check(current.holds(node.text_base(), node.text_length()));
        if (++creates == throw_at) throw Tarnic::Out_of_ram();

        bool const named = node.attribute_value("name", Tarnic::String<64>()).length() > 0;
        bool const take  = mode == 1 || (mode == 2 && named) || (mode == 3 && creates % 2);
        if (!take) return nullptr;
        made.push_back(std::make_unique<Leaf_fs>(node, current));
        return made.back().get();
    }
};

struct Fuzz_env : Vfs::Env
{
    Tarnic::Allocator &allocator;

    explicit Fuzz_env(Tarnic::Allocator &a) : allocator(a) {}

    Tarnic::Env &env() override { __builtin_trap(); }
    Tarnic::Allocator &alloc() override { return allocator; }
};

/* the names the text mentions, as paths to ask for */
std::vector<std::string> paths_in(std::string const &text)
{
    std::vector<std::string> paths{"/", "", "/.", "/..", "//", "/leaf", "relative"};
    for (size_t at = text.find("name=\""); at != std::string::npos && paths.size() < 24;
         at        = text.find("name=\"", at + 1)) {
        size_t const end = text.find('"', at + 6);
        if (end == std::string::npos) break;
        std::string const name = text.substr(at + 6, end - at - 6);
        paths.push_back("/" + name);
        paths.push_back(paths[paths.size() - 2] + "/" + name);
    }
    return paths;
}

void walk(Vfs::Dir_file_system &fs, std::vector<std::string> const &paths, Tarnic::Allocator &alloc)
{
    for (std::string const &path : paths) {
        char const *const p = path.c_str();
        Vfs::Directory_service::Stat st{};
        (void)fs.stat(p, st);
        (void)fs.directory(p);
        (void)fs.num_dirent(p);
        (void)fs.leaf_path(p);

        Vfs::Vfs_handle *handle = nullptr;
        if (fs.opendir(p, false, &handle, alloc) == Vfs::Opendir_result::OK) {
            char entry[144];
            for (unsigned i = 0; i < 8; i++) {
                handle->seek(i * sizeof(entry));
                unsigned long n = 0;
                if (!fs.queue_read(handle, sizeof(entry))) break;
                if (fs.complete_read(handle, {entry, sizeof(entry)}, n) !=
                    Vfs::Read_result::READ_OK)
                    break;
                check(n == sizeof(entry));
            }
            handle->ds().close(handle);
        }
        handle = nullptr;
        if (fs.open(p, 0, &handle, alloc) == Vfs::Open_result::OK) handle->ds().close(handle);
    }
}

} /* anonymous namespace */

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    static Null_sink sink;
    Tarnic::Log::log().sink(&sink);

    if (size < 2) return 0;
    unsigned const script = data[0], alloc_script = data[1];
    data += 2;
    size -= 2;

    size_t const first_len = strnlen(reinterpret_cast<char const *>(data), size);
    std::vector<std::string> const texts{
        std::string(reinterpret_cast<char const *>(data), first_len),
        first_len < size ? std::string(reinterpret_cast<char const *>(data) + first_len + 1,
                                       size - first_len - 1)
                         : std::string()};

    /* exactly sized copies, so that reads past the limits show */
    std::vector<std::unique_ptr<char[]>> buffers;
    std::vector<Text> bounds;
    for (std::string const &t : texts) {
        buffers.emplace_back(new char[t.size() ? t.size() : 1]);
        memcpy(buffers.back().get(), t.data(), t.size());
        bounds.push_back(Text{buffers.back().get(), t.size()});
    }

    Text current = bounds[0];
    Counting_allocator alloc;
    alloc.fail_at = alloc_script >> 3;
    {
        Script_factory factory(current);
        factory.mode     = script & 3;
        factory.throw_at = script & 4 ? (alloc_script & 7) + 1 : 0;
        Fuzz_env env(alloc);

        try {
            Tarnic::Xml_node const node(bounds[0].start, bounds[0].size);
            Vfs::Dir_file_system fs(env, node, factory);
            walk(fs, paths_in(texts[0]), alloc);

            current = bounds[1];
            try {
                Tarnic::Xml_node const next(bounds[1].start, bounds[1].size);
                fs.apply_config(next);
            } catch (Tarnic::Xml_attribute::Invalid_syntax const &) {
            } catch (Tarnic::Xml_node::Nonexistent_sub_node const &) {
                /* a malformed child ends the reconfiguration there */
            }
            walk(fs, paths_in(texts[1]), alloc);
        } catch (Tarnic::Xml_attribute::Invalid_syntax const &) {
        } catch (Tarnic::Out_of_ram const &) {}
    }
    check(alloc.live.empty());
    return 0;
}
