// SPDX-License-Identifier: Apache-2.0
/*
 * The response of VNC authentication to a server's 16-byte challenge: the
 * challenge encrypted with DES in ECB mode under a key made of the
 * password's first 8 bytes (zero-padded), each byte's bits mirrored, as
 * RFB defines it.
 *
 * The cipher is libgcrypt's; each call has its own cipher handle, so
 * sessions on several threads authenticate at once without sharing state.
 */
#pragma once

#include "capture/vnc/vnc_password.h"

#include <cstdint>

namespace Capture::Service {

/* false when libgcrypt cannot encrypt (e.g. DES disabled by its FIPS mode) */
bool vnc_auth_response(Vnc_secret const &password, uint8_t const (&challenge)[VNC_CHALLENGE_LEN],
                       uint8_t (&response)[VNC_CHALLENGE_LEN]);

} /* namespace Capture::Service */
