// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_source.h"

#include "capture/sources/view_target.h"
#include "capture/vnc/vnc_password.h"

#include <rfb/rfbclient.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <vector>

namespace Capture::Service {

using Protocol::Rect;

namespace {

/*
 * How long a capture waits for the server's answer to its update request.
 *
 * Each capture asks for the changes in its region and, with a
 * non-incremental request for one pixel, forces the server to answer at
 * once: RFB servers (TigerVNC, libvncserver) merge pending requests, so that
 * answer, known by that pixel, carries every change made before the
 * requests arrived. On loopback it comes within a millisecond or two
 * (measured with Xvnc: a static screen answers in about 0.2 ms, a changed
 * 640x480 region in about 2 ms). The bound only matters for a server
 * that holds requests back or a link that is slow: 50 ms is enough for a
 * full 640x480 raw update (1.2 MB) over a 1 Gbit/s LAN with the server's
 * own update deferral (TigerVNC: 1 ms) and scheduling on a loaded machine,
 * and costs a recording at most one frame at 20 frames/s when nothing
 * answers. A capture then shows what has arrived.
 */
constexpr std::chrono::milliseconds answer_bound{50};

/* messages one capture handles at most, so a flooding server cannot hold it */
enum : unsigned { MAX_MESSAGES_PER_CAPTURE = 256 };

/* request rounds of one capture: the first, and one for the rest of a change sent in parts */
enum : unsigned { MAX_ROUNDS = 2 };

/*
 * After the handshake: how long the first whole screen may take, and how
 * long a quiet link means that the server's first burst is over (a few
 * times the answer time on loopback; it costs each new session once).
 */
constexpr std::chrono::milliseconds settle_bound{1000}, settle_quiet{20};

/* seconds libvncclient waits for connect() and for a stalled message */
enum : unsigned { CONNECT_TIMEOUT_S = 5, READ_TIMEOUT_S = 5 };

/* VNC authentication uses the first 8 bytes of the password */
enum : size_t { VNC_AUTH_PASSWORD_LEN = 8 };

/* what a failure says; the texts are defined only here */
enum class Failure {
    UNREACHABLE,
    NOT_RFB,
    REFUSED, /* with the server's reason */
    NO_SECURITY_TYPE,
    NEEDS_PASSWORD,
    PASSWORD_REFUSED,
    HANDSHAKE,
    TOO_LARGE,
    CLOSED,
    BAD_MESSAGE,
};

std::string failure_text(Failure f, std::string const &server, std::string const &reason = "")
{
    std::string const vnc = "the VNC server " + server;
    switch (f) {
    case Failure::UNREACHABLE:
        return "cannot reach the VNC server " + server;
    case Failure::NOT_RFB:
        return server + " does not answer as a VNC server";
    case Failure::REFUSED:
        return vnc + " refuses the connection: " + reason;
    case Failure::NO_SECURITY_TYPE:
        return vnc + " offers no security type we support (None, VNC authentication)";
    case Failure::NEEDS_PASSWORD:
        return vnc + " asks for a password (give it with --vnc-password-file FILE or " +
               vnc_password_variable + ")";
    case Failure::PASSWORD_REFUSED:
        return vnc + " refuses the password";
    case Failure::HANDSHAKE:
        return vnc + " broke off the handshake";
    case Failure::TOO_LARGE:
        return vnc + " has a screen larger than " + std::to_string(Protocol::MAX_AREA) + "x" +
               std::to_string(Protocol::MAX_AREA);
    case Failure::CLOSED:
        return vnc + " closed the connection";
    case Failure::BAD_MESSAGE:
        return vnc + " sent a message that cannot be read";
    }
    return vnc + " failed";
}

/*
 * libvncclient's lines, while this thread runs a handshake (else nullptr):
 * the only place where it tells the reason a server gave for refusing.
 */
thread_local std::string *handshake_lines = nullptr;

enum : size_t { MAX_HANDSHAKE_LINES = 4096, MAX_REASON = 120 };

void keep_handshake_line(char const *format, ...)
{
    if (!handshake_lines || handshake_lines->size() >= MAX_HANDSHAKE_LINES) return;
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    handshake_lines->append(line);
}

/*
 * The reason in libvncclient's "VNC connection failed: REASON" line, as
 * printable ASCII of at most MAX_REASON characters (it is the server's
 * text); "" without such a line.
 */
std::string refusal_reason(std::string const &lines)
{
    static char const marker[] = "VNC connection failed: ";
    size_t const at            = lines.find(marker);
    if (at == std::string::npos) return "";
    std::string reason;
    for (size_t i = at + sizeof(marker) - 1; i < lines.size() && lines[i] != '\n'; i++)
        if (reason.size() < MAX_REASON)
            reason += lines[i] >= 0x20 && lines[i] < 0x7f ? lines[i] : '?';
    return reason;
}

/* libvncclient's log hooks are process-wide: its text goes nowhere, ours says what failed */
void silence_libvncclient()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rfbEnableClientLogging = FALSE;
        rfbClientLog           = keep_handshake_line;
        rfbClientErr           = keep_handshake_line;
    });
}

/* the tag under which a client's data points to its target */
char client_tag;

/*
 * Held through each handshake: libvncclient's DES for VNC authentication
 * keeps its key schedule in static memory, so two sessions authenticating
 * at once on two threads would spoil each other's response.
 */
std::mutex handshake_mutex;

long long area(Rect const &r) { return (long long)r.w * r.h; }

bool contains(Rect const &outer, Rect const &inner)
{
    return !outer.empty() && inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.w <= outer.x + outer.w && inner.y + inner.h <= outer.y + outer.h;
}

} /* anonymous namespace */

class Vnc_target : public View_target
{
private:
    Vnc_source const &_source;
    std::string const _server; /* the address as messages name it */
    rfbClient *_client = nullptr;

    std::vector<uint32_t> _screen{}; /* the remote screen, kept current by libvncclient */

    /* what changed on the remote screen since the previous capture, in its coordinates */
    Rect _changed[3]{};
    bool _everything = true; /* a new or resized screen: all of it */

    /* the screen copy is current in _known (a whole-region answer came) */
    bool _region_known = false;
    Rect _known{};

    /* in the message being read: changed pixels, pixels at all, the probe's pixel, an update's end
     */
    bool _changes_came = false, _pixels_came = false, _probe_came = false;
    bool _update_ended = false;

    /* the pixel whose forced resend is no change unless its value differs */
    Rect _probe{};
    uint32_t _probe_value = 0;

    bool _password_given = false;
    std::string _password_problem{}; /* why the password file could not be read, or "" */

    std::string _failure{}; /* once set, every capture fails with it */

    static Vnc_target &_of(rfbClient *client)
    {
        return *static_cast<Vnc_target *>(rfbClientGetClientData(client, &client_tag));
    }

    [[noreturn]] void _fail(std::string const &line)
    {
        _failure = line;
        throw Capture_error(_failure);
    }

    [[noreturn]] void _fail(Failure f, std::string const &reason = "")
    {
        _fail(failure_text(f, _server, reason));
    }

    /* after libvncclient gave up on a message: did the server go away? */
    bool _peer_closed() const
    {
        char c          = 0;
        ssize_t const n = recv(_client->sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void _note_change(Rect const &r)
    {
        if (r == _probe && _screen[(size_t)r.y * _client->width + r.x] == _probe_value) return;
        _changes_came = true;
        if (_everything) return;

        for (Rect const &c : _changed)
            if (contains(c, r)) return;
        for (Rect &c : _changed)
            if (c.empty()) {
                c = r;
                return;
            }

        /* all three in use: widen the one that grows least */
        Rect *best          = &_changed[0];
        long long best_cost = -1;
        for (Rect &c : _changed) {
            long long const cost = area(bounding_box(c, r)) - area(c);
            if (best_cost < 0 || cost < best_cost) {
                best      = &c;
                best_cost = cost;
            }
        }
        *best = bounding_box(*best, r);
    }

    /* libvncclient's callbacks */

    static rfbBool _on_resize(rfbClient *client)
    {
        Vnc_target &t = _of(client);
        int const max = (int)Protocol::MAX_AREA;
        if (client->width <= 0 || client->height <= 0 || client->width > max ||
            client->height > max)
            return FALSE;
        t._screen.assign((size_t)client->width * client->height, 0);
        /* libvncclient clips every update request to this rectangle */
        client->updateRect.x = client->updateRect.y = 0;
        client->updateRect.w                        = client->width;
        client->updateRect.h                        = client->height;
        client->frameBuffer                         = reinterpret_cast<uint8_t *>(t._screen.data());
        t._everything                               = true;
        t._region_known                             = false;
        t._resized();
        return TRUE;
    }

    static void _on_update(rfbClient *client, int x, int y, int w, int h)
    {
        Vnc_target &t = _of(client);
        if (w <= 0 || h <= 0) return; /* libvncclient's word for a report of the screen's size */
        t._pixels_came = true;
        if (contains(Rect{x, y, w, h}, t._probe)) t._probe_came = true;
        t._note_change(Rect{x, y, w, h});
    }

    static void _on_update_done(rfbClient *client) { _of(client)._update_ended = true; }

    static char *_on_password(rfbClient *client)
    {
        Vnc_target &t = _of(client);
        Vnc_secret secret;
        try {
            read_vnc_password(t._source._password_file, secret);
        } catch (std::runtime_error const &e) {
            t._password_problem = e.what(); /* the handshake fails; _connect says this */
            return nullptr;
        }
        t._password_given = !secret.empty();
        return secret.malloc_copy(VNC_AUTH_PASSWORD_LEN);
    }

    void _connect()
    {
        Vnc_address const &a = _source._address;

        if (!ConnectToRFBServer(_client, a.host.c_str(), (int)a.port)) _fail(Failure::UNREACHABLE);

        bool initialised = false;
        std::string lines;
        {
            std::lock_guard<std::mutex> guard(handshake_mutex);
            handshake_lines = &lines;
            initialised     = InitialiseRFBConnection(_client);
            handshake_lines = nullptr;
        }
        if (!initialised) {
            /* a password file gone bad since the start is said as it is */
            if (!_password_problem.empty()) _fail(_password_problem);
            if (_client->major == 0) _fail(Failure::NOT_RFB);
            std::string const reason = refusal_reason(lines);
            if (_client->authScheme == 0 && !reason.empty()) _fail(Failure::REFUSED, reason);
            if (_client->authScheme == 0) _fail(Failure::NO_SECURITY_TYPE);
            if (_client->authScheme == rfbVncAuth)
                _fail(_password_given ? Failure::PASSWORD_REFUSED : Failure::NEEDS_PASSWORD);
            _fail(Failure::HANDSHAKE);
        }

        _client->width  = _client->si.framebufferWidth;
        _client->height = _client->si.framebufferHeight;
        if (!_on_resize(_client)) _fail(Failure::TOO_LARGE);
        if (!SetFormatAndEncodings(_client)) _fail(Failure::CLOSED);
        _settle();
    }

    /*
     * Ask for what changed in the canvas's area: incrementally where the
     * screen copy is current there, else for all of it. An incremental
     * request alone may wait at the server until something changes, so a
     * non-incremental one for the region's first pixel comes with it; its
     * resend counts as a change only if the pixel's value differs.
     */
    void _request(Rect const &area)
    {
        /* the area's part on the remote screen, in its coordinates */
        Rect const region = intersection(area, Rect{0, 0, _client->width, _client->height});
        bool const moved  = !_region_known || !(region == _known);

        auto send = [&](Rect const &r, bool incremental) {
            if (!SendFramebufferUpdateRequest(_client, r.x, r.y, r.w, r.h, incremental))
                _fail(Failure::CLOSED);
        };

        if (region.empty()) {
            /* still one pixel: the answer tells of a resize that brings the region in */
            _probe       = Rect{0, 0, 1, 1};
            _probe_value = _screen[0];
            send(_probe, false);
        } else if (moved) {
            _probe = Rect{};
            _known = region;
            send(region, false);
        } else {
            _probe       = Rect{region.x, region.y, 1, 1};
            _probe_value = _screen[(size_t)region.y * _client->width + region.x];
            send(region, true);
            send(_probe, false);
        }
    }

    /* handle one message, waiting at most `wait_us` for it; false when none came */
    bool _handle_message(long long wait_us)
    {
        int ready = 0;
        for (int tries = 0; tries < 3; tries++) {
            ready = _client->buffered ? 1 : WaitForMessage(_client, (unsigned)wait_us);
            if (ready >= 0 || errno != EINTR) break;
        }
        if (ready < 0) _fail(Failure::CLOSED);
        if (ready == 0) return false;

        _changes_came = _pixels_came = _probe_came = _update_ended = false;
        if (!HandleRFBServerMessage(_client))
            _fail(_peer_closed() ? Failure::CLOSED : Failure::BAD_MESSAGE);
        return true;
    }

    /*
     * Did the message end an update that answers the latest request? For
     * the whole region, one with pixels; else one with the probe's pixel.
     * Servers also send updates of their own accord: extras alone (cursor,
     * screen size, keyboard lights) or nothing (TigerVNC, at times).
     */
    bool _answer_came() const
    {
        return _update_ended && (_probe.empty() ? _pixels_came : _probe_came);
    }

    /*
     * Right after the handshake a server sends extras and answers the
     * requests libvncclient makes on its own; take the whole screen and
     * let that settle, so that later answers belong to our requests.
     */
    void _settle()
    {
        using Clock         = std::chrono::steady_clock;
        auto const deadline = Clock::now() + settle_bound;
        _probe              = Rect{};
        if (!SendFramebufferUpdateRequest(_client, 0, 0, _client->width, _client->height, FALSE))
            _fail(Failure::CLOSED);

        bool screen_came = false;
        for (unsigned n = 0; n < MAX_MESSAGES_PER_CAPTURE; n++) {
            long long const left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                    .count();
            long long const quiet = std::chrono::microseconds(settle_quiet).count();
            if (left <= 0) break;
            if (!_handle_message(screen_came && quiet < left ? quiet : left)) break;
            if (_answer_came()) screen_came = true;
        }
    }

    /*
     * Request, then apply what arrives until the answer is there, within
     * answer_bound. An answer that brought changes is followed by one more
     * round: a server may send a large change in parts (TigerVNC sizes
     * updates to its estimate of the link). After the answer, what has
     * already arrived is taken without waiting.
     */
    void _refresh(Rect const &area)
    {
        using Clock         = std::chrono::steady_clock;
        auto const deadline = Clock::now() + answer_bound;

        _request(area);
        unsigned rounds = 1;
        bool answered   = false;
        for (unsigned n = 0; n < MAX_MESSAGES_PER_CAPTURE; n++) {
            long long wait_us = 0;
            if (!answered) {
                wait_us =
                    std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                        .count();
                if (wait_us <= 0) break;
            }
            if (!_handle_message(wait_us)) break;
            if (!_answer_came() || answered) continue;

            bool const whole_region = _probe.empty();
            if (whole_region && _pixels_came) _region_known = true;
            bool const changed = whole_region ? _pixels_came : _changes_came;
            if (changed && rounds < MAX_ROUNDS) {
                _request(area);
                rounds++;
            } else {
                answered = true;
            }
        }
    }

    Screen_size _screen_size() override { return {_client->width, _client->height}; }

    uint32_t const *_own_screen() override { return _screen.data(); }

    /* bring the screen copy up to date in the canvas's area and copy what changed into it */
    Screen_changes _fill(Canvas const &canvas, bool whole) override
    {
        if (!_failure.empty()) throw Capture_error(_failure);
        _refresh(canvas.area);

        Screen_changes result{};
        if (whole || _everything) {
            result.rects[0] = Rect{0, 0, _client->width, _client->height};
        } else {
            unsigned used = 0;
            for (Rect const &c : _changed)
                if (!c.empty()) result.rects[used++] = c;
        }
        for (Rect const &r : result.rects)
            _copy_from(_screen.data(), (unsigned)_client->width, canvas, r);

        for (Rect &c : _changed) c = Rect{};
        _everything = false;
        return result;
    }

public:
    Vnc_target(Vnc_source const &source, Pixels const &pixels, View_spec const &view)
        : View_target(pixels, view),
          _source(source),
          _server(source._address.text())
    {
        /* 8 bits for each of 3 samples, 4 bytes a pixel: true colour */
        _client = rfbGetClient(8, 3, 4);
        if (!_client) throw Capture_error("no memory for a VNC client");
        rfbClientSetClientData(_client, &client_tag, this);

        /* the buffer's layout: blue in the lowest byte, little-endian */
        _client->format.bigEndian  = FALSE;
        _client->format.trueColour = TRUE;
        _client->format.redShift   = 16;
        _client->format.greenShift = 8;
        _client->format.blueShift  = 0;

        /* lossless only; raw where the link is loopback, where encoding costs more than it saves */
        bool const loopback = source._address.host == "localhost" ||
                              source._address.host.rfind("127.", 0) == 0 ||
                              source._address.host == "::1";
        _client->appData.encodingsString = loopback ? "copyrect raw" : "copyrect zrle hextile raw";
        _client->appData.enableJPEG      = FALSE;
        _client->appData.useRemoteCursor = TRUE; /* the cursor stays out of the screen's pixels */
        _client->appData.shareDesktop    = TRUE;
        _client->appData.viewOnly        = TRUE;
        _client->canHandleNewFBSize      = TRUE;
        _client->connectTimeout          = CONNECT_TIMEOUT_S;
        _client->readTimeout             = READ_TIMEOUT_S;

        _client->MallocFrameBuffer         = _on_resize;
        _client->GotFrameBufferUpdate      = _on_update;
        _client->FinishedFrameBufferUpdate = _on_update_done;
        _client->GetPassword               = _on_password;

        uint32_t const schemes[] = {rfbNoAuth, rfbVncAuth};
        SetClientAuthSchemes(_client, schemes, 2);

        try {
            _connect();
        } catch (...) {
            rfbClientCleanup(_client);
            throw;
        }
    }

    ~Vnc_target() override { rfbClientCleanup(_client); }

    Vnc_target(Vnc_target const &)            = delete;
    Vnc_target &operator=(Vnc_target const &) = delete;
};

Vnc_source::Vnc_source(std::string const &address, std::string const &password_file)
    : _address([&] {
          std::optional<Vnc_address> const a = parse_vnc_address(address);
          if (!a)
              throw Source_error("vnc source: '" + address +
                                 "' is no VNC address (HOST[:DISPLAY] or HOST::PORT, IPv6 in "
                                 "brackets)");
          return *a;
      }()),
      _password_file(password_file)
{
    if (!password_file.empty()) {
        std::string const problem = vnc_password_file_problem(password_file);
        if (!problem.empty()) throw Source_error(problem);
    }
    silence_libvncclient();
}

std::unique_ptr<Source::Target> Vnc_source::target(Pixels const &pixels, View_spec const &view)
{
    return std::make_unique<Vnc_target>(*this, pixels, view);
}

void Vnc_source::sandbox_needs(Sandbox::Rules &rules) const
{
    rules.connect_ports.push_back(uint16_t(_address.port));
    if (!_password_file.empty()) rules.read.push_back(_password_file);
}

std::string Vnc_source::description() const
{
    std::string const password = !_password_file.empty() ? "password from " + _password_file
                                 : getenv(vnc_password_variable)
                                     ? std::string("password from ") + vnc_password_variable
                                     : std::string("no password");
    return "vnc " + _address.text() + " (" + password + ")";
}

} /* namespace Capture::Service */
