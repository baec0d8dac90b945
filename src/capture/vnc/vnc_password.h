// SPDX-License-Identifier: Apache-2.0
/*
 * The password of VNC authentication, read only while a handshake needs it.
 *
 * It comes from a file (the service's --vnc-password-file: its first line,
 * without the line end) or, without a file, from the environment variable
 * TARNIC_VNC_PASSWORD. A file that other users may read or change (one
 * open to them, or owned by another user than the service's or root) is
 * refused, when the service starts and again at each reading. A Vnc_secret
 * wipes its bytes when it goes; nothing here logs, prints or copies the
 * password elsewhere.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Capture::Service {

extern char const vnc_password_variable[]; /* "TARNIC_VNC_PASSWORD" */

/* the bytes of VNC authentication's challenge, and of its response */
enum : unsigned { VNC_CHALLENGE_LEN = 16 };

class Vnc_secret
{
public:
    enum : size_t { MAX_LEN = 255 };

private:
    char _text[MAX_LEN + 1]{};
    size_t _len = 0;

    friend void read_vnc_password(std::string const &, Vnc_secret &);
    friend bool vnc_auth_response(Vnc_secret const &, uint8_t const (&)[VNC_CHALLENGE_LEN],
                                  uint8_t (&)[VNC_CHALLENGE_LEN]);

public:
    Vnc_secret() = default;
    ~Vnc_secret();

    Vnc_secret(Vnc_secret const &)            = delete;
    Vnc_secret &operator=(Vnc_secret const &) = delete;

    bool empty() const { return _len == 0; }

    /* the bytes, for handing them to the process that answers the server */
    std::string_view bytes() const { return {_text, _len}; }

    /* at most MAX_LEN bytes of `text` */
    void assign(std::string_view text);

    /*
     * A copy from malloc of at most the first `max` bytes, for a library that
     * frees (and wipes) what it is given; nullptr when empty or out of memory.
     */
    char *malloc_copy(size_t max) const;
};

/*
 * Why a password file cannot be used, or "" when it can. Never looks at
 * the content beyond what the check needs.
 */
std::string vnc_password_file_problem(std::string const &file);

/*
 * Fill `secret` from `file` or, when `file` is empty, from the environment;
 * it stays empty when neither gives a password. Throws std::runtime_error
 * with the reason when the file cannot be used.
 */
void read_vnc_password(std::string const &file, Vnc_secret &secret);

} /* namespace Capture::Service */
