// SPDX-License-Identifier: Apache-2.0
/*
 * One screen cast through the desktop portal (org.freedesktop.portal.ScreenCast
 * on the user's D-Bus session bus, through sd-bus): what GNOME, KDE and the
 * wlroots desktops offer programs that may show the screen.
 *
 * The constructor runs the portal's steps: CreateSession; SelectSources
 * (one monitor, or one window; the cursor hidden or embedded in the pictures, kept until
 * the user revokes it, offering the restore token kept from the last cast);
 * Start, whose restore token is kept; OpenPipeWireRemote, the descriptor
 * through which the cast's node is consumed. The desktop asks the user at
 * SelectSources (wlroots) or at Start (GNOME, KDE). A step that answers
 * through a Request has its Response subscribed to before it is called,
 * and waits for it at most STEP_TIMEOUT_MS, or PERSON_TIMEOUT_MS for those
 * two, which may wait for a person: a client that gives up sooner leaves
 * the cast to start all the same, and its token to be kept. Each failure is a Capture_error of one
 * line: no session bus, no portal, a portal without ScreenCast or that casts no windows when one is
 * asked for, the user refused (response 1), the
 * portal failed (response 2, with the reason it gave), no answer in time.
 * The destructor closes the portal's session (Session.Close).
 *
 * Threads: one thread at a time.
 */
#pragma once

#include "capture/vocabulary/protocol.h"
#include "platform/unique_fd.h"

#include <cstdint>
#include <functional>
#include <string>

struct sd_bus;
struct sd_bus_message;

namespace Capture::Service {

struct Portal_request
{
    bool window = false;      /* a window, not a monitor */
    bool cursor = false;      /* the cursor embedded in the pictures */
    std::string token_file{}; /* where the restore token is kept ("" keeps none) */
    std::string prefix{};     /* begins every message */
};

class Portal_session
{
public:
    enum : int { STEP_TIMEOUT_MS = 10000, PERSON_TIMEOUT_MS = 120000 };

private:
    Portal_request const _request;
    sd_bus *_bus = nullptr;
    std::string _sender{};  /* our unique name as request paths have it: "1_42" */
    std::string _handle{};  /* the portal's session object */
    unsigned _requests = 0; /* for the handle tokens */
    Tarnic::Unique_fd _remote{};
    uint32_t _node = 0;
    Protocol::Position _position{};
    uint32_t _version     = 0; /* of the portal's ScreenCast */
    uint32_t _cursor_mode = 0;

    void _connect();
    void _close();
    [[noreturn]] void _fail(std::string const &why);
    void _check_portal();
    void _create_session();
    void _select_sources();
    void _start();
    void _open_remote();

    /* call a method that answers through a Request; its results, positioned at the a{sv} */
    sd_bus_message *
    _request_call(char const *method, int timeout_ms,
                  std::function<void(sd_bus_message *, char const *token)> const &append);

public:
    /* throws Capture_error */
    explicit Portal_session(Portal_request request);
    ~Portal_session();

    Portal_session(Portal_session const &)            = delete;
    Portal_session &operator=(Portal_session const &) = delete;

    /* the PipeWire remote's descriptor, now the caller's */
    int take_remote() { return _remote.release(); }

    /* the cast's PipeWire node */
    uint32_t node() const { return _node; }

    /* where the cast's stream lies in the desktop's layout, as the portal tells (else 0,0) */
    Protocol::Position position() const { return _position; }
};

} /* namespace Capture::Service */
