// SPDX-License-Identifier: Apache-2.0
/*
 * A VNC session's protocol in a process of its own, so that a server that
 * takes over libvncclient or our handshake reaches one session's pixels,
 * not the service.
 *
 * The service connects to the server and has the broker
 * (capture/confinement/child_broker.h) start a child with that socket and one
 * socket pair to the service. The child confines itself before it reads a
 * byte of the server: Landlock with nothing allowed (no file, no TCP
 * port, no signal out) and the parser's system call allowlist
 * (Sandbox::restrict_parser_calls: no open, socket, connect or execve). It
 * then runs a Vnc_link (capture/vnc/vnc_link.h) on the socket, the
 * password handed down by the service.
 *
 * The copy of the remote screen is a memfd that the service charges to the
 * session's RAM budget, sizes, seals against shrinking and growing, maps
 * read-only and hands down, each time the server gives its screen a size;
 * the child writes it, the service copies out of it. Per capture, one
 * request goes down (the area) and one answer comes up (the screen's size,
 * what changed). Everything the child says is checked like a peer's words:
 * a packet of the wrong size or kind, a size or rectangle that is not the
 * screen's, a silence longer than the bounds of capture/vnc/vnc_limits.h,
 * or its end fail the session with one line and end the child; the
 * service goes on.
 *
 * Threads: a Vnc_child_link belongs to its session's thread.
 */
#pragma once

#include "capture/vnc/vnc_address.h"
#include "capture/vnc/vnc_link.h"
#include "capture/vnc/vnc_password.h"

#include <cstring>
#include <memory>
#include <string>

namespace Capture::Service {

/* every packet between the service and a child, one layout for all kinds */
struct Vnc_child_packet
{
    enum Type : uint32_t {
        /* down */
        START = 1,      /* text: the server's name; secret: the password (or why there is none) */
        REFRESH,        /* rects[0]: the area */
        SCREEN_GRANTED, /* with the memfd */
        SCREEN_REFUSED,
        /* up */
        SCREEN_WANTED, /* w x h */
        READY,         /* the first screen came: w x h */
        ANSWER,        /* w x h, rects, EVERYTHING */
        FAILED,        /* text: the line */
    };
    enum : uint32_t { COMPRESSED = 1, PASSWORD_UNUSABLE = 2, EVERYTHING = 4 };
    enum : size_t { MAX_TEXT = 400 };

    uint32_t type;
    uint32_t flags;
    uint32_t w, h;
    Protocol::Rect rects[3];
    uint32_t text_len, secret_len;
    char text[MAX_TEXT];
    char secret[Vnc_secret::MAX_LEN];

    std::string text_string() const { return std::string(text, text_len); }

    void set_text(std::string const &t)
    {
        text_len = (uint32_t)(t.size() < MAX_TEXT ? t.size() : MAX_TEXT);
        std::memcpy(text, t.data(), text_len);
    }
};

/* the child's entry (Child_broker::Entry): serves the service on `control` until it hangs up */
int vnc_child_main(int control, int server, bool sandboxed);

/* the sandbox the child enters before it reads the server; "" when entered, else why not */
std::string vnc_child_sandbox();

class Vnc_child_link : public Vnc_remote
{
private:
    struct State;
    std::unique_ptr<State> _s;

public:
    /*
     * Connects to the server, starts the child and waits for its first
     * screen; throws Capture_error. The child confines itself when
     * `sandboxed`.
     */
    Vnc_child_link(Vnc_address const &address, std::string const &password_file, bool compressed,
                   Ram_budget *budget, bool sandboxed);
    ~Vnc_child_link() override;

    unsigned width() const override;
    unsigned height() const override;
    uint32_t const *screen() const override;
    Vnc_changes refresh(Protocol::Rect const &area) override;
};

} /* namespace Capture::Service */
