// SPDX-License-Identifier: Apache-2.0
/*
 * Sources as modules: the sources whose libraries only some configurations
 * need (vnc, wayland, portal and pipewire) are shared objects of their own,
 * loaded when a configuration first names one, so that a program that
 * captures the test card or an X display never loads libvncclient, gnutls,
 * libwayland, libpipewire or sd-bus.
 *
 * A module is KIND.so in the module directory, which lies where the
 * programs' libraries lie, found relative to the running program as its
 * RUNPATH finds them (bin/../lib/tarnic/sources in the build tree and in an
 * installation alike). Each module exports source_module_entry_name, a
 * Source_module_entry that makes the source of a kind it serves from the
 * name's argument, as the table of sources (capture/source_registry.h)
 * splits the name. A module stays loaded until the process exits: its code is still
 * running in sources and targets that outlive any one caller.
 *
 * Thread-safe. Everything throws Source_error with one line for the user:
 * which source could not be loaded and why.
 */
#pragma once

#include "capture/view/source.h"

#include <memory>
#include <string>

/* the shared core exports what it declares */
#pragma GCC visibility push(default)
namespace Capture::Service {

/*
 * what a module's entry is: the source KIND:ARGUMENT (ARGUMENT "" for KIND
 * alone) that the caller owns, or Source_error
 */
using Source_module_entry = Source *(std::string const &kind, std::string const &argument,
                                     Source_settings const &settings);

inline constexpr char source_module_entry_name[] = "tarnic_capture_source_module";

/* the directory the modules are loaded from */
std::string source_module_dir();

/* `symbol` of module `module` ("vnc" for vnc.so), which is loaded on first use */
void *source_module_symbol(std::string const &module, char const *symbol);

/* the source KIND:ARGUMENT, made by module `module` */
std::unique_ptr<Source> module_source(std::string const &module, std::string const &kind,
                                      std::string const &argument, Source_settings const &settings);

} /* namespace Capture::Service */

#pragma GCC visibility pop

/* each module defines its entry, the one symbol it exports */
extern "C" __attribute__((visibility("default")))
Capture::Service::Source_module_entry tarnic_capture_source_module;
