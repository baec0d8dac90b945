// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/rfb_handshake.h"

#include "capture/vnc/vnc_auth.h"
#include "capture/vnc/vnc_failure.h"
#include "capture/vnc/vnc_limits.h"

#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace Capture::Service {

namespace {

// Speaks the client's half of RFB over one socket: each step leaves the stream at the start of the
// next message or throws. rfb_handshake() builds one Handshake and calls version(), security(),
// authenticate() when VNC authentication was chosen, then result(); the order is the protocol's,
// and the agreed minor version is handed on because it decides which messages exist. The steps
// share read() and write(), which wait for the socket in _wait() against one deadline. Numbers on
// the wire are big-endian.
enum : uint32_t { SECURITY_INVALID = 0, SECURITY_NONE = 1, SECURITY_VNC = 2 };

enum : size_t { VERSION_LEN = 12, SERVER_INIT_LEN = 24, MAX_REASON = 120 };

class Handshake
{
private:
    int const _fd;
    std::string const &_server;
    // Set once at construction, so waits in one step shorten what is left for the next instead of
    // each starting a new bound.
    std::chrono::steady_clock::time_point const _deadline =
        std::chrono::steady_clock::now() + HANDSHAKE_BOUND;

    /* wait until the socket is ready for `events` within the deadline */
    void _wait(short events)
    {
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                _deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) vnc_fail(Vnc_failure::HANDSHAKE_TIMEOUT, _server);
            pollfd p{_fd, events, 0};
            // The cast above rounds down, so one is added: with 12.7 ms left, left is 12 and poll
            // gets 13, waking after the deadline and not just before it. A timeout or EINTR goes
            // round the loop, where left is computed again.
            int const n = poll(&p, 1, (int)left.count() + 1);
            if (n > 0) return;
            if (n < 0 && errno != EINTR) vnc_fail(Vnc_failure::HANDSHAKE, _server);
        }
    }

public:
    Handshake(int fd, std::string const &server) : _fd(fd), _server(server) {}

    /* exactly n bytes; `closed` is what the end of the stream means here */
    void read(void *to, size_t n, Vnc_failure closed = Vnc_failure::HANDSHAKE)
    {
        auto *p = static_cast<uint8_t *>(to);
        while (n) {
            // MSG_DONTWAIT keeps a blocking descriptor from waiting here, outside the deadline;
            // EAGAIN moves the wait to _wait(), and EINTR falls through to another try.
            ssize_t const got = recv(_fd, p, n, MSG_DONTWAIT);
            if (got > 0) {
                p += got;
                n -= (size_t)got;
            } else if (got == 0) {
                vnc_fail(closed, _server);
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                _wait(POLLIN);
            } else if (errno != EINTR) {
                vnc_fail(closed, _server);
            }
        }
    }

    uint32_t read_u32()
    {
        uint8_t b[4];
        read(b, 4);
        return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
    }

    /* a text of `len` bytes, the first MAX_REASON kept printable; the rest is left unread */
    std::string read_reason(uint32_t len)
    {
        // Stopping at MAX_REASON leaves the stream in the middle of the text, which works because
        // each caller goes on to fail.
        std::string reason;
        while (len && reason.size() < MAX_REASON) {
            char c = 0;
            read(&c, 1);
            len--;
            reason += c >= 0x20 && c < 0x7f ? c : '?';
        }
        return reason;
    }

    /* drop `len` bytes */
    void skip(uint64_t len)
    {
        char scrap[4096];
        while (len) {
            size_t const n = len < sizeof(scrap) ? (size_t)len : sizeof(scrap);
            read(scrap, n);
            len -= n;
        }
    }

    void write(void const *from, size_t n)
    {
        auto const *p = static_cast<uint8_t const *>(from);
        while (n) {
            // MSG_NOSIGNAL turns a closed peer into EPIPE, reported as a failure below, where
            // SIGPIPE would by default end the process.
            ssize_t const put = send(_fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put > 0) {
                p += put;
                n -= (size_t)put;
            } else if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                _wait(POLLOUT);
            } else if (put < 0 && errno != EINTR) {
                vnc_fail(Vnc_failure::HANDSHAKE, _server);
            }
        }
    }

    /* "RFB 003.008\n": the minor version we answer with, 3, 7 or 8 */
    int version()
    {
        char v[VERSION_LEN + 1] = {};
        read(v, VERSION_LEN, Vnc_failure::NOT_RFB);
        unsigned major = 0, minor = 0;
        char end = 0;
        // The extra zero byte of v ends the string for sscanf; the third conversion proves that a
        // newline directly follows the minor number.
        if (sscanf(v, "RFB %3u.%3u%c", &major, &minor, &end) != 3 || end != '\n' || major < 3)
            vnc_fail(Vnc_failure::NOT_RFB, _server);
        // The answer is a version both sides know: 3.889 or 4.0 gives 8, 3.7 stays 7, and 3.5,
        // like anything else below 3.7, falls back to 3.
        int const agreed = major > 3 || minor >= 8 ? 8 : minor == 7 ? 7 : 3;
        char answer[VERSION_LEN + 1];
        snprintf(answer, sizeof(answer), "RFB 003.%03d\n", agreed);
        write(answer, VERSION_LEN);
        return agreed;
    }

    /* the security type the server and we agree on */
    uint32_t security(int minor)
    {
        if (minor == 3) {
            // In 3.3 the server decides the type alone and expects no reply; from 3.7 on it sends
            // a list, and the choice is written back.
            uint32_t const type = read_u32();
            if (type == SECURITY_INVALID)
                vnc_fail(Vnc_failure::REFUSED, _server, read_reason(read_u32()));
            if (type != SECURITY_NONE && type != SECURITY_VNC)
                vnc_fail(Vnc_failure::NO_SECURITY_TYPE, _server);
            return type;
        }
        uint8_t count = 0;
        read(&count, 1);
        if (count == 0) vnc_fail(Vnc_failure::REFUSED, _server, read_reason(read_u32()));
        uint8_t types[255];
        read(types, count);
        bool none = false, vnc = false;
        for (unsigned i = 0; i < count; i++) {
            none = none || types[i] == SECURITY_NONE;
            vnc  = vnc || types[i] == SECURITY_VNC;
        }
        if (!none && !vnc) vnc_fail(Vnc_failure::NO_SECURITY_TYPE, _server);
        // None wins when both are offered, so no password is asked for.
        uint8_t const chosen = none ? SECURITY_NONE : SECURITY_VNC;
        write(&chosen, 1);
        return chosen;
    }

    void authenticate(Vnc_password_reader const &password)
    {
        Vnc_secret secret;
        password(secret);
        // Checked before the challenge is read, since without a password there is no response to
        // send.
        if (secret.empty()) vnc_fail(Vnc_failure::NEEDS_PASSWORD, _server);

        uint8_t challenge[VNC_CHALLENGE_LEN], response[VNC_CHALLENGE_LEN];
        read(challenge, sizeof(challenge));
        if (!vnc_auth_response(secret, challenge, response))
            vnc_fail(Vnc_failure::NO_CIPHER, _server);
        write(response, sizeof(response));
    }

    /* SecurityResult, where the version has one */
    void result(int minor, uint32_t security)
    {
        // Before 3.8 a server sends no result after None; reading one here would wait for bytes
        // that do not come, as the server waits for ClientInit.
        if (security == SECURITY_NONE && minor < 8) return;
        uint32_t const status = read_u32();
        if (status == 0) return;
        // A reason follows a failure from 3.8 on; older versions send just the status.
        std::string const reason = minor >= 8 ? read_reason(read_u32()) : "";
        if (security == SECURITY_VNC) vnc_fail(Vnc_failure::PASSWORD_REFUSED, _server);
        vnc_fail(Vnc_failure::REFUSED, _server, reason.empty() ? "no reason given" : reason);
    }
};

} /* anonymous namespace */

Rfb_server_init rfb_handshake(int fd, std::string const &server,
                              Vnc_password_reader const &password)
{
    Handshake h(fd, server);
    Rfb_server_init init{};
    init.minor    = h.version();
    init.security = h.security(init.minor);
    if (init.security == SECURITY_VNC) h.authenticate(password);
    h.result(init.minor, init.security);

    uint8_t const shared = 1; /* others stay connected */
    h.write(&shared, 1);

    uint8_t si[SERVER_INIT_LEN];
    h.read(si, sizeof(si));
    // Big-endian: bytes 0x07 0x80 give 7 * 256 + 128 = 1920. Bytes 4 to 19, the server's pixel
    // format, are not used here.
    init.w = (unsigned)si[0] << 8 | si[1];
    init.h = (unsigned)si[2] << 8 | si[3];
    uint32_t const name_len =
        (uint32_t)si[20] << 24 | (uint32_t)si[21] << 16 | (uint32_t)si[22] << 8 | si[23];
    h.skip(name_len);

    std::string const size = std::to_string(init.w) + "x" + std::to_string(init.h);
    if (init.w == 0 || init.h == 0) vnc_fail(Vnc_failure::NO_SCREEN, server, size);
    if (init.w > Protocol::MAX_AREA || init.h > Protocol::MAX_AREA)
        vnc_fail(Vnc_failure::TOO_LARGE, server, size);
    return init;
}

} /* namespace Capture::Service */
