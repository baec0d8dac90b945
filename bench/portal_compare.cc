// SPDX-License-Identifier: Apache-2.0
/*
 * The portal source against a bare pw_stream consumer, for bench/compare.
 *
 * The headless desktop of the portal tests (tests/support/portal_desktop.h)
 * casts an 800x600 sway output whose bar shows a clock that changes every
 * few milliseconds, so that xdg-desktop-portal-wlr sends frames at its
 * highest rate (max_fps 30). In turns, for the same time each:
 *   - ours: a session of the embedded service with `--source portal`
 *     calling capture_at as fast as it can; a frame is delivered when the
 *     call reports a changed rectangle;
 *   - a bare consumer: its own portal cast (the same node), a pw_stream on
 *     the portal's remote that takes each buffer and gives it back.
 * Each row is the median of the rounds, in frames a second: the target is
 * that ours delivers what the compositor sends, as the bare consumer does.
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
#include <thread>

namespace {

char const row_name[]  = "portal: frames delivered of a changing output, against pw_stream";
char const bare_name[] = "bare pw_stream consumer of the same node";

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
            if (b->buffer->datas[0].chunk->size) self.frames++;
            pw_stream_queue_buffer(self._stream, b);
        }
    }

public:
    std::atomic<unsigned long> frames{0};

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

    /* frames a second delivered within `seconds` */
    double frames_per_second(double seconds)
    {
        unsigned long frames = 0;
        auto const start     = std::chrono::steady_clock::now();
        std::chrono::duration<double> took{};
        do {
            if (!connection.capture_at(Capture::Point{160, 120}).rects[0].empty()) frames++;
            took = std::chrono::steady_clock::now() - start;
        } while (took.count() < seconds);
        return frames / took.count();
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
        bare_cast.emplace(Capture::Service::Portal_request{false, "", "portal_compare: "});
    } catch (std::exception const &e) {
        std::fprintf(stderr, "portal_compare: cannot cast: %s\n", e.what());
        return 1;
    }
    pw_init(nullptr, nullptr);
    Bare_consumer bare(bare_cast->take_remote(), bare_cast->node());

    unsigned const rounds = options.quick ? 3 : 7;
    double const seconds  = options.quick ? 0.5 : 2;
    std::vector<double> ours, theirs;
    reader->frames_per_second(seconds / 2); /* the first frame and a warm-up */
    for (unsigned round = 0; round < rounds; round++) {
        ours.push_back(reader->frames_per_second(seconds));
        unsigned long const before = bare.frames;
        auto const start           = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
        theirs.push_back((double)(bare.frames - before) / took.count());
    }
    if (Capture_compare::median(ours) == 0 || Capture_compare::median(theirs) == 0) {
        std::fprintf(stderr, "portal_compare: no frames came (ours %.1f, bare %.1f a second)\n",
                     Capture_compare::median(ours), Capture_compare::median(theirs));
        return 1;
    }
    std::printf("ROW\t%s\t%.1f\t%s\t%.1f\tframes/s\n", row_name, Capture_compare::median(ours),
                bare_name, Capture_compare::median(theirs));
    return 0;
}
