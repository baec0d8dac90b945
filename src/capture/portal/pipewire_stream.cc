// SPDX-License-Identifier: Apache-2.0
#include "capture/portal/pipewire_stream.h"

#include "capture/portal/outside_text.h"

#include "platform/log.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

namespace Capture::Service {

using Protocol::Rect;

namespace {

/* the layouts offered, the capture buffer's own first */
constexpr uint32_t offered_formats[] = {
    SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR,
    SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_ABGR,
};

/* 8K screens and a little more: a picture the producer sizes holds at most 256 MiB */
enum : uint32_t { MAX_SIDE = 8192, MAX_DAMAGE_REGIONS = 16 };

/* the producer's buffers mapped at once, each charged at the negotiated size */
enum : int { MAX_BUFFERS = 4 };

/* sizes offered beyond the ones taken, so that a larger stream is named, not left unlinked */
enum : uint32_t { OFFERED_SIDE = 32768 };

bool offered(uint32_t format)
{
    for (uint32_t f : offered_formats)
        if (f == format) return true;
    return false;
}

/* "I420" for SPA_VIDEO_FORMAT_I420 */
std::string format_name(uint32_t format)
{
    for (spa_type_info const *t = spa_type_video_format; t->name; t++)
        if (t->type == format) {
            char const *const colon = strrchr(t->name, ':');
            return colon ? colon + 1 : t->name;
        }
    return "number " + std::to_string(format);
}

/* one pixel of `format` as XRGB with a zero unused byte */
inline uint32_t to_xrgb(uint32_t p, uint32_t format)
{
    // The pixel was loaded as a little-endian word, so the first byte in memory is the lowest byte
    // of p.
    switch (format) {
    case SPA_VIDEO_FORMAT_RGBx: /* bytes R, G, B, x */
    case SPA_VIDEO_FORMAT_RGBA:
        // Red and blue swap places and green stays: bytes 11 22 33 00 load as 0x00332211 and
        // become 0x112233.
        return (p & 0xff) << 16 | (p & 0xff00) | (p >> 16 & 0xff);
    case SPA_VIDEO_FORMAT_xRGB: /* bytes x, R, G, B */
    case SPA_VIDEO_FORMAT_ARGB:
        // Bytes 00 11 22 33 load as 0x33221100; the swap gives 0x00112233, and the mask drops
        // whatever the x or alpha byte held.
        return __builtin_bswap32(p) & 0xffffff;
    case SPA_VIDEO_FORMAT_xBGR: /* bytes x, B, G, R */
    case SPA_VIDEO_FORMAT_ABGR:
        // Bytes 00 33 22 11 load as 0x11223300; the unsigned shift drops the lowest byte and
        // leaves the top one zero, so no mask is needed.
        return p >> 8;
    default:
        return p & 0xffffff; /* BGRx, BGRA: bytes B, G, R, x */
    }
}

/* an EnumFormat of raw video in `formats`, the first the default, at any size and rate */
spa_pod const *enum_format(spa_pod_builder &b, uint32_t const *formats, size_t count)
{
    spa_rectangle const def{640, 480}, min{1, 1}, max{OFFERED_SIDE, OFFERED_SIDE};
    spa_fraction const rate0{0, 1}, rate_max{1000, 1};
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
    spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                        SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
    spa_pod_frame choice;
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
    spa_pod_builder_id(&b, formats[0]); /* the default */
    for (size_t i = 0; i < count; i++) spa_pod_builder_id(&b, formats[i]);
    spa_pod_builder_pop(&b, &choice);
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max),
                        SPA_FORMAT_VIDEO_framerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&rate0, &rate0, &rate_max), 0);
    return static_cast<spa_pod const *>(spa_pod_builder_pop(&b, &f));
}

/*
 * PipeWire's own lines go to the service's log, as "PipeWire: ..." (escaped
 * there like every outside text), its errors and warnings as warnings,
 * instead of to stderr in PipeWire's own form.
 */
struct Library_log
{
    static void line(spa_log_level level, char const *format, va_list args)
    {
        char text[512];
        vsnprintf(text, sizeof(text), format, args);
        if (level <= SPA_LOG_LEVEL_WARN)
            Tarnic::warning("PipeWire: ", (char const *)text);
        else
            Tarnic::log("PipeWire: ", (char const *)text);
    }

    static void log(void *, spa_log_level level, char const *, int, char const *,
                    char const *format, ...)
    {
        va_list args;
        va_start(args, format);
        line(level, format, args);
        va_end(args);
    }

    static void logv(void *, spa_log_level level, char const *, int, char const *,
                     char const *format, va_list args)
    {
        line(level, format, args);
    }

    static void logt(void *, spa_log_level level, spa_log_topic const *, char const *, int,
                     char const *, char const *format, ...)
    {
        va_list args;
        va_start(args, format);
        line(level, format, args);
        va_end(args);
    }

    static void logtv(void *, spa_log_level level, spa_log_topic const *, char const *, int,
                      char const *, char const *format, va_list args)
    {
        line(level, format, args);
    }
};

void init_pipewire_once()
{
    static std::once_flag once;
    std::call_once(once, [] {
        static spa_log_methods const methods{SPA_VERSION_LOG_METHODS, Library_log::log,
                                             Library_log::logv,       Library_log::logt,
                                             Library_log::logtv,      nullptr};
        static spa_log log{};
        log.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &methods, nullptr);
        pw_init(nullptr, nullptr); /* PIPEWIRE_DEBUG sets the level */
        log.level = pw_log_level;
        pw_log_set(&log);
    });
}

/* the node's id when `node` is a plain decimal number */
bool node_id(std::string const &node, uint32_t &id)
{
    // Nine digits at most keep the value within uint32_t: 999999999 fits, while some ten-digit
    // numbers would not. A longer run of digits is therefore taken as a node.name, and `id` is
    // left untouched.
    if (node.empty() || node.size() > 9) return false;
    for (char c : node)
        if (c < '0' || c > '9') return false;
    id = (uint32_t)std::stoul(node);
    return true;
}

} /* anonymous namespace */

/*
 * SPA's transforms are numbered as wl_output's: the output's own turn,
 * which the buffer, rendered in the output's unturned orientation, does
 * not have yet (sway's "transform 90" output sends 270, as grim sees it).
 */
Pipewire_stream::Placement::Placement(Rect crop, uint32_t transform)
    : crop(crop),
      transform(transform)
{
    /* bx = a ux + b uy + c, by = d ux + e uy + f; c in units of W - 1, f of H - 1 */
    static int const maps[8][6] = {
        {1, 0, 0, 0, 1, 0},   /* none */
        {0, 1, 0, -1, 0, 1},  /* 90 */
        {-1, 0, 1, 0, -1, 1}, /* 180 */
        {0, -1, 1, 1, 0, 0},  /* 270 */
        {-1, 0, 1, 0, 1, 0},  /* flipped */
        {0, 1, 0, 1, 0, 0},   /* flipped, 90 */
        {1, 0, 0, 0, -1, 1},  /* flipped, 180 */
        {0, -1, 1, -1, 0, 1}, /* flipped, 270 */
    };
    int const *const m = maps[transform];
    a                  = m[0];
    b                  = m[1];
    c                  = m[2] * (crop.w - 1) + crop.x;
    d                  = m[3];
    e                  = m[4];
    f                  = m[5] * (crop.h - 1) + crop.y;
}

bool Pipewire_stream::Placement::operator==(Placement const &o) const
{
    return crop.x == o.crop.x && crop.y == o.crop.y && crop.w == o.crop.w && crop.h == o.crop.h &&
           transform == o.transform;
}

Rect Pipewire_stream::Placement::upright(Rect r) const
{
    r = intersection(r, crop);
    if (r.w <= 0 || r.h <= 0) return Rect{};
    /* the inverse of a turn and a mirror is its transpose */
    auto map = [&](int bx, int by) {
        return std::pair<int, int>{a * (bx - c) + d * (by - f), b * (bx - c) + e * (by - f)};
    };
    auto const [x0, y0] = map(r.x, r.y);
    auto const [x1, y1] = map(r.x + r.w - 1, r.y + r.h - 1);
    return Rect{std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0) + 1, std::abs(y1 - y0) + 1};
}

struct Pipewire_stream_events
{
    static Pipewire_stream &of(void *data) { return *static_cast<Pipewire_stream *>(data); }

    static void core_error(void *data, uint32_t id, int, int res, char const *message)
    {
        // Errors about other objects on the connection do not end the stream; a failed stream
        // reports itself through state_changed.
        if (id != PW_ID_CORE) return;
        std::string why = res == -EPIPE ? "PipeWire went away" : "PipeWire failed";
        if (message && *message) why += " (" + outside_text(message) + ")";
        of(data)._end(why);
    }

    static void core_done(void *data, uint32_t id, int seq)
    {
        Pipewire_stream &s = of(data);
        if (id == PW_ID_CORE && seq == s._listing_seq) s._listed = true;
    }

    static void global(void *data, uint32_t id, uint32_t, char const *type, uint32_t,
                       spa_dict const *props)
    {
        if (strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || !props) return;
        char const *const name  = spa_dict_lookup(props, PW_KEY_NODE_NAME);
        char const *const klass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
        of(data)._nodes[id]     = {name ? name : "", klass ? klass : ""};
    }

    static void global_remove(void *data, uint32_t id) { of(data)._nodes.erase(id); }

    static void state_changed(void *data, pw_stream_state, pw_stream_state state, char const *error)
    {
        if ((state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) &&
            of(data)._node_missing())
            return;
        if (state == PW_STREAM_STATE_ERROR)
            of(data)._end("the stream failed" +
                          (error ? " (" + outside_text(error) + ")" : std::string()));
        if (state == PW_STREAM_STATE_STREAMING) of(data)._streaming();
        if (state == PW_STREAM_STATE_UNCONNECTED)
            of(data)._end("the stream ended (its screen or window is gone, the cast was "
                          "stopped, or the program that made it went away)");
    }

    static void param_changed(void *data, uint32_t id, spa_pod const *param)
    {
        // A null param means the format was cleared; the last negotiated values then stay until a
        // new format comes.
        if (id == SPA_PARAM_Format && param) of(data)._negotiated(param);
    }

    static void process(void *data) { of(data)._process(); }

    static pw_core_events core_events()
    {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error   = core_error;
        e.done    = core_done;
        return e;
    }

    static pw_registry_events registry_events()
    {
        pw_registry_events e{};
        e.version       = PW_VERSION_REGISTRY_EVENTS;
        e.global        = global;
        e.global_remove = global_remove;
        return e;
    }

    static pw_stream_events stream_events()
    {
        pw_stream_events e{};
        e.version       = PW_VERSION_STREAM_EVENTS;
        e.state_changed = state_changed;
        e.param_changed = param_changed;
        e.process       = process;
        return e;
    }

    static inline pw_core_events const core         = core_events();
    static inline pw_registry_events const registry = registry_events();
    static inline pw_stream_events const stream     = stream_events();
};

Pipewire_stream::Pipewire_stream(int remote_fd, std::string const &node, std::string prefix,
                                 Ram_budget *budget)
    : _prefix(std::move(prefix)),
      _budget(budget),
      _node(node)
{
    init_pipewire_once();
    auto fail = [&](std::string const &why) {
        if (remote_fd >= 0) close(remote_fd);
        _release();
        throw Capture_error(_prefix + why);
    };
    _core_hook     = new spa_hook{};
    _registry_hook = new spa_hook{};
    _stream_hook   = new spa_hook{};
    _loop          = pw_thread_loop_new("tarnic-pipewire", nullptr);
    if (!_loop) fail("cannot make a PipeWire loop (" + std::string(strerror(errno)) + ")");
    _context = pw_context_new(pw_thread_loop_get_loop(_loop), nullptr, 0);
    if (!_context) fail("cannot make a PipeWire context (" + std::string(strerror(errno)) + ")");

    pw_thread_loop_lock(_loop);
    _core       = remote_fd >= 0 ? pw_context_connect_fd(_context, remote_fd, nullptr, 0)
                                 : pw_context_connect(_context, nullptr, 0);
    remote_fd   = -1; /* the context owns it now, also when that failed */
    int const e = errno;
    if (!_core) {
        pw_thread_loop_unlock(_loop);
        fail("cannot reach PipeWire (" + std::string(strerror(e)) + ")");
    }
    pw_core_add_listener(_core, _core_hook, &Pipewire_stream_events::core, this);
    /* the nodes there are, to name them when the one asked for is not among them */
    _registry = pw_core_get_registry(_core, PW_VERSION_REGISTRY, 0);
    if (_registry) {
        pw_registry_add_listener(_registry, _registry_hook, &Pipewire_stream_events::registry,
                                 this);
        _listing_seq = pw_core_sync(_core, PW_ID_CORE, 0);
    }

    pw_properties *const props =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                          PW_KEY_MEDIA_ROLE, "Screen", nullptr);
    uint32_t id = PW_ID_ANY;
    if (!node_id(node, id)) pw_properties_set(props, PW_KEY_TARGET_OBJECT, node.c_str());
    _stream = pw_stream_new(_core, "tarnic-capture", props);
    if (!_stream) {
        pw_thread_loop_unlock(_loop);
        fail("cannot make a PipeWire stream (" + std::string(strerror(errno)) + ")");
    }
    pw_stream_add_listener(_stream, _stream_hook, &Pipewire_stream_events::stream, this);

    /*
     * First the layouts read, then every other raw layout: a producer that
     * has one of the first gets it; one that has only others links all the
     * same, and its format is named when the stream is refused.
     */
    uint8_t buffer[4096];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    std::vector<uint32_t> others;
    for (spa_type_info const *t = spa_type_video_format; t->name; t++)
        if (t->type != SPA_VIDEO_FORMAT_UNKNOWN && t->type != SPA_VIDEO_FORMAT_ENCODED &&
            !offered(t->type))
            others.push_back(t->type);
    spa_pod const *params[] = {
        enum_format(b, offered_formats, std::size(offered_formats)),
        enum_format(b, others.data(), others.size()),
    };

    int const res = pw_stream_connect(_stream, PW_DIRECTION_INPUT, id,
                                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                                   PW_STREAM_FLAG_MAP_BUFFERS |
                                                                   PW_STREAM_FLAG_DONT_RECONNECT),
                                      params, 2);
    if (res < 0) {
        pw_thread_loop_unlock(_loop);
        fail("cannot link to the node " + node + " (" + spa_strerror(res) + ")");
    }
    if (pw_thread_loop_start(_loop) < 0) {
        pw_thread_loop_unlock(_loop);
        fail("cannot start the PipeWire loop");
    }
    pw_thread_loop_unlock(_loop);
}

Pipewire_stream::~Pipewire_stream() { _release(); }

void Pipewire_stream::_release()
{
    if (_loop) pw_thread_loop_stop(_loop);
    if (_stream) pw_stream_destroy(_stream);
    if (_registry) pw_proxy_destroy(reinterpret_cast<pw_proxy *>(_registry));
    if (_core) pw_core_disconnect(_core);
    if (_context) pw_context_destroy(_context);
    if (_loop) pw_thread_loop_destroy(_loop);
    _stream   = nullptr;
    _registry = nullptr;
    _core     = nullptr;
    _context  = nullptr;
    _loop     = nullptr;
    delete _core_hook;
    delete _registry_hook;
    delete _stream_hook;
    _core_hook = _registry_hook = _stream_hook = nullptr;
}

void Pipewire_stream::_end(std::string const &why)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _end_locked(why);
}

void Pipewire_stream::_end_locked(std::string const &why)
{
    // The first reason wins, as later ones are often its consequences.
    if (_ended.empty()) _ended = why;
    /* no reader looks at the picture once the stream is over */
    _picture.px = {};
    // Given back after the pixels are freed, so the budget does not count memory as available
    // while it is still held.
    _picture_charge.reset();
    // Wakes readers still waiting for a first frame, so that they fail at once instead of after
    // the timeout.
    _arrived.notify_all();
}

std::string Pipewire_stream::transform_name()
{
    static char const *const names[] = {"normal",  "90",         "180",         "270",
                                        "flipped", "flipped-90", "flipped-180", "flipped-270"};
    std::lock_guard<std::mutex> guard(_mutex);
    return names[_picture_transform];
}

bool Pipewire_stream::ended()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return !_ended.empty();
}

/* a stream the source cannot take: ended before any buffer is mapped */
void Pipewire_stream::_refuse(std::string const &why)
{
    _end(why);
    pw_stream_set_error(_stream, -EINVAL, "%s", why.c_str());
}

/*
 * The stream goes before it linked, and the node asked for is not among
 * the nodes there are: say so, and name the video nodes. False where that
 * is not the reason (or the nodes are not known yet).
 */
bool Pipewire_stream::_node_missing()
{
    if (_format || !_listed) return false;
    uint32_t id      = 0;
    bool const by_id = node_id(_node, id);
    for (auto const &[node, about] : _nodes)
        if (by_id ? node == id : about.first == _node) return false;
    std::string there;
    unsigned shown = 0;
    for (auto const &[node, about] : _nodes) {
        /* what video can be taken from: sources and programs' output streams, not consumers */
        if (about.second != "Video/Source" && about.second != "Stream/Output/Video") continue;
        if (shown++ == 8) {
            there += ", ...";
            break;
        }
        if (!there.empty()) there += ", ";
        there += std::to_string(node);
        if (!about.first.empty()) there.append(" ").append(outside_text(about.first));
    }
    _end("there is no PipeWire node " + _node +
         (there.empty() ? " (and no video source at all)" : " (the video sources: " + there + ")"));
    return true;
}

/* the producer chose a format: ask for mappable buffers and the metas we read */
void Pipewire_stream::_negotiated(spa_pod const *format)
{
    uint32_t media_type = 0, media_subtype = 0;
    spa_video_info_raw info{};
    if (spa_format_parse(format, &media_type, &media_subtype) < 0 ||
        media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw ||
        spa_format_video_raw_parse(format, &info) < 0)
        return;
    std::string const size =
        std::to_string(info.size.width) + "x" + std::to_string(info.size.height);
    if (!offered(info.format))
        return _refuse(
            "the stream's format is " + format_name(info.format) +
            "; the source reads 32-bit RGB only (BGRx, RGBx, xRGB, xBGR, or with alpha)");
    if (!info.size.width || !info.size.height || info.size.width > MAX_SIDE ||
        info.size.height > MAX_SIDE)
        return _refuse("the stream's size " + size + " is beyond what the source takes (" +
                       std::to_string(MAX_SIDE) + " a side)");
    _buffers_charge.reset(); /* the old format's buffers go with it */
    uint64_t const frame = (uint64_t)info.size.width * info.size.height * 4;
    std::optional<Ram_charge> charge =
        _budget ? _budget->charge(frame * MAX_BUFFERS) : std::nullopt;
    if (_budget && !charge)
        return _refuse("the service's RAM budget cannot hold the stream's buffers (" +
                       std::to_string((int)MAX_BUFFERS) + " of " + size + ", " +
                       std::to_string(frame * MAX_BUFFERS >> 20) + " MiB)");
    if (charge) _buffers_charge.emplace(std::move(*charge));
    _format = info.format;
    _w      = info.size.width;
    _h      = info.size.height;
    _missed = true;

    uint8_t buffer[1024];
    spa_pod_builder b       = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    int const data_types    = 1 << SPA_DATA_MemPtr | 1 << SPA_DATA_MemFd; /* never DmaBuf */
    int const region        = (int)sizeof(spa_meta_region);
    spa_pod const *params[] = {
        static_cast<spa_pod const *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(MAX_BUFFERS, 2, MAX_BUFFERS), SPA_PARAM_BUFFERS_blocks,
            SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(data_types))),
        static_cast<spa_pod const *>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<spa_pod const *>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))),
        static_cast<spa_pod const *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoTransform), SPA_PARAM_META_size,
            SPA_POD_Int(sizeof(spa_meta_videotransform)))),
        static_cast<spa_pod const *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
            SPA_POD_CHOICE_RANGE_Int(region * MAX_DAMAGE_REGIONS, region,
                                     region * MAX_DAMAGE_REGIONS))),
    };
    pw_stream_update_params(_stream, params, std::size(params));
}

/*
 * A producer that sends frames only when its screen changes would leave a
 * new consumer of a still screen without any: ask for one. Producers that
 * do not answer such a request ignore it.
 */
void Pipewire_stream::_streaming()
{
    bool none;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        none = !_picture.seq;
    }
    if (none) pw_stream_trigger_process(_stream);
}

/*
 * Take the newest frame that is ready; older ones go back at once, their
 * damage added to the newest's. A frame that cannot be used (no mapping,
 * corrupted, too small for its format) makes the next one count whole, as
 * does a new crop region or transform.
 */
void Pipewire_stream::_process()
{
    pw_buffer *newest = nullptr;
    Rect renewed{};
    bool whole           = _missed;
    unsigned long stride = 0;

    for (pw_buffer *b; (b = pw_stream_dequeue_buffer(_stream));) {
        if (newest) pw_stream_queue_buffer(_stream, newest);
        newest = nullptr;

        spa_buffer *const sb    = b->buffer;
        spa_data const *const d = sb->n_datas ? &sb->datas[0] : nullptr;
        auto *const header      = static_cast<spa_meta_header *>(
            spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)));
        /* the buffer's own stride; 0 (a plain node's) is rows packed as the format's size says */
        unsigned long const packed = (unsigned long)_w * 4;
        stride = d && d->chunk && d->chunk->stride > 0 ? (unsigned long)d->chunk->stride : packed;
        bool const usable = d && d->data && d->chunk && d->chunk->stride >= 0 && _w && _h &&
                            stride >= packed && stride % 4 == 0 &&
                            !(d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) &&
                            !(header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) &&
                            (uint64_t)d->chunk->offset + (uint64_t)d->chunk->size <= d->maxsize &&
                            (uint64_t)d->chunk->size >= (uint64_t)(_h - 1) * stride + packed;
        if (!usable) {
            whole = true;
            pw_stream_queue_buffer(_stream, b);
            continue;
        }

        spa_meta const *const damage = spa_buffer_find_meta(sb, SPA_META_VideoDamage);
        bool any                     = false;
        if (damage) {
            spa_meta_region const *r;
            spa_meta_for_each(r, damage)
            {
                if (!spa_meta_region_is_valid(r)) break;
                Rect const one =
                    to_buffer(Rect{r->region.position.x, r->region.position.y,
                                   (int32_t)std::min<uint32_t>(r->region.size.width, MAX_SIDE),
                                   (int32_t)std::min<uint32_t>(r->region.size.height, MAX_SIDE)},
                              Protocol::Position{0, 0}, _w, _h);
                renewed = bounding_box(renewed, one);
                any     = true;
            }
        }
        if (!any) whole = true;
        newest = b;
    }
    if (!newest) {
        _missed = whole;
        return;
    }

    /* the crop region, where it is one within the buffer, and the transform */
    spa_buffer *const sb = newest->buffer;
    Rect const all{0, 0, (int32_t)_w, (int32_t)_h};
    Rect crop = all;
    if (auto const *const c = static_cast<spa_meta_region const *>(
            spa_buffer_find_meta_data(sb, SPA_META_VideoCrop, sizeof(spa_meta_region)))) {
        Rect const r{c->region.position.x, c->region.position.y,
                     (int32_t)std::min<uint32_t>(c->region.size.width, MAX_SIDE),
                     (int32_t)std::min<uint32_t>(c->region.size.height, MAX_SIDE)};
        Rect const in = intersection(r, all);
        if (in.w > 0 && in.h > 0 && in.x == r.x && in.y == r.y && in.w == r.w && in.h == r.h)
            crop = r;
    }
    uint32_t transform = SPA_META_TRANSFORMATION_None;
    if (auto const *const t =
            static_cast<spa_meta_videotransform const *>(spa_buffer_find_meta_data(
                sb, SPA_META_VideoTransform, sizeof(spa_meta_videotransform))))
        transform = t->transform;
    if (transform > SPA_META_TRANSFORMATION_Flipped270) {
        pw_stream_queue_buffer(_stream, newest);
        return _refuse("the stream's transform " + std::to_string(transform) +
                       " is not one the source knows (0 to 7)");
    }
    Placement const placement(crop, transform);
    if (!(placement == _placement)) whole = true;
    _placement = placement;

    spa_data const &d = sb->datas[0];
    _take(static_cast<uint8_t const *>(d.data) + d.chunk->offset, stride,
          placement.upright(whole ? all : renewed));
    _missed = false;
    pw_stream_queue_buffer(_stream, newest);
}

/* copy the upright picture's rectangle `renewed` from a frame of the negotiated format */
void Pipewire_stream::_take(void const *data, unsigned long stride, Rect renewed)
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (!_ended.empty()) return;
    Placement const &at = _placement;
    unsigned const w = at.w(), h = at.h();
    Picture &p = _picture;
    if (p.w != w || p.h != h) {
        uint64_t const bytes             = (uint64_t)w * h * sizeof(uint32_t);
        std::optional<Ram_charge> charge = _budget ? _budget->charge(bytes) : std::nullopt;
        if (_budget && !charge)
            return _end_locked("the service's RAM budget cannot hold the stream's picture of " +
                               std::to_string(w) + "x" + std::to_string(h));
        p.px = std::vector<uint32_t>((size_t)w * h); /* the old picture goes here */
        _picture_charge.reset();
        if (charge) _picture_charge.emplace(std::move(*charge));
        p.w         = w;
        p.h         = h;
        _resized_at = p.seq + 1;
        renewed     = Rect{0, 0, (int32_t)w, (int32_t)h};
    }
    uint32_t const format = _format;
    long const row        = (long)(stride / 4);
    auto const *const px  = static_cast<uint32_t const *>(data);
    /* each step right in the upright picture is a fixed step in the buffer */
    long const right = at.a + at.d * row;
    for (int32_t y = renewed.y; y < renewed.y + renewed.h; y++) {
        long const bx        = (long)at.a * renewed.x + (long)at.b * y + at.c;
        long const by        = (long)at.d * renewed.x + (long)at.e * y + at.f;
        uint32_t const *from = px + by * row + bx;
        uint32_t *const to   = p.px.data() + (size_t)y * p.w + renewed.x;
        if (right == 1 && (format == SPA_VIDEO_FORMAT_BGRx || format == SPA_VIDEO_FORMAT_BGRA)) {
            for (int32_t x = 0; x < renewed.w; x++) to[x] = from[x] & 0xffffff;
            continue;
        }
        for (int32_t x = 0; x < renewed.w; x++, from += right) to[x] = to_xrgb(*from, format);
    }
    p.seq++;
    _renewed[p.seq % HISTORY] = renewed;
    _picture_transform        = at.transform;
    _arrived.notify_all();
}

Rect Pipewire_stream::_renewed_since(uint64_t seen) const
{
    uint64_t const seq = _picture.seq;
    // The reader already has this picture, so nothing is new to it.
    if (seen >= seq) return Rect{};
    // With seq 40 and seen 8, frames 9 to 40 fill exactly the 32 slots and can be joined; with
    // seen 7, the slot of frame 8 already holds frame 40. A reader from before a resize gets
    // everything too: the first frame has _resized_at 1, so seen 0 yields the full picture.
    if (seen < _resized_at || seq - seen > HISTORY)
        return Rect{0, 0, (int32_t)_picture.w, (int32_t)_picture.h};
    Rect box{};
    for (uint64_t s = seen + 1; s <= seq; s++) box = bounding_box(box, _renewed[s % HISTORY]);
    return box;
}

void Pipewire_stream::_await(std::unique_lock<std::mutex> &lock)
{
    if (!_picture.seq && _ended.empty())
        _arrived.wait_for(lock, std::chrono::milliseconds(FIRST_FRAME_TIMEOUT_MS),
                          [&] { return _picture.seq || !_ended.empty(); });
    if (!_ended.empty()) throw Capture_error(_prefix + _ended);
    if (!_picture.seq)
        throw Capture_error(_prefix + "no frame within " +
                            std::to_string(FIRST_FRAME_TIMEOUT_MS / 1000) +
                            " s (some producers send a new stream nothing while the picture "
                            "stands still)");
}

} /* namespace Capture::Service */
