// SPDX-License-Identifier: Apache-2.0
/*
 * The wayland suites' headless sway with a random picture as its
 * background, and what grim saw of it.
 */
#pragma once

#include "support/headless_sway.h"

#include <gtest/gtest.h>

namespace Test {

enum { SCREEN_W = 1024, SCREEN_H = 768 };

struct Sway_fixture
{
    unsigned const w, h;
    Headless_sway sway{w, h};
    Rgb_image shown{}; /* what grim saw after the last background change */

    explicit Sway_fixture(unsigned w = SCREEN_W, unsigned h = SCREEN_H) : w(w), h(h) {}

    /* false (after a failure) when sway does not run */
    bool start()
    {
        if (!sway.error().empty()) {
            ADD_FAILURE() << sway.error();
            return false;
        }
        return true;
    }

    /* a new random background, and wait until grim shows it */
    bool show(unsigned seed)
    {
        Rgb_image const picture = random_picture(w, h, seed);
        if (!sway.background("bg-" + std::to_string(seed) + ".png", png_of(picture))) {
            ADD_FAILURE() << "swaymsg failed:\n" << sway.log();
            return false;
        }
        /* stretched to its own size, the picture is shown pixel for pixel */
        if (!within(20000, [&] { return sway.grim(shown) && shown == picture; })) {
            ADD_FAILURE() << "the background did not appear";
            return false;
        }
        return true;
    }

    std::vector<std::string> env() const { return {"XDG_RUNTIME_DIR=" + sway.runtime_dir()}; }
};

} /* namespace Test */
