// SPDX-License-Identifier: Apache-2.0
/*
 * Sources of screen content for the capture service.
 *
 * A Source is the screen; it is created once, when the service starts or
 * when the first session of its policy rule needs it (create_source throws
 * Source_error with a message fit for the user when it cannot start), and
 * shared by all sessions. For each session buffer it
 * makes a Target, which fills that buffer through the session's view; the
 * sources' targets derive from View_target (capture/view/view_target.h),
 * which keeps what the session saw before and tells which rectangles changed.
 *
 * Threads: a Source may be used by several threads at once; a Target only
 * by the thread of its session.
 *
 * Pixels are 32-bit little-endian XRGB (bytes B, G, R, 0), rows packed.
 */
#pragma once

#include "capture/view/view.h"
#include "capture/view/view_layout.h"
#include "capture/vocabulary/protocol.h"
#include "capture/vocabulary/ram_budget.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

/* the shared core exports what it declares */
#pragma GCC visibility push(default)
namespace Capture::Service {

/* what a source needs beside the base rules (capture/confinement/sandbox.h) */
namespace Sandbox {
struct Rules;
} /* namespace Sandbox */

/* a session's pixel buffer as the service sees it */
struct Pixels
{
    uint32_t *base;     /* mapped, w * h pixels */
    int fd;             /* the memfd behind it, for sources that let others write into it */
    unsigned long size; /* bytes of the memfd, at least w * h * 4 */
    unsigned w, h;
    Ram_budget *budget = nullptr; /* charged for what a peer's numbers make a target hold */
};

struct Source_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
    ~Source_error() override;
};

/* a source argument that asks for what is not there (an unknown option, a missing output) */
struct Source_argument_error : Source_error
{
    using Source_error::Source_error;
    ~Source_argument_error() override;
};

/*
 * what the source names is not there now, and may be later (an output not
 * plugged in): a service keeps serving and opens the source again for the
 * next session, a one-shot command fails
 */
struct Source_unavailable : Source_argument_error
{
    using Source_argument_error::Source_argument_error;
};

/* a capture that the source could not deliver (e.g. its X server is gone) */
struct Capture_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
    ~Capture_error() override;
};

/* an output of a source, as `--list-outputs` shows it */
struct Output_description
{
    std::string name;
    Protocol::Rect place;        /* in the source's layout; the size in physical pixels, upright */
    std::string scale     = "1"; /* as the source knows it: "2", "1.5" */
    std::string transform = "normal";
    std::string more{}; /* what else the source tells (the portal: its stream), or "" */
};

/* "NAME X,Y WxH scale=S transform=T[ MORE]", one line with nothing of the peer's text raw */
std::string output_line(Output_description const &output);

class Source
{
public:
    class Target
    {
    public:
        virtual ~Target();

        /* fill the buffer with the screen region at `at`; throws Capture_error */
        virtual Protocol::Affected_rects capture(Protocol::Position at) = 0;

        /* the screen's size at the last capture that succeeded, if the target tells */
        virtual std::optional<Screen_size> last_screen() const { return std::nullopt; }
    };

    virtual ~Source();

    /* a target that fills `pixels` through `view`; throws Capture_error when it cannot */
    virtual std::unique_ptr<Target> target(Pixels const &pixels, View_spec const &view) = 0;

    /* what the service's log calls this source */
    virtual std::string description() const = 0;

    /* the screen's size as far as the source knows it before a session captures (for the log) */
    virtual std::optional<Screen_size> screen_size() const { return std::nullopt; }

    /* what a session's thread opens to capture, beyond Sandbox::Rules::base() */
    virtual void sandbox_needs(Sandbox::Rules &) const {}

    /*
     * The outputs the source can show. By default its one screen, named
     * "screen", whose size a capture of one pixel finds out where the
     * source does not know it before; throws Source_error with one line
     */
    virtual std::vector<Output_description> outputs();
};

/* what some sources need besides their name */
struct Source_settings
{
    std::string vnc_password_file{}; /* "": TARNIC_VNC_PASSWORD, if set */
    Ram_budget *budget = nullptr;    /* charged for what the source holds for every session
                                        (an image's picture); none: nothing is charged */
};

/*
 * The sources by name, as the table of sources spells them (capture/
 * source_registry.h, which defines these for whoever links it: the
 * service with its sources, never the core).
 *
 * create_source throws Source_error.
 */
std::unique_ptr<Source> create_source(std::string const &name,
                                      Source_settings const &settings = Source_settings());

/*
 * One line for each output of the source `name` (output_line), for
 * `--list-outputs`; throws Source_error (Source_argument_error for what the
 * name asks wrongly)
 */
std::vector<std::string> output_lines(std::string const &name,
                                      Source_settings const &settings = Source_settings());

/* the kinds of source create_source knows, as a usage message lists them */
std::string source_kinds();

/* whether create_source knows the kind `name` asks for (starting it may still fail) */
bool known_source(std::string const &name);

/*
 * whether a policy opens a source of this name at start rather than at its
 * first session: a vnc source starts its readers' broker (capture/vnc/
 * vnc_source.h), which only a process of one thread can fork, and the test
 * card costs nothing
 */
bool opens_at_start(std::string const &name);

/* helpers shared by the sources */

/* `r` clipped to the region at `at` of size w x h, moved to buffer coordinates */
Protocol::Rect to_buffer(Protocol::Rect r, Protocol::Position at, unsigned w, unsigned h);

/* the part of the w x h region at `at` on a screen_w x screen_h screen, in screen coordinates */
Protocol::Rect on_screen(Protocol::Position at, unsigned w, unsigned h, int screen_w, int screen_h);

/* what both hold; all zero when that is nothing */
Protocol::Rect intersection(Protocol::Rect a, Protocol::Rect b);

/* the smallest rectangle holding both; an empty one holds nothing */
Protocol::Rect bounding_box(Protocol::Rect a, Protocol::Rect b);

/* the whole buffer as the only changed rectangle */
Protocol::Affected_rects whole_buffer(unsigned w, unsigned h);

/* black everywhere in `pixels` outside `kept` (buffer coordinates, within the buffer) */
void black_outside(Pixels const &pixels, Protocol::Rect kept);

} /* namespace Capture::Service */

#pragma GCC visibility pop

namespace Capture {

/* the same rectangle; found by argument lookup wherever a Rect is compared */
inline bool operator==(Rect const &a, Rect const &b)
{
    return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

} /* namespace Capture */
