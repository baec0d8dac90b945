// SPDX-License-Identifier: Apache-2.0
/*
 * The `pattern` source: the animated test card of capture/card/test_card.h.
 *
 * Each session counts its own frames: its first capture shows frame 0, the
 * next frame 1, and so on, so that a client can compute what it must see.
 * The first capture, and every capture at a new position, draws and reports
 * the whole buffer; later ones redraw and report only the block's path and
 * the changed digits, the buffer keeping the rest of the previous frame.
 * Stateless apart from the targets; any number of threads.
 */
#pragma once

#include "capture/card/test_card.h"
#include "capture/view/source.h"

namespace Capture::Service {

class Pattern_source : public Source
{
public:
    std::unique_ptr<Target> target(Pixels const &pixels, View_spec const &view) override;

    std::string description() const override { return "pattern"; }

    std::optional<Screen_size> screen_size() const override
    {
        return Screen_size{Test_card::WIDTH, Test_card::HEIGHT};
    }
};

} /* namespace Capture::Service */
