// SPDX-License-Identifier: Apache-2.0
/*
 * The containers module: FFmpeg's libraries are loaded only by a recording
 * that asks for a container, so that every other command of the host (and
 * a raw recording) runs without them. The module is containers.so in the
 * host's module directory, which lies where the programs' libraries lie,
 * found relative to the running program (bin/../lib/tarnic/host in the build
 * tree and in an installation alike). It stays loaded until the process
 * exits.
 *
 * Throws Vfs_error with one line: which module could not be loaded and why.
 */
#pragma once

#include "host/record/frame_sink.h"

#include <memory>

namespace Host::Record {

/* a sink writing `settings`'s container to `out`, which outlives it */
std::unique_ptr<Frame_sink> container_sink(Container_settings const &settings, Byte_output &out);

} /* namespace Host::Record */
