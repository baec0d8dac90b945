// SPDX-License-Identifier: Apache-2.0
/* The containers module: recordings through FFmpeg's libraries, loaded only for a container. */
#include "host/containers/av_container_sink.h"

using namespace Host::Record;

Frame_sink *tarnic_container_sink(Container_settings const &settings, Byte_output &out)
{
    return new Av_container_sink(settings, out);
}
