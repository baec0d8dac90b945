// SPDX-License-Identifier: Apache-2.0
/*
 * Loading of file-system plug-ins.
 *
 * The host's root composition asks this factory for every node that is not
 * a `dir`. The node's type names the plug-in: libvfs_TYPE.so in the plug-in
 * directory, loaded with dlopen; its one entry, vfs_file_system_factory,
 * gives the plug-in's factory, whose create() makes the file system. A type
 * must be a plain name (letters, digits, '_', '-'), so that no configuration
 * can make the host load a file of its choice.
 *
 * The loader owns what it made: it destroys the file systems in the reverse
 * order of their creation (through the allocator of the Vfs::Env they were
 * made with) and then unloads the libraries. A plug-in that cannot be loaded
 * or that has nothing for its node throws Plugin_error naming the file and
 * the reason. Not thread-safe.
 */
#pragma once

#include "vfs/file_system.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace Host {

struct Plugin_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class Plugin_loader : public Vfs::File_system_factory
{
private:
    struct Library
    {
        std::string type;
        void *handle;                      /* from dlopen, owned */
        Vfs::File_system_factory *factory; /* the plug-in's static factory */
    };

    struct Made
    {
        Vfs::File_system *fs;
        Tarnic::Allocator *alloc; /* the one it came from */
    };

    std::string const _dir;
    std::vector<Library> _libraries{};
    std::vector<Made> _made{};

    Library &_library(std::string const &type);

public:
    explicit Plugin_loader(std::string dir) : _dir(std::move(dir)) {}

    ~Plugin_loader() override;

    Plugin_loader(Plugin_loader const &)            = delete;
    Plugin_loader &operator=(Plugin_loader const &) = delete;

    /* \throw Plugin_error */
    Vfs::File_system *create(Vfs::Env &env, Tarnic::Xml_node const &node) override;

    /* letters, digits, '_' and '-', 1 to 63 of them */
    static bool plain_type_name(char const *type);

    /* the file a plug-in type is loaded from */
    std::string file_of(std::string const &type) const;

    std::string const &dir() const { return _dir; }
};

/*
 * Where plug-ins are found by default: the lib directory of the build tree
 * when the program runs from one (its directory's parent holds
 * CMakeCache.txt), else the installed plug-in directory, found relative to
 * the program (so that a moved installation works) or, failing that, at
 * the place it was installed to.
 */
std::string default_plugin_dir();

} /* namespace Host */
