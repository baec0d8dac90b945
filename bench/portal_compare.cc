// SPDX-License-Identifier: Apache-2.0
/*
 * The portal source against a bare pw_stream consumer, for bench/compare.
 *
 * The headless desktop of the portal tests (tests/support/portal_desktop.h)
 * casts an 800x600 sway output whose bar shows a clock that changes every
 * few milliseconds, so that xdg-desktop-portal-wlr sends frames at its
 * highest rate (max_fps 30). At once, in rounds of the same time:
 *   - ours: a session of the embedded service with `--source portal`
 *     calling capture_at as fast as it can; a frame is delivered when the
 *     call reports a changed rectangle;
 *   - a bare consumer: its own portal cast (the same node), a pw_stream on
 *     the portal's remote that takes each buffer and gives it back.
 * The row is the median of the rounds, in frames a second, and of their
 * ratios: the target is that ours delivers what the compositor sends, as
 * the bare consumer does. Each round's gaps over two frame times in which
 * the bare consumer had a frame and ours delivered none go to stderr.
 *
 *   build/bin/portal_compare [--quick] [--pinned] [--cpus LIST]
 *
 * Prints ROW lines (or SKIP lines where the desktop cannot run) and nothing
 * else on stdout.
 */
#include "capture_compare.h"

#include "capture/embedded.h"
#include "capture/portal/portal_session.h"
#include "capture/view/source.h"
#include "host/host_env.h"
#include "plugin/attached_dataspace.h"
#include "plugin/capture_connection.h"
#include "support/headless_sway.h"
#include "support/portal_desktop.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

char const row_name[]  = "portal: frames delivered of a changing output, against pw_stream";
char const bare_name[] = "bare pw_stream consumer of the same node";

using Time  = std::chrono::steady_clock::time_point;
using Times = std::vector<Time>;

/*
 * The gaps between `ours` over `limit` inside which `theirs` had a frame:
 * frames the consumer saw and we did not deliver. Their count and the
 * longest, in ms.
 */
std::pair<unsigned, double> unseen_gaps(Times const &ours, Times const &theirs,
                                        std::chrono::duration<double> limit)
{
    unsigned count = 0;
    double longest = 0;
    for (size_t i = 1; i < ours.size(); i++) {
        std::chrono::duration<double> const gap = ours[i] - ours[i - 1];
        if (gap <= limit) continue;
        auto const inside = std::find_if(theirs.begin(), theirs.end(), [&](Time t) {
            return t > ours[i - 1] + limit / 4 && t < ours[i] - limit / 4;
        });
        if (inside == theirs.end()) continue;
        count++;
        longest = std::max(longest, gap.count() * 1000);
    }
    return {count, longest};
}

/* the least a PipeWire consumer does: take a buffer, count it, give it back */
class Bare_consumer
{
private:
    pw_thread_loop *_loop = pw_thread_loop_new("bare-consumer", nullptr);
    pw_context *_context  = pw_context_new(pw_thread_loop_get_loop(_loop), nullptr, 0);
    pw_core *_core        = nullptr;
    pw_stream *_stream    = nullptr;
    spa_hook _hook{};

    static void process(void *data)
    {
        auto &self = *static_cast<Bare_consumer *>(data);
        while (pw_buffer *b = pw_stream_dequeue_buffer(self._stream)) {
            if (b->buffer->datas[0].chunk->size) {
                std::lock_guard<std::mutex> guard(self._mutex);
                self._times.push_back(std::chrono::steady_clock::now());
            }
            pw_stream_queue_buffer(self._stream, b);
        }
    }

    std::mutex _mutex{};
    Times _times{}; /* when each frame came; _mutex */

public:
    /* the times of the frames that came in [from, to) */
    Times frames(Time from, Time to)
    {
        std::lock_guard<std::mutex> guard(_mutex);
        Times in;
        for (Time t : _times)
            if (t >= from && t < to) in.push_back(t);
        return in;
    }

    Bare_consumer(int fd, uint32_t node)
    {
        static pw_stream_events const events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = process;
            return e;
        }();
        pw_thread_loop_lock(_loop);
        _core   = pw_context_connect_fd(_context, fd, nullptr, 0);
        _stream = pw_stream_new(_core, "bare-consumer",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                  "Capture", nullptr));
        pw_stream_add_listener(_stream, &_hook, &events, this);
        uint8_t buffer[512];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        spa_rectangle const def{800, 600}, min{1, 1}, max{16384, 16384};
        spa_fraction const rate0{0, 1}, rate_max{1000, 1};
        spa_pod const *params[] = {static_cast<spa_pod const *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
            SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size,
            SPA_POD_CHOICE_RANGE_Rectangle(&def, &min, &max), SPA_FORMAT_VIDEO_framerate,
            SPA_POD_CHOICE_RANGE_Fraction(&rate0, &rate0, &rate_max)))};
        pw_stream_connect(
            _stream, PW_DIRECTION_INPUT, node,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1);
        pw_thread_loop_start(_loop);
        pw_thread_loop_unlock(_loop);
    }

    ~Bare_consumer()
    {
        pw_thread_loop_stop(_loop);
        pw_stream_destroy(_stream);
        pw_core_disconnect(_core);
        pw_context_destroy(_context);
        pw_thread_loop_destroy(_loop);
    }

    Bare_consumer(Bare_consumer const &)            = delete;
    Bare_consumer &operator=(Bare_consumer const &) = delete;
};

/*
 * a session of the portal source, at the bottom right of the output, where the
 * bar is: frames delivered are captures that changed something
 */
struct Reader
{
    Capture::Service::Embedded_service service;
    Host::Host_env env{service, {256ULL << 20, 1000}};
    Capture::Connection connection{env, "bench"};
    std::optional<Tarnic::Attached_dataspace> buffer{};

    explicit Reader(Capture::Service::Service_config const &config) : service(config)
    {
        connection.upgrade_ram(640 * 480 * 4);
        Capture::Buffer_attr const attr{{640, 480}, 0, 0, {640, 480}};
        for (Capture::Buffer_result r;
             (r = connection.buffer(attr)) != Capture::Buffer_result::OK;) {
            if (r == Capture::Buffer_result::OUT_OF_RAM) connection.upgrade_ram(8192);
            if (r == Capture::Buffer_result::OUT_OF_CAPS) connection.upgrade_caps(2);
        }
        buffer.emplace(env.rm(), connection.dataspace());
    }

    /* the times of the frames delivered within `seconds` */
    Times deliveries(double seconds)
    {
        Times times;
        auto const start = std::chrono::steady_clock::now();
        for (Time now = start; now - start < std::chrono::duration<double>(seconds);) {
            bool const changed = !connection.capture_at(Capture::Point{160, 120}).rects[0].empty();
            now                = std::chrono::steady_clock::now();
            if (changed) times.push_back(now);
        }
        return times;
    }
};

void skip(std::string const &why) { std::printf("SKIP\t%s\t%s\n", row_name, why.c_str()); }

} /* namespace */

int main(int argc, char **argv)
{
    Capture_compare::Options const options = Capture_compare::parse_options(argc, argv);
    if (std::string const why = Test::Portal_desktop::skipped(); !why.empty()) {
        skip(why);
        return 0;
    }
    if (options.pinned) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        CPU_SET(options.cpu(0), &cpus);
        sched_setaffinity(0, sizeof(cpus), &cpus); /* the desktop inherits it */
    }

    Test::Portal_desktop desktop({800, 600});
    if (!desktop.error().empty()) {
        std::fprintf(stderr, "portal_compare: %s\n", desktop.error().c_str());
        skip("the portal desktop does not start here");
        return 0;
    }
    if (!desktop.sway().run({"/usr/bin/swaymsg", "bar bench status_command 'while :; do date "
                                                 "+%N; sleep 0.005; done'"})) {
        skip("sway does not show a bar here");
        return 0;
    }
    for (std::string const &e : desktop.env()) putenv(strdup(e.c_str()));

    Capture::Service::Service_config config;
    config.source = "portal";
    std::optional<Reader> reader;
    std::optional<Capture::Service::Portal_session> bare_cast;
    try {
        reader.emplace(config);
        bare_cast.emplace(Capture::Service::Portal_request{false, false, "", "portal_compare: "});
    } catch (std::exception const &e) {
        std::fprintf(stderr, "portal_compare: cannot cast: %s\n", e.what());
        return 1;
    }
    pw_init(nullptr, nullptr);
    Bare_consumer bare(bare_cast->take_remote(), bare_cast->node());

    /*
     * Both consume the same frames at once: a round's rate of each, and the
     * gaps over two frame times in ours inside which the bare consumer had
     * a frame (on stderr)
     */
    unsigned const rounds = options.quick ? 3 : 7;
    double const seconds  = options.quick ? 0.5 : 2;
    std::vector<double> ours, theirs;
    reader->deliveries(seconds / 2); /* the first frame and a warm-up */
    for (unsigned round = 0; round < rounds; round++) {
        Time const start                         = std::chrono::steady_clock::now();
        Times const ready                        = reader->deliveries(seconds);
        Time const end                           = std::chrono::steady_clock::now();
        Times const bare_ready                   = bare.frames(start, end);
        std::chrono::duration<double> const took = end - start;
        ours.push_back(ready.size() / took.count());
        theirs.push_back(bare_ready.size() / took.count());
        auto const [count, longest] =
            unseen_gaps(ready, bare_ready, std::chrono::duration<double>(2.0 / 30));
        std::fprintf(stderr,
                     "portal_compare: round %u: ours %.1f, bare %.1f frames/s; %u gaps over 2 "
                     "frame times the bare consumer did not have, the longest %.0f ms\n",
                     round, ours.back(), theirs.back(), count, longest);
    }
    if (Capture_compare::median(ours) == 0 || Capture_compare::median(theirs) == 0) {
        std::fprintf(stderr, "portal_compare: no frames came (ours %.1f, bare %.1f a second)\n",
                     Capture_compare::median(ours), Capture_compare::median(theirs));
        return 1;
    }
    Capture_compare::Row row{row_name, bare_name};
    row.ours   = ours;
    row.theirs = theirs;
    row.print();
    return 0;
}
