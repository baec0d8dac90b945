// SPDX-License-Identifier: Apache-2.0
/*
 * The `image:FILE.png` source: a still picture as the screen.
 *
 * The PNG is read once, when the source is made (libpng), and kept as
 * XRGB; transparent pixels are composed over black. Only a regular file is
 * read (platform/regular_file.h). The picture is charged to the budget, if
 * one is given, from the file's header before it is decoded, and given back
 * with the source; a picture the budget cannot hold is refused unread. The screen is exactly the
 * picture's size; a region beyond it is black there. The first capture and
 * every capture at a new position write the buffer and report all of it as
 * changed; later ones leave it alone and report nothing. Read-only after construction; any number
 * of threads.
 */
#pragma once

#include "capture/view/source.h"

#include <vector>

namespace Capture::Service {

class Image_source : public Source
{
private:
    std::string const _file;
    unsigned _w = 0, _h = 0;
    std::optional<Ram_charge> _charge{}; /* for _image, where a budget was given */
    std::vector<uint32_t> _image{};      /* _w * _h XRGB pixels */

public:
    /*
     * throws Source_error when the file is no readable PNG, or its picture
     * does not fit `budget`
     */
    explicit Image_source(std::string const &file, Ram_budget *budget = nullptr);

    std::unique_ptr<Target> target(Pixels const &pixels, View_spec const &view) override;

    std::string description() const override;

    std::optional<Screen_size> screen_size() const override
    {
        return Screen_size{(int)_w, (int)_h};
    }

    unsigned width() const { return _w; }
    unsigned height() const { return _h; }
};

} /* namespace Capture::Service */
