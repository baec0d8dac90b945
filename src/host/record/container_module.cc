// SPDX-License-Identifier: Apache-2.0
#include "host/record/container_module.h"

#include "host/vfs_tree.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>

#ifndef TARNIC_HOST_MODULE_DIR_FROM_BIN
#define TARNIC_HOST_MODULE_DIR_FROM_BIN "../lib/tarnic/host"
#endif

namespace {

std::string module_file()
{
    char exe[PATH_MAX];
    ssize_t const n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) throw Host::Vfs_error("cannot find the program's own file to load containers.so");
    std::string const program(exe, (std::size_t)n);
    return program.substr(0, program.rfind('/')) + "/" TARNIC_HOST_MODULE_DIR_FROM_BIN
                                                   "/containers.so";
}

Host::Record::Container_sink_entry *entry()
{
    static std::mutex mutex;
    static void *handle = nullptr; /* never closed: see the header */

    std::lock_guard const guard(mutex);
    if (!handle) {
        std::string const file = module_file();
        handle                 = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle)
            throw Host::Vfs_error(std::string("containers cannot be written: ") + dlerror());
    }
    dlerror();
    void *const found = dlsym(handle, Host::Record::container_sink_entry_name);
    if (!found) throw Host::Vfs_error("the containers module has no entry");
    return reinterpret_cast<Host::Record::Container_sink_entry *>(found);
}

} /* namespace */

std::unique_ptr<Host::Record::Frame_sink>
Host::Record::container_sink(Container_settings const &settings, Byte_output &out)
{
    return std::unique_ptr<Frame_sink>(entry()(settings, out));
}
