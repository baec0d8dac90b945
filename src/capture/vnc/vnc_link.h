// SPDX-License-Identifier: Apache-2.0
/*
 * One RFB connection, read with libvncclient: our handshake on a connected
 * socket, then the updates that keep a copy of the remote screen current.
 *
 * The server is asked for 32-bit true colour in the buffer's layout (bytes
 * B, G, R, unused), so updates land in the copy without conversion. Raw
 * and CopyRect, and ZRLE where the link is not loopback (`compressed`);
 * libvncclient adds its pseudo-encodings.
 *
 * The copy's memory comes from a Vnc_screen_memory, asked again whenever
 * the server gives its screen a new size: the service's RAM budget is
 * charged for it there (vnc_screen_cost), in this process or in the one
 * that runs the link for it (capture/vnc/vnc_child.h).
 *
 * refresh() asks the server for what changed in an area and applies the
 * answer before it returns, within bounds of time (vnc_link.cc,
 * capture/vnc/vnc_limits.h), and tells what changed since the previous
 * refresh. Every failure is a Capture_error with the line of
 * capture/vnc/vnc_failure.h; after one, every refresh throws it again.
 *
 * Threads: a link belongs to one thread; links share no state.
 */
#pragma once

#include "capture/view/source.h"
#include "capture/vnc/rfb_handshake.h"

#include <cstdint>
#include <memory>
#include <string>

typedef struct _rfbClient rfbClient;

namespace Capture::Service {

/* where a link keeps the copy of the remote screen */
class Vnc_screen_memory
{
public:
    /*
     * w x h pixels (both 1 to MAX_AREA), once the previous ones are given
     * back; nullptr, with the line for the user in `refusal`, when they
     * cannot be had
     */
    virtual uint32_t *provide(unsigned w, unsigned h, std::string &refusal) = 0;

protected:
    ~Vnc_screen_memory() = default;
};

/*
 * What a screen of `pixels` makes a session hold: the client, the copy,
 * the remote cursor (libvncclient keeps its pixels and mask, and checks it
 * against the screen's size), and for the compressed encoding the zlib
 * state and the buffer it inflates a rectangle into (twice the
 * rectangle's pixels, a rectangle at most the screen).
 */
uint64_t vnc_screen_cost(uint64_t pixels, bool compressed);

/* what changed on the remote screen since the previous refresh */
struct Vnc_changes
{
    Protocol::Rect rects[3]; /* unused ones empty */
    bool everything;         /* a new or resized screen: all of it */
    bool resized;            /* the screen got a size (perhaps its old one) during the refresh */
};

/* a remote screen as a target reads it: through a link, here or in a child (vnc_child.h) */
class Vnc_remote
{
public:
    virtual ~Vnc_remote() = default;

    virtual unsigned width() const  = 0;
    virtual unsigned height() const = 0;

    /* the copy of the whole screen, rows packed */
    virtual uint32_t const *screen() const = 0;

    /* bring the copy up to date in `area` (screen coordinates); throws Capture_error */
    virtual Vnc_changes refresh(Protocol::Rect const &area) = 0;
};

class Vnc_link : public Vnc_remote
{
private:
    struct Client;
    std::unique_ptr<Client> _c;

public:
    /* takes over `fd`; runs the handshake and reads the first screen; throws Capture_error */
    Vnc_link(int fd, std::string const &server, bool compressed,
             Vnc_password_reader const &password, Vnc_screen_memory &memory);
    ~Vnc_link() override;

    Vnc_link(Vnc_link const &)            = delete;
    Vnc_link &operator=(Vnc_link const &) = delete;

    unsigned width() const override;
    unsigned height() const override;
    uint32_t const *screen() const override;
    Vnc_changes refresh(Protocol::Rect const &area) override;
};

/* libvncclient's log hooks are process-wide: its text goes nowhere, ours says what failed */
void silence_libvncclient();

} /* namespace Capture::Service */
