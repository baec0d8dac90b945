// SPDX-License-Identifier: Apache-2.0
/*
 * Loading of file-system plug-ins.
 */
#include "host/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <sys/stat.h>

#ifndef TARNIC_PLUGIN_DIR
#define TARNIC_PLUGIN_DIR "/usr/local/lib/tarnic"
#endif
#ifndef TARNIC_PLUGIN_DIR_FROM_BIN
#define TARNIC_PLUGIN_DIR_FROM_BIN "../lib/tarnic"
#endif
#ifndef TARNIC_LIBDIR
#define TARNIC_LIBDIR "lib"
#endif

using namespace Host;

bool Plugin_loader::plain_type_name(char const *type)
{
    unsigned long n = 0;
    // A null type ends the loop at once with n = 0 and is refused like the empty name. With '/'
    // and '.' not allowed, file_of() stays inside _dir.
    for (; type && type[n]; n++) {
        char const c  = type[n];
        bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return n >= 1 && n <= 63;
}

std::string Plugin_loader::file_of(std::string const &type) const
{
    return _dir + "/libvfs_" + type + ".so";
}

Plugin_loader::Library &Plugin_loader::_library(std::string const &type)
{
    for (Library &library : _libraries)
        if (library.type == type) return library;

    std::string const file = file_of(type);

    dlerror();
    // RTLD_NOW makes missing symbols fail here, where they become a Plugin_error, not later in a
    // call; RTLD_LOCAL keeps one plug-in's symbols from serving another.
    void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        char const *why = dlerror();
        throw Plugin_error("cannot load the plug-in for <" + type +
                           ">: " + (why ? why : file + ": unknown reason"));
    }

    using Entry = Vfs::File_system_factory *(*)();
    dlerror();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "vfs_file_system_factory"));
    if (!entry) {
        char const *why = dlerror();
        dlclose(handle);
        throw Plugin_error("cannot load the plug-in for <" + type + ">: " + file +
                           " has no vfs_file_system_factory" +
                           (why ? std::string(" (") + why + ")" : ""));
    }

    Vfs::File_system_factory *factory = entry();
    if (!factory) {
        dlclose(handle);
        throw Plugin_error("cannot load the plug-in for <" + type + ">: " + file +
                           " gave no factory");
    }

    _libraries.push_back({type, handle, factory});
    return _libraries.back();
}

Vfs::File_system *Plugin_loader::create(Vfs::Env &env, Tarnic::Xml_node const &node)
{
    Tarnic::String<64> const type = node.tag_name();

    /* a name cut at its capacity would name another plug-in */
    if (!plain_type_name(type.text()) || !node.type_is(type.text()))
        throw Plugin_error("refusing the node type '" + std::string(type.text()) +
                           "': a plug-in type is a plain name of letters, digits, '_' and '-'");

    Library &library = _library(type.text());

    Vfs::File_system *fs = library.factory->create(env, node);
    if (!fs)
        throw Plugin_error("the plug-in " + file_of(library.type) + " has no file system for <" +
                           library.type + ">");

    // The allocator is kept beside the file system because the destructor has no env to ask.
    _made.push_back({fs, &env.alloc()});
    return fs;
}

Plugin_loader::~Plugin_loader()
{
    /* a plug-in's file system may refer to objects of plug-ins made before it */
    for (auto made = _made.rbegin(); made != _made.rend(); ++made)
        Tarnic::destroy(*made->alloc, made->fs);

    // The libraries go last: destroying a file system above may still run code that lies in its
    // library.
    for (auto library = _libraries.rbegin(); library != _libraries.rend(); ++library)
        dlclose(library->handle);
}

std::string Host::default_plugin_dir()
{
    char exe[PATH_MAX];
    ssize_t const n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n > 0) {
        exe[n]                 = 0;
        std::string const path = exe;
        std::string const bin  = path.substr(0, path.rfind('/'));
        std::string const top  = bin.substr(0, bin.rfind('/'));

        struct stat st = {};
        if (!top.empty() && ::stat((top + "/CMakeCache.txt").c_str(), &st) == 0)
            return top + "/" TARNIC_LIBDIR;

        /* an installation that was moved as a whole keeps its layout */
        std::string const installed = bin + "/" + TARNIC_PLUGIN_DIR_FROM_BIN;
        if (::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return installed;
    }
    return TARNIC_PLUGIN_DIR;
}
