// SPDX-License-Identifier: Apache-2.0
/*
 * Making a handle, with exhaustion turned into a result number.
 *
 * `make` allocates the handle, stores it where the caller wants it and
 * returns RESULT::OK (or calls an operation that answers a RESULT). When an
 * allocation runs out of RAM or capabilities, the answer is
 * RESULT::ERR_OUT_OF_RAM or RESULT::ERR_OUT_OF_CAPS instead, and whatever
 * `make` had not stored yet is left alone. Every other exception passes on.
 */
#pragma once

#include "platform/exception.h"

namespace Vfs {

template <typename RESULT, typename FN>
RESULT exhaustion_as_result(FN const &make)
{
    try {
        return make();
    } catch (Tarnic::Out_of_ram const &) {
        return RESULT::ERR_OUT_OF_RAM;
    } catch (Tarnic::Out_of_caps const &) {
        return RESULT::ERR_OUT_OF_CAPS;
    }
}

} /* namespace Vfs */
