// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_auth.h"

#include <gcrypt.h>

#include <mutex>
#include <string.h>

namespace Capture::Service {

namespace {

enum : unsigned { DES_KEY_LEN = 8 };

uint8_t mirrored(uint8_t b)
{
    uint8_t m = 0;
    for (int i = 0; i < 8; i++)
        if (b & (1u << i)) m |= (uint8_t)(0x80u >> i);
    return m;
}

/* libgcrypt wants its version checked once before its first use */
void start_libgcrypt()
{
    static std::once_flag once;
    std::call_once(once, [] { gcry_check_version(nullptr); });
}

/* a cipher handle, closed (and its key wiped) on every way out */
struct Cipher
{
    gcry_cipher_hd_t hd = nullptr;

    ~Cipher()
    {
        if (hd) gcry_cipher_close(hd);
    }
};

} /* anonymous namespace */

bool vnc_auth_response(Vnc_secret const &password, uint8_t const (&challenge)[VNC_CHALLENGE_LEN],
                       uint8_t (&response)[VNC_CHALLENGE_LEN])
{
    start_libgcrypt();

    uint8_t key[DES_KEY_LEN] = {};
    for (size_t i = 0; i < DES_KEY_LEN && i < password._len; i++)
        key[i] = mirrored((uint8_t)password._text[i]);

    Cipher c;
    bool ok = gcry_cipher_open(&c.hd, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0) == 0;
    if (ok) {
        /* a weak key is still set; RFB has no choice of keys */
        gcry_error_t const e = gcry_cipher_setkey(c.hd, key, sizeof(key));
        ok                   = e == 0 || gcry_err_code(e) == GPG_ERR_WEAK_KEY;
    }
    explicit_bzero(key, sizeof(key));
    return ok &&
           gcry_cipher_encrypt(c.hd, response, sizeof(response), challenge, sizeof(challenge)) == 0;
}

} /* namespace Capture::Service */
