// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_link.h"

#include "capture/vnc/read_deadline.h"
#include "capture/vnc/vnc_failure.h"
#include "capture/vnc/vnc_limits.h"

#include <rfb/rfbclient.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace Capture::Service {

using Protocol::Rect;

namespace {

/*
 * How long a refresh waits for the server's answer to its update request.
 *
 * Each refresh asks for the changes in its area and, with a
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
 * answers. A refresh then shows what has arrived.
 */
constexpr std::chrono::milliseconds answer_bound{50};

/* messages one refresh handles at most, so a flooding server cannot hold it */
enum : unsigned { MAX_MESSAGES_PER_CAPTURE = 256 };

/* request rounds of one refresh: the first, and one for the rest of a change sent in parts */
enum : unsigned { MAX_ROUNDS = 2 };

/* changed pixels of an answer that no server sends in parts (64 KiB: 128 x 128) */
enum : long long { SMALL_CHANGE = 128 * 128 };

/*
 * After the handshake: how long a quiet link means that the server's first
 * burst is over (a few times the answer time on loopback; it costs each new
 * session once).
 */
constexpr std::chrono::milliseconds settle_quiet{20};

/*
 * libvncclient has no bound of its own for a message: ours
 * (capture/vnc/read_deadline.h) spans the whole message, where its bound
 * would count waits, however short, as it reads.
 */
enum : unsigned { NO_READ_TIMEOUT = 0 };

/* bytes per pixel of the remote screen, see vnc_screen_cost */
enum : uint64_t { SCREEN_BYTES = 4, CURSOR_BYTES = 5, INFLATE_BYTES = 8, ZLIB_RAM = 320 * 1024 };

void ignore_line(char const *, ...) {}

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

/* the tag under which a client's data points to its link */
char client_tag;

long long area(Rect const &r) { return (long long)r.w * r.h; }

bool contains(Rect const &outer, Rect const &inner)
{
    return !outer.empty() && inner.x >= outer.x && inner.y >= outer.y &&
           inner.x + inner.w <= outer.x + outer.w && inner.y + inner.h <= outer.y + outer.h;
}

} /* anonymous namespace */

void silence_libvncclient()
{
    static std::once_flag once;
    std::call_once(once, [] {
        rfbEnableClientLogging = FALSE;
        rfbClientLog           = ignore_line;
        rfbClientErr           = ignore_line;
    });
}

uint64_t vnc_screen_cost(uint64_t pixels, bool compressed)
{
    return sizeof(rfbClient) + pixels * (SCREEN_BYTES + CURSOR_BYTES) +
           (compressed ? ZLIB_RAM + pixels * INFLATE_BYTES : 0);
}

struct Vnc_link::Client
{
    std::string const server; /* the address as messages name it */
    Vnc_screen_memory &memory;
    rfbClient *client = nullptr;
    uint32_t *screen  = nullptr; /* the copy, from memory */
    std::string refusal{};       /* why a screen (or a new size of it) was refused, or "" */

    /* what changed on the remote screen since the previous refresh, in its coordinates */
    Rect changed[3]{};
    bool everything = true; /* a new or resized screen: all of it */
    bool resized    = false;

    /* the screen copy is current in `known` (a whole-region answer came) */
    bool region_known = false;
    Rect known{};

    /* in the message being read: changed pixels, pixels at all, the probe's pixel, an update's end
     */
    bool changes_came = false, pixels_came = false, probe_came = false;
    bool update_ended = false;

    /* the pixel whose forced resend is no change unless its value differs */
    Rect probe{};
    uint32_t probe_value = 0;

    /*
     * The region the latest request asked for, on the remote screen; whether
     * a rectangle since covered it, and how many of its pixels changed since
     */
    Rect asked{};
    bool asked_covered      = false;
    long long asked_changed = 0;

    std::string failure{}; /* once set, every refresh fails with it */

    Client(std::string const &server, Vnc_screen_memory &memory) : server(server), memory(memory) {}

    static Client &of(rfbClient *client)
    {
        return *static_cast<Client *>(rfbClientGetClientData(client, &client_tag));
    }

    [[noreturn]] void fail(std::string const &line)
    {
        failure = line;
        throw Capture_error(failure);
    }

    [[noreturn]] void fail(Vnc_failure f, std::string const &detail = "")
    {
        fail(vnc_failure_text(f, server, detail));
    }

    /* after libvncclient gave up on a message: did the server go away? */
    bool peer_closed() const
    {
        char c          = 0;
        ssize_t const n = recv(client->sock, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void note_change(Rect const &r)
    {
        if (r == probe && screen[(size_t)r.y * client->width + r.x] == probe_value) return;
        if (contains(r, asked)) asked_covered = true;
        asked_changed += area(intersection(r, asked));
        changes_came = true;
        if (everything) return;

        for (Rect const &c : changed)
            if (contains(c, r)) return;
        for (Rect &c : changed)
            if (c.empty()) {
                c = r;
                return;
            }

        /* all three in use: widen the one that grows least */
        Rect *best          = &changed[0];
        long long best_cost = -1;
        for (Rect &c : changed) {
            long long const cost = area(bounding_box(c, r)) - area(c);
            if (best_cost < 0 || cost < best_cost) {
                best      = &c;
                best_cost = cost;
            }
        }
        *best = bounding_box(*best, r);
    }

    /* libvncclient's callbacks */

    static rfbBool on_resize(rfbClient *client)
    {
        Client &c     = of(client);
        int const max = (int)Protocol::MAX_AREA;
        std::string const size =
            std::to_string(client->width) + "x" + std::to_string(client->height);
        if (client->width <= 0 || client->height <= 0) {
            c.refusal = vnc_failure_text(Vnc_failure::NO_SCREEN, c.server, size);
            return FALSE;
        }
        if (client->width > max || client->height > max) {
            c.refusal = vnc_failure_text(Vnc_failure::TOO_LARGE, c.server, size);
            return FALSE;
        }
        client->frameBuffer = nullptr;
        c.screen = c.memory.provide((unsigned)client->width, (unsigned)client->height, c.refusal);
        if (!c.screen) return FALSE;

        /* libvncclient clips every update request to this rectangle */
        client->updateRect.x = client->updateRect.y = 0;
        client->updateRect.w                        = client->width;
        client->updateRect.h                        = client->height;
        client->frameBuffer                         = reinterpret_cast<uint8_t *>(c.screen);
        c.everything                                = true;
        c.resized                                   = true;
        c.region_known                              = false;
        return TRUE;
    }

    static void on_update(rfbClient *client, int x, int y, int w, int h)
    {
        Client &c = of(client);
        if (w <= 0 || h <= 0) return; /* libvncclient's word for a report of the screen's size */
        c.pixels_came = true;
        if (contains(Rect{x, y, w, h}, c.probe)) c.probe_came = true;
        c.note_change(Rect{x, y, w, h});
    }

    static void on_update_done(rfbClient *client) { of(client).update_ended = true; }

    /*
     * The remote cursor's shape is of no use here (it stays out of the
     * pixels); libvncclient would keep it, and drop it unfreed when the
     * next comes or its reading fails, so it goes at once and with the
     * client.
     */
    static void drop_cursor(rfbClient *client)
    {
        free(client->rcSource);
        free(client->rcMask);
        client->rcSource = nullptr;
        client->rcMask   = nullptr;
    }

    static void on_cursor(rfbClient *client, int, int, int, int, int) { drop_cursor(client); }

    void start(int fd, bool compressed, Vnc_password_reader const &password)
    {
        /* 8 bits for each of 3 samples, 4 bytes a pixel: true colour */
        client = rfbGetClient(8, 3, 4);
        if (!client) {
            close(fd);
            throw Capture_error("no memory for a VNC client");
        }
        rfbClientSetClientData(client, &client_tag, this);
        client->sock = fd;

        /* the buffer's layout: blue in the lowest byte, little-endian */
        client->format.bigEndian  = FALSE;
        client->format.trueColour = TRUE;
        client->format.redShift   = 16;
        client->format.greenShift = 8;
        client->format.blueShift  = 0;

        /*
         * Lossless, and no more decoders than needed: raw where the link is
         * loopback, where encoding costs more than it saves, else ZRLE.
         */
        client->appData.encodingsString = compressed ? "copyrect zrle raw" : "copyrect raw";
        client->appData.enableJPEG      = FALSE;
        client->appData.useRemoteCursor = TRUE; /* the cursor stays out of the screen's pixels */
        client->appData.shareDesktop    = TRUE;
        client->appData.viewOnly        = TRUE;
        client->canHandleNewFBSize      = TRUE;
        client->readTimeout             = NO_READ_TIMEOUT;

        client->MallocFrameBuffer         = on_resize;
        client->GotFrameBufferUpdate      = on_update;
        client->FinishedFrameBufferUpdate = on_update_done;
        client->GotCursorShape            = on_cursor;

        Rfb_server_init init{};
        try {
            init = rfb_handshake(client->sock, server, password);
        } catch (Capture_error const &e) {
            fail(e.what());
        }

        /* what libvncclient's own handshake would have left */
        client->supportedMessages    = rfb_standard_messages();
        client->major                = 3;
        client->minor                = init.minor;
        client->authScheme           = init.security;
        client->si.framebufferWidth  = (uint16_t)init.w;
        client->si.framebufferHeight = (uint16_t)init.h;
        client->width                = (int)init.w;
        client->height               = (int)init.h;
        if (!on_resize(client)) fail(refusal);
        if (!SetFormatAndEncodings(client)) fail(Vnc_failure::CLOSED);
        settle();
    }

    void stop()
    {
        if (!client) return;
        drop_cursor(client);
        rfbClientCleanup(client); /* closes the socket */
        client = nullptr;
    }

    /*
     * Ask for what changed in the area: incrementally where the screen copy
     * is current there, else for all of it. An incremental request alone
     * may wait at the server until something changes, so a
     * non-incremental one for the region's first pixel comes with it; its
     * resend counts as a change only if the pixel's value differs.
     */
    void request(Rect const &area)
    {
        /* the area's part on the remote screen, in its coordinates */
        Rect const region = intersection(area, Rect{0, 0, client->width, client->height});
        bool const moved  = !region_known || !(region == known);
        asked             = region;
        asked_covered     = false;
        asked_changed     = 0;

        auto send = [&](Rect const &r, bool incremental) {
            if (!SendFramebufferUpdateRequest(client, r.x, r.y, r.w, r.h, incremental))
                fail(Vnc_failure::CLOSED);
        };

        if (region.empty()) {
            /* still one pixel: the answer tells of a resize that brings the region in */
            probe       = Rect{0, 0, 1, 1};
            probe_value = screen[0];
            send(probe, false);
        } else if (moved) {
            probe = Rect{};
            known = region;
            send(region, false);
        } else {
            probe       = Rect{region.x, region.y, 1, 1};
            probe_value = screen[(size_t)region.y * client->width + region.x];
            send(region, true);
            send(probe, false);
        }
    }

    /*
     * Handle one message, waiting at most `wait_us` for it to begin, and
     * until `limit` for all of it; false when none came.
     */
    bool handle_message(long long wait_us, Read_deadline::Clock::time_point limit)
    {
        int ready = 0;
        for (int tries = 0; tries < 3; tries++) {
            ready = client->buffered ? 1 : WaitForMessage(client, (unsigned)wait_us);
            if (ready >= 0 || errno != EINTR) break;
        }
        if (ready < 0) fail(Vnc_failure::CLOSED);
        if (ready == 0) return false;

        changes_came = pixels_came = probe_came = update_ended = false;
        Read_deadline const deadline(client->sock, limit);
        bool const handled = HandleRFBServerMessage(client);
        if (deadline.passed()) fail(Vnc_failure::TOO_SLOW); /* the socket is shut now */
        if (handled) return true;
        if (!refusal.empty()) fail(refusal);
        fail(peer_closed() ? Vnc_failure::CLOSED : Vnc_failure::BAD_MESSAGE);
    }

    /*
     * Did the message end an update that answers the latest request? For
     * the whole region, one with pixels; else one with the probe's pixel.
     * Servers also send updates of their own accord: extras alone (cursor,
     * screen size, keyboard lights) or nothing (TigerVNC, at times).
     */
    bool answer_came() const { return update_ended && (probe.empty() ? pixels_came : probe_came); }

    /*
     * Right after the handshake a server sends extras and answers the
     * requests libvncclient makes on its own; take the whole screen and
     * let that settle, so that later answers belong to our requests.
     */
    void settle()
    {
        using Clock         = std::chrono::steady_clock;
        auto const deadline = Clock::now() + SETTLE_BOUND;
        auto const limit    = deadline + ANSWER_LIMIT;
        probe               = Rect{};
        if (!SendFramebufferUpdateRequest(client, 0, 0, client->width, client->height, FALSE))
            fail(Vnc_failure::CLOSED);

        bool screen_came = false;
        for (unsigned n = 0; n < MAX_MESSAGES_PER_CAPTURE; n++) {
            long long const left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                    .count();
            long long const quiet = std::chrono::microseconds(settle_quiet).count();
            if (left <= 0) break;
            if (!handle_message(screen_came && quiet < left ? quiet : left, limit)) break;
            if (answer_came()) screen_came = true;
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
    void refresh(Rect const &area)
    {
        using Clock         = std::chrono::steady_clock;
        auto const start    = Clock::now();
        auto const deadline = start + answer_bound;
        auto const limit    = start + ANSWER_LIMIT;

        /*
         * Updates that arrived since the last refresh answer requests made
         * before this one (libvncclient asks again after each update): a
         * change drawn in parts may have been sent in part then. Taken
         * first, so that they are not mistaken for the answer, which would
         * then miss the rest of the change.
         */
        unsigned n = 0;
        while (n < MAX_MESSAGES_PER_CAPTURE && handle_message(0, limit)) n++;

        request(area);
        unsigned rounds = 1;
        bool answered   = false;
        for (; n < MAX_MESSAGES_PER_CAPTURE; n++) {
            long long wait_us = 0;
            if (!answered) {
                wait_us =
                    std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                        .count();
                if (wait_us <= 0) break;
            }
            if (!handle_message(wait_us, limit)) break;
            if (!answer_came() || answered) continue;

            if (probe.empty() && pixels_came) region_known = true;
            bool const partial = !asked_covered && asked_changed > SMALL_CHANGE;
            if (partial && rounds < MAX_ROUNDS) {
                request(area);
                rounds++;
            } else {
                answered = true;
            }
        }
    }
};

Vnc_link::Vnc_link(int fd, std::string const &server, bool compressed,
                   Vnc_password_reader const &password, Vnc_screen_memory &memory)
    : _c(std::make_unique<Client>(server, memory))
{
    try {
        _c->start(fd, compressed, password);
    } catch (...) {
        _c->stop();
        throw;
    }
}

Vnc_link::~Vnc_link() { _c->stop(); }

unsigned Vnc_link::width() const { return (unsigned)_c->client->width; }

unsigned Vnc_link::height() const { return (unsigned)_c->client->height; }

uint32_t const *Vnc_link::screen() const { return _c->screen; }

Vnc_changes Vnc_link::refresh(Rect const &area)
{
    if (!_c->failure.empty()) throw Capture_error(_c->failure);
    _c->resized = false;
    _c->refresh(area);

    Vnc_changes result{{}, _c->everything, _c->resized};
    for (unsigned i = 0; i < 3; i++) result.rects[i] = _c->changed[i];
    for (Rect &c : _c->changed) c = Rect{};
    _c->everything = false;
    return result;
}

} /* namespace Capture::Service */
