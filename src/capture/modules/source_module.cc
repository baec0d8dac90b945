// SPDX-License-Identifier: Apache-2.0
#include "capture/modules/source_module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <mutex>

#ifndef TARNIC_SOURCE_MODULE_DIR_FROM_BIN
// Finds a module's shared object relative to the running program, loads it once per process and
// calls its entry to make a source. The directory is worked out only while a module is not loaded
// yet; later calls just look up the symbol in the kept handle.
#define TARNIC_SOURCE_MODULE_DIR_FROM_BIN "../lib/tarnic/sources"
#endif

namespace Capture::Service {

std::string source_module_dir()
{
    char exe[PATH_MAX];
    // readlink() adds no terminating zero, so the string is built from `n`. A program
    // /opt/t/bin/prog gives /opt/t/bin/../lib/tarnic/sources by default.
    ssize_t const n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) throw Source_error("cannot find the program's own file to load source modules");
    std::string const program(exe, (std::size_t)n);
    return program.substr(0, program.rfind('/')) + "/" TARNIC_SOURCE_MODULE_DIR_FROM_BIN;
}

void *source_module_symbol(std::string const &module, char const *symbol)
{
    static std::mutex mutex;
    static std::map<std::string, void *> loaded; /* never closed, see the header */

    std::lock_guard const guard(mutex);
    // A new name starts with a null handle, and a failed load leaves it null, so the next call
    // tries again.
    void *&handle = loaded[module];
    if (!handle) {
        std::string const file = source_module_dir() + "/" + module + ".so";
        handle                 = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!handle) throw Source_error("the " + module + " source cannot be loaded: " + dlerror());
    }
    dlerror();
    void *const found = dlsym(handle, symbol);
    if (!found) throw Source_error("the " + module + " source module has no " + symbol);
    return found;
}

std::unique_ptr<Source> module_source(std::string const &module, std::string const &kind,
                                      std::string const &argument, Source_settings const &settings)
{
    auto *const entry = reinterpret_cast<Source_module_entry *>(
        source_module_symbol(module, source_module_entry_name));
    return std::unique_ptr<Source>(entry(kind, argument, settings));
}

} /* namespace Capture::Service */
