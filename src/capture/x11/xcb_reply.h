// SPDX-License-Identifier: Apache-2.0
/*
 * Ownership of what libxcb hands out with malloc: replies, errors and
 * events. An Xcb_reply<T> frees its object when it goes; a null one holds
 * nothing (a failed request).
 */
#pragma once

#include <cstdlib>
#include <memory>

namespace Capture::Service {

struct Xcb_free
{
    void operator()(void *p) const { free(p); }
};

template <typename T>
using Xcb_reply = std::unique_ptr<T, Xcb_free>;

} /* namespace Capture::Service */
