// SPDX-License-Identifier: Apache-2.0
/*
 * The `pipewire:NODE` source: any PipeWire video node on the user's
 * PipeWire socket (a camera, a GStreamer pipeline with pipewiresink,
 * another program's output), named by its id or its node.name. Frames are
 * consumed as the portal source's are (capture/portal/stream_source.h).
 */
#pragma once

#include "capture/portal/stream_source.h"

namespace Capture::Service {

class Pipewire_source : public Stream_source
{
private:
    std::string const _node;

    std::unique_ptr<Cast> _start_cast(Ram_budget *budget) override;
    void _describe(Cast const &cast, Output_description &output) const override;

public:
    /* `node` is what follows "pipewire:"; throws Source_error */
    explicit Pipewire_source(std::string node);

    std::string description() const override;
};

} /* namespace Capture::Service */
