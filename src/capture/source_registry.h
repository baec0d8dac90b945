// SPDX-License-Identifier: Apache-2.0
/*
 * The one table of the kinds of source: how a source name is spelled, how
 * usage messages and --help describe it, and who makes it (built in, or a
 * module loaded when a name of its kind is first made).
 *
 * create_source, known_source and source_kinds (capture/view/source.h),
 * the modules' entries (which get the name split by the table), both
 * programs' --help and the manual page's test all read it, so a new form
 * of source is one row here and its maker. A name is KIND, or KIND:ARGUMENT
 * as its row's `argument` allows. Immutable; any thread.
 */
#pragma once

#include "capture/view/source.h"

#include <span>
#include <string>

namespace Capture::Service {

struct Source_form
{
    enum class Argument { NONE, OPTIONAL, REQUIRED };

    using Built_in = std::unique_ptr<Source> (*)(std::string const &argument,
                                                 Source_settings const &settings);

    char const *kind;         /* the name up to its ':' */
    Argument argument;        /* whether KIND alone, KIND:ARGUMENT (ARGUMENT not empty), or both */
    char const *grammar;      /* as usage messages list it, forms apart by ", " */
    char const *help;         /* what it shows, a sentence for --help */
    Built_in built_in;        /* its maker when it is built in, else null */
    char const *module;       /* else the module (MODULE.so) whose entry makes it */
    bool own_readers = false; /* each session reads in a process of its own (the module's
                                 tarnic_capture_source_reader, started by the broker) */
};

std::span<Source_form const> source_forms();

/*
 * Start the readers' broker (capture/confinement/child_broker.h) where a
 * session may need a reader process: for `source` when its kind has
 * own_readers, and always with a policy file, which any reread may make
 * name such a kind. The broker forks only in a process of one thread, so
 * each program calls this before its first thread; a test card or an X
 * display without a policy starts no process. False when a broker was
 * needed and could not start (those sessions then fail with one line).
 */
bool start_readers(std::string const &source, bool policy);

/* --help's list of the forms: grammar, then its help indented; lines after the first at `column` */
std::string source_help(unsigned column);

} /* namespace Capture::Service */
