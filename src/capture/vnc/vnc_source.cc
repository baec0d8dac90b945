// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_source.h"

#include "capture/sources/view_target.h"
#include "capture/vnc/read_deadline.h"
#include "capture/vnc/rfb_handshake.h"
#include "capture/vnc/vnc_failure.h"
#include "capture/vnc/vnc_limits.h"
#include "capture/vnc/vnc_password.h"

#include <rfb/rfbclient.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <sys/mman.h>
#include <sys/socket.h>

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

/* changed pixels of an answer that no server sends in parts (64 KiB: 128 x 128) */
enum : long long { SMALL_CHANGE = 128 * 128 };

/*
 * After the handshake: how long the first whole screen may take, and how
 * long a quiet link means that the server's first burst is over (a few
 * times the answer time on loopback; it costs each new session once).
 */
constexpr std::chrono::milliseconds settle_bound{1000}, settle_quiet{20};

/*
 * Seconds libvncclient waits for connect(). It has no bound of its own for
 * a message: ours (capture/vnc/read_deadline.h) spans the whole message,
 * where its bound would count waits, however short, as it reads.
 */
enum : unsigned { CONNECT_TIMEOUT_S = 5, NO_READ_TIMEOUT = 0 };

/*
 * What a session's link to its server holds besides the client itself, in
 * bytes per pixel of the remote screen: our copy of it, the remote cursor
 * (libvncclient keeps its pixels and mask, and checks it against the
 * screen's size), and for the compressed encoding the buffer its decoder
 * inflates a rectangle into (twice the rectangle's pixels, a rectangle at
 * most the screen).
 */
enum : uint64_t { SCREEN_BYTES = 4, CURSOR_BYTES = 5, INFLATE_BYTES = 8, ZLIB_RAM = 320 * 1024 };

/* libvncclient's log hooks are process-wide: its text goes nowhere, ours says what failed */
void ignore_line(char const *, ...) {}

void silence_libvncclient()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rfbEnableClientLogging = FALSE;
        rfbClientLog           = ignore_line;
        rfbClientErr           = ignore_line;
    });
}

/*
 * The copy of a remote screen: mapped on its own, so that pages the server
 * never paints are never touched and all of it goes back to the system
 * when it goes, whatever malloc keeps.
 */
class Screen_copy
{
private:
    uint32_t *_pixels = nullptr;
    size_t _bytes     = 0;

public:
    Screen_copy() = default;
    ~Screen_copy() { reset(); }

    Screen_copy(Screen_copy const &)            = delete;
    Screen_copy &operator=(Screen_copy const &) = delete;

    bool allocate(uint64_t pixels)
    {
        reset();
        void *const p =
            mmap(nullptr, pixels * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        _pixels = static_cast<uint32_t *>(p);
        _bytes  = pixels * 4;
        return true;
    }

    void reset()
    {
        if (_pixels) munmap(_pixels, _bytes);
        _pixels = nullptr;
        _bytes  = 0;
    }

    uint32_t *get() const { return _pixels; }
    uint32_t &operator[](size_t i) const { return _pixels[i]; }
};

/*
 * The messages of plain RFB, as libvncclient's handshake records them for
 * a server that announces no others; it sends only what is listed there.
 */
rfbSupportedMessages rfb_standard_messages()
{
    rfbSupportedMessages m{};
    for (int type : {rfbSetPixelFormat, rfbSetEncodings, rfbFramebufferUpdateRequest, rfbKeyEvent,
                     rfbPointerEvent, rfbClientCutText})
        m.client2server[type / 8] |= (uint8_t)(1 << (type % 8));
    for (int type : {rfbFramebufferUpdate, rfbSetColourMapEntries, rfbBell, rfbServerCutText})
        m.server2client[type / 8] |= (uint8_t)(1 << (type % 8));
    return m;
}

/* the tag under which a client's data points to its target */
char client_tag;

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
    bool const _compressed; /* the link is not loopback: the compressed encoding is offered */

    /* the remote screen, kept current by libvncclient, and its share of the service's budget */
    Screen_copy _screen{};
    std::optional<Ram_charge> _screen_charge{};
    std::string _refusal{}; /* why a screen (or a new size of it) was refused, or "" */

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

    /*
     * The region the latest request asked for, on the remote screen; whether
     * a rectangle since covered it, and how many of its pixels changed since
     */
    Rect _asked{};
    bool _asked_covered      = false;
    long long _asked_changed = 0;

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

    [[noreturn]] void _fail(Vnc_failure f, std::string const &detail = "")
    {
        _fail(vnc_failure_text(f, _server, detail));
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
        if (contains(r, _asked)) _asked_covered = true;
        _asked_changed += area(intersection(r, _asked));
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
        std::string const size =
            std::to_string(client->width) + "x" + std::to_string(client->height);
        if (client->width <= 0 || client->height <= 0) {
            t._refusal = vnc_failure_text(Vnc_failure::NO_SCREEN, t._server, size);
            return FALSE;
        }
        if (client->width > max || client->height > max) {
            t._refusal = vnc_failure_text(Vnc_failure::TOO_LARGE, t._server, size);
            return FALSE;
        }

        /* the old screen and its charge go first, so that a new size is charged alone */
        t._screen.reset();
        t._screen_charge.reset();
        uint64_t const pixels = (uint64_t)client->width * client->height;
        uint64_t const cost   = sizeof(rfbClient) + pixels * (SCREEN_BYTES + CURSOR_BYTES) +
                              (t._compressed ? ZLIB_RAM + pixels * INFLATE_BYTES : 0);
        if (t._buffer().budget) {
            std::optional<Ram_charge> charge = t._buffer().budget->charge(cost);
            if (!charge) {
                t._refusal = vnc_failure_text(Vnc_failure::OVER_BUDGET, t._server, size);
                return FALSE;
            }
            t._screen_charge.emplace(std::move(*charge));
        }
        if (!t._screen.allocate(pixels)) {
            t._refusal =
                "no memory for the copy of the VNC server " + t._server + "'s screen of " + size;
            return FALSE;
        }
        /* libvncclient clips every update request to this rectangle */
        client->updateRect.x = client->updateRect.y = 0;
        client->updateRect.w                        = client->width;
        client->updateRect.h                        = client->height;
        client->frameBuffer                         = reinterpret_cast<uint8_t *>(t._screen.get());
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

    /*
     * The remote cursor's shape is of no use here (it stays out of the
     * pixels); libvncclient would keep it, and drop it unfreed when the
     * next comes or its reading fails, so it goes at once and with the
     * client.
     */
    static void _drop_cursor(rfbClient *client)
    {
        free(client->rcSource);
        free(client->rcMask);
        client->rcSource = nullptr;
        client->rcMask   = nullptr;
    }

    static void _on_cursor(rfbClient *client, int, int, int, int, int) { _drop_cursor(client); }

    /* on `fd`, a socket connected to the server, or (-1) on a connection made here */
    void _connect(int fd)
    {
        Vnc_address const &a = _source._address;

        if (fd >= 0)
            _client->sock = fd;
        else if (!ConnectToRFBServer(_client, a.host.c_str(), (int)a.port))
            _fail(Vnc_failure::UNREACHABLE);

        Rfb_server_init init{};
        try {
            init = rfb_handshake(_client->sock, _server, _source._password_file);
        } catch (Capture_error const &e) {
            _fail(e.what());
        }

        /* what libvncclient's own handshake would have left */
        _client->supportedMessages    = rfb_standard_messages();
        _client->major                = 3;
        _client->minor                = init.minor;
        _client->authScheme           = init.security;
        _client->si.framebufferWidth  = (uint16_t)init.w;
        _client->si.framebufferHeight = (uint16_t)init.h;
        _client->width                = (int)init.w;
        _client->height               = (int)init.h;
        if (!_on_resize(_client)) _fail(_refusal);
        if (!SetFormatAndEncodings(_client)) _fail(Vnc_failure::CLOSED);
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
        _asked            = region;
        _asked_covered    = false;
        _asked_changed    = 0;

        auto send = [&](Rect const &r, bool incremental) {
            if (!SendFramebufferUpdateRequest(_client, r.x, r.y, r.w, r.h, incremental))
                _fail(Vnc_failure::CLOSED);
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

    /*
     * Handle one message, waiting at most `wait_us` for it to begin, and
     * until `limit` for all of it; false when none came.
     */
    bool _handle_message(long long wait_us, Read_deadline::Clock::time_point limit)
    {
        int ready = 0;
        for (int tries = 0; tries < 3; tries++) {
            ready = _client->buffered ? 1 : WaitForMessage(_client, (unsigned)wait_us);
            if (ready >= 0 || errno != EINTR) break;
        }
        if (ready < 0) _fail(Vnc_failure::CLOSED);
        if (ready == 0) return false;

        _changes_came = _pixels_came = _probe_came = _update_ended = false;
        Read_deadline const deadline(_client->sock, limit);
        bool const handled = HandleRFBServerMessage(_client);
        if (deadline.passed()) _fail(Vnc_failure::TOO_SLOW); /* the socket is shut now */
        if (handled) return true;
        if (!_refusal.empty()) _fail(_refusal);
        _fail(_peer_closed() ? Vnc_failure::CLOSED : Vnc_failure::BAD_MESSAGE);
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
        auto const limit    = deadline + ANSWER_LIMIT;
        _probe              = Rect{};
        if (!SendFramebufferUpdateRequest(_client, 0, 0, _client->width, _client->height, FALSE))
            _fail(Vnc_failure::CLOSED);

        bool screen_came = false;
        for (unsigned n = 0; n < MAX_MESSAGES_PER_CAPTURE; n++) {
            long long const left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                    .count();
            long long const quiet = std::chrono::microseconds(settle_quiet).count();
            if (left <= 0) break;
            if (!_handle_message(screen_came && quiet < left ? quiet : left, limit)) break;
            if (_answer_came()) screen_came = true;
        }
    }

    /*
     * Request, then apply what arrives until the answer is there, within
     * answer_bound, and all of a message begun within ANSWER_LIMIT. An
     * answer is complete when a rectangle of it covers the region or its
     * changes are small; else the server may have sent a large change in
     * parts (TigerVNC sizes updates to its estimate of the link: seen under
     * load, the first 200 of 480 changed rows), and one more round asks for
     * the rest. So a changing screen costs one round a frame unless most of
     * it changes. After the answer, what has already arrived is taken
     * without waiting.
     */
    void _refresh(Rect const &area)
    {
        using Clock         = std::chrono::steady_clock;
        auto const start    = Clock::now();
        auto const deadline = start + answer_bound;
        auto const limit    = start + ANSWER_LIMIT;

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
            if (!_handle_message(wait_us, limit)) break;
            if (!_answer_came() || answered) continue;

            if (_probe.empty() && _pixels_came) _region_known = true;
            bool const partial = !_asked_covered && _asked_changed > SMALL_CHANGE;
            if (partial && rounds < MAX_ROUNDS) {
                _request(area);
                rounds++;
            } else {
                answered = true;
            }
        }
    }

    Screen_size _screen_size() override { return {_client->width, _client->height}; }

    uint32_t const *_own_screen() override { return _screen.get(); }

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
            _copy_from(_screen.get(), (unsigned)_client->width, canvas, r);

        for (Rect &c : _changed) c = Rect{};
        _everything = false;
        return result;
    }

public:
    Vnc_target(Vnc_source const &source, Pixels const &pixels, View_spec const &view, int fd)
        : View_target(pixels, view),
          _source(source),
          _server(source._address.text()),
          _compressed(!source._address.loopback())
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

        /*
         * Lossless, and no more decoders than needed: raw where the link is
         * loopback, where encoding costs more than it saves, else ZRLE.
         */
        _client->appData.encodingsString = _compressed ? "copyrect zrle raw" : "copyrect raw";
        _client->appData.enableJPEG      = FALSE;
        _client->appData.useRemoteCursor = TRUE; /* the cursor stays out of the screen's pixels */
        _client->appData.shareDesktop    = TRUE;
        _client->appData.viewOnly        = TRUE;
        _client->canHandleNewFBSize      = TRUE;
        _client->connectTimeout          = CONNECT_TIMEOUT_S;
        _client->readTimeout             = NO_READ_TIMEOUT;

        _client->MallocFrameBuffer         = _on_resize;
        _client->GotFrameBufferUpdate      = _on_update;
        _client->FinishedFrameBufferUpdate = _on_update_done;
        _client->GotCursorShape            = _on_cursor;

        try {
            _connect(fd);
        } catch (...) {
            _drop_cursor(_client);
            rfbClientCleanup(_client);
            throw;
        }
    }

    ~Vnc_target() override
    {
        _drop_cursor(_client);
        rfbClientCleanup(_client);
    }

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
    return std::make_unique<Vnc_target>(*this, pixels, view, -1);
}

std::unique_ptr<Source::Target> Vnc_source::target_on(int fd, Pixels const &pixels,
                                                      View_spec const &view)
{
    return std::make_unique<Vnc_target>(*this, pixels, view, fd);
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
