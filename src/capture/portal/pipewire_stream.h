// SPDX-License-Identifier: Apache-2.0
/*
 * A PipeWire video stream consumed into a picture: the newest complete
 * frame as XRGB, and which part of it each frame renewed.
 *
 * The stream runs on a thread loop of its own. It reaches PipeWire through
 * a descriptor the desktop portal handed out (a remote that shows only the
 * cast's node) or, without one, through the user's PipeWire socket, and
 * links to one video node, named by its id or its node.name. It offers
 * 32-bit RGB layouts, BGRx first because it is the capture buffer's own,
 * in memory it can map (MemFd, MemPtr); DMA-BUF is never offered. Once
 * linked it asks the producer for a frame (a producer that sends frames
 * only on change may answer it, or not). Each
 * frame's SPA_META_VideoDamage tells which part it renews; a frame without
 * it, or after a frame that could not be used, renews everything. The
 * picture is the frame's SPA_META_VideoCrop region where it sends one
 * within the buffer, turned upright by its SPA_META_VideoTransform; a
 * transform the source does not know ends the stream with a line.
 *
 * A stream the source cannot take ends before any of its buffers is
 * mapped, with a line that names why: a layout other than 32-bit RGB (it
 * links all the same, to learn which), a size beyond 8192 a side, or
 * producer buffers (at most MAX_BUFFERS, charged at the negotiated size)
 * that the service's RAM budget cannot hold. A row's stride is the
 * buffer's own, or the rows are packed where it gives none (0); a buffer
 * whose data does not hold its rows at that stride is skipped. A node asked
 * for that is not there is named so, with the video nodes there are.
 *
 * The picture is charged to the service's RAM budget before it is
 * allocated, and at a new size again before the old one goes (both exist
 * for that moment). A picture the budget cannot hold ends the stream with
 * a line that says so. A stream that ended holds no picture and no charge
 * for it; the charge for its buffers goes with the stream.
 *
 * Threads: any number of threads may read the picture at once; the
 * constructor and the destructor belong to one thread.
 */
#pragma once

#include "capture/view/source.h"
#include "capture/vocabulary/ram_budget.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_stream;
struct spa_hook;
struct spa_pod;

namespace Capture::Service {

class Pipewire_stream
{
public:
    /* the newest frame; seq counts frames from 1, 0 while none has come */
    struct Picture
    {
        std::vector<uint32_t> px{};
        unsigned w = 0, h = 0;
        uint64_t seq = 0;
    };

    enum : int { FIRST_FRAME_TIMEOUT_MS = 5000 };

private:
    enum : unsigned { HISTORY = 32 };

    std::string const _prefix; /* the source's name for messages: "portal source: " */
    Ram_budget *const _budget; /* charged for the picture; null: nothing is charged */
    std::string const _node;   /* as asked for: an id or a node.name */

    std::mutex _mutex{};
    std::condition_variable _arrived{};
    Picture _picture{};                             /* guarded by _mutex */
    std::optional<Ram_charge> _picture_charge{};    /* the picture's share of _budget; _mutex */
    std::array<Protocol::Rect, HISTORY> _renewed{}; /* what frame seq renewed, at seq % HISTORY */
    uint64_t _resized_at        = 0;                /* the first frame of the current size */
    uint32_t _picture_transform = 0;                /* the newest picture's; guarded by _mutex */
    std::string _ended{};                           /* why the stream is over; guarded by _mutex */

    /*
     * Where a frame's picture lies in its buffer: the producer's crop
     * region (the whole buffer without one), turned upright by the frame's
     * SPA transform. An upright pixel (ux, uy) is the buffer's pixel
     * (a ux + b uy + c, d ux + e uy + f).
     */
    struct Placement
    {
        Protocol::Rect crop{};
        uint32_t transform = 0; /* SPA_META_TRANSFORMATION_*, at most 7 */
        int a = 1, b = 0, c = 0, d = 0, e = 1, f = 0;

        Placement() = default;
        Placement(Protocol::Rect crop, uint32_t transform);

        bool turned() const { return transform % 2 == 1; }
        unsigned w() const { return (unsigned)(turned() ? crop.h : crop.w); }
        unsigned h() const { return (unsigned)(turned() ? crop.w : crop.h); }
        bool operator==(Placement const &o) const;

        /* the upright rectangle that shows the buffer's rectangle `r` */
        Protocol::Rect upright(Protocol::Rect r) const;
    };

    /* the loop thread's own */
    Placement _placement{};                      /* of the newest frame */
    unsigned _format = 0, _w = 0, _h = 0;        /* the negotiated SPA video format and size */
    bool _missed = true;                         /* the next frame must be taken whole */
    std::optional<Ram_charge> _buffers_charge{}; /* the producer's buffers, while mapped */
    std::map<uint32_t, std::pair<std::string, std::string>> _nodes{}; /* id: name, media.class */
    int _listing_seq = -1; /* the sync that ends the first listing of the nodes */
    bool _listed     = false;

    pw_thread_loop *_loop  = nullptr;
    pw_context *_context   = nullptr;
    pw_core *_core         = nullptr;
    pw_registry *_registry = nullptr;
    pw_stream *_stream     = nullptr;
    spa_hook *_core_hook = nullptr, *_registry_hook = nullptr, *_stream_hook = nullptr;

    void _release();
    void _end(std::string const &why);
    void _end_locked(std::string const &why); /* the caller holds _mutex */
    void _take(void const *data, unsigned long stride, Protocol::Rect renewed);
    void _refuse(std::string const &why);
    bool _node_missing();
    void _negotiated(spa_pod const *format);
    void _process();
    void _streaming();

    /* bounding box of what frames after `seen` renewed (caller holds _mutex) */
    Protocol::Rect _renewed_since(uint64_t seen) const;

    /* the newest picture once there is one; throws Capture_error (caller holds the lock) */
    void _await(std::unique_lock<std::mutex> &lock);

    friend struct Pipewire_stream_events;

public:
    /*
     * Link to `node` (an id or a node.name) through `remote_fd`, which is
     * taken over, or, with -1, through the user's PipeWire socket. `prefix`
     * begins every message; `budget` (null: none) is charged for the picture
     * and must outlive the stream. Throws Capture_error.
     */
    Pipewire_stream(int remote_fd, std::string const &node, std::string prefix, Ram_budget *budget);
    ~Pipewire_stream();

    Pipewire_stream(Pipewire_stream const &)            = delete;
    Pipewire_stream &operator=(Pipewire_stream const &) = delete;

    /* whether the stream is over (a new one is needed) */
    bool ended();

    /* the newest picture's turn as outputs name it: "normal", "90", ..., "flipped-270" */
    std::string transform_name();

    /*
     * fn(picture, renewed) on the newest picture, with the bounding box of
     * what renewed it after the picture numbered `seen` (everything when
     * that is too long ago or of another size). Waits at most
     * FIRST_FRAME_TIMEOUT_MS while no frame has come, never once one has.
     * Throws Capture_error when no frame comes or the stream is over.
     */
    template <typename FN>
    void read(uint64_t seen, FN const &fn)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        _await(lock);
        fn(static_cast<Picture const &>(_picture), _renewed_since(seen));
    }
};

} /* namespace Capture::Service */
