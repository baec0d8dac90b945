// SPDX-License-Identifier: Apache-2.0
/*
 * A PipeWire video source for the pipewire suite, as a program:
 *
 *   pipewire_producer NAME WIDTH HEIGHT STRIDE [CROP-X CROP-Y CROP-W CROP-H]
 *
 * A node named NAME (media.class Video/Source) sends BGRx frames of
 * WIDTH x HEIGHT, rows STRIDE bytes apart (the bytes past each row's
 * pixels are 0xee), ten a second, each with the crop region given in its
 * SPA_META_VideoCrop. Pixel (x, y) is test_pixel(x, y) of the suite. It
 * runs until it is stopped.
 */
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <cstdlib>
#include <cstring>

namespace {

// Publishes a PipeWire video node and feeds it generated frames. main() fills one Producer from
// the arguments, offers a single fixed format and runs the main loop. Once a format is agreed,
// on_param_changed() states the buffers and metadata the stream needs; from then on each tick of
// on_timer() starts a cycle in which on_process() draws one frame. The callbacks get the same
// Producer as their data pointer and run on the main loop, so it needs no lock.
struct Producer
{
    pw_main_loop *loop = nullptr;
    pw_stream *stream  = nullptr;
    spa_hook hook{};
    uint32_t w = 0, h = 0, stride = 0;
    spa_region crop{};
    bool cropped = false;
};

/* as in portal_pipewire_test.cc */
uint32_t test_pixel(uint32_t x, uint32_t y)
{
    // The values wrap at 256 per channel. Pixel (1, 2) gives 13, 3 and 11, hence 0x0d030b, which
    // lies in little-endian memory as 0b 03 0d 00: blue, green, red, padding.
    return ((x * 7 + y * 3) & 0xff) << 16 | ((x ^ y) & 0xff) << 8 | ((x + y * 5) & 0xff);
}

void on_param_changed(void *data, uint32_t id, spa_pod const *param)
{
    auto &p = *static_cast<Producer *>(data);
    // A null param means that the format was taken away, so there is nothing to size buffers for.
    if (id != SPA_PARAM_Format || !param) return;
    uint8_t buffer[1024];
    spa_pod_builder b       = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    // One block holds a whole frame, padding included: stride 1344 with 240 rows asks for 322560
    // bytes. The data types are a bit mask, one bit for each kind accepted. The crop metadata has
    // to be requested here for on_process() to find it in the buffers. Both objects live in
    // `buffer`, which must outlast the update call.
    spa_pod const *params[] = {
        static_cast<spa_pod const *>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(p.stride * p.h), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(p.stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd | 1 << SPA_DATA_MemPtr))),
        static_cast<spa_pod const *>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                       SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoCrop),
                                       SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))),
    };
    pw_stream_update_params(p.stream, params, 2);
}

void on_process(void *data)
{
    auto &p       = *static_cast<Producer *>(data);
    pw_buffer *pb = pw_stream_dequeue_buffer(p.stream);
    // No buffer is free, for instance while the consumer holds them all; this frame is dropped and
    // the next tick tries again.
    if (!pb) return;
    spa_buffer *const sb = pb->buffer;
    spa_data &d          = sb->datas[0];
    if (d.data && d.maxsize >= p.stride * p.h) {
        auto *const bytes = static_cast<uint8_t *>(d.data);
        // Everything is filled first and the pixels are drawn over it, so just the padding keeps
        // 0xee: with width 2 and stride 12, bytes 8 to 11 of each row. A row takes 4 * w bytes, so
        // the stride must be at least that.
        memset(bytes, 0xee, (size_t)p.stride * p.h);
        for (uint32_t y = 0; y < p.h; y++) {
            auto *const row = reinterpret_cast<uint32_t *>(bytes + (size_t)y * p.stride);
            for (uint32_t x = 0; x < p.w; x++) row[x] = test_pixel(x, y);
        }
        d.chunk->offset = 0;
        d.chunk->size   = p.stride * p.h;
        d.chunk->stride = (int32_t)p.stride;
    }
    // The metadata is there only if it was negotiated, hence the null check. Without crop
    // arguments the region is the whole frame.
    if (auto *const c = static_cast<spa_meta_region *>(
            spa_buffer_find_meta_data(sb, SPA_META_VideoCrop, sizeof(spa_meta_region))))
        c->region = p.cropped ? p.crop : spa_region{{0, 0}, {p.w, p.h}};
    // The buffer goes back even when nothing was drawn, since one that is dequeued and never
    // queued is lost to the stream.
    pw_stream_queue_buffer(p.stream, pb);
}

void on_timer(void *data, uint64_t)
{
    // As the driver of its graph, the stream has to start each cycle itself; this leads to
    // on_process().
    pw_stream_trigger_process(static_cast<Producer *>(data)->stream);
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    // The program name plus four or eight arguments. Wrong usage exits with 2, a failed connect
    // with 1.
    if (argc != 5 && argc != 9) return 2;
    Producer p;
    p.w      = (uint32_t)atoi(argv[2]);
    p.h      = (uint32_t)atoi(argv[3]);
    p.stride = (uint32_t)atoi(argv[4]);
    if (argc == 9) {
        p.cropped = true;
        p.crop    = spa_region{{atoi(argv[5]), atoi(argv[6])},
                            {(uint32_t)atoi(argv[7]), (uint32_t)atoi(argv[8])}};
    }
    pw_init(&argc, &argv);
    p.loop = pw_main_loop_new(nullptr);
    // The stream keeps pointers to `events` and `p`; both are locals of main(), which stays in
    // pw_main_loop_run() while they are in use.
    pw_stream_events events{};
    events.version       = PW_VERSION_STREAM_EVENTS;
    events.param_changed = on_param_changed;
    events.process       = on_process;
    p.stream             = pw_stream_new_simple(
                    pw_main_loop_get_loop(p.loop), argv[1],
                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, argv[1], nullptr),
                    &events, &p);

    uint8_t buffer[512];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle const size{p.w, p.h};
    spa_fraction const rate{10, 1};
    // Size, format and rate are single values, not ranges, so any agreed format has exactly p.w x
    // p.h pixels and on_param_changed() need not parse it.
    spa_pod const *params[] = {static_cast<spa_pod const *>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
    // MAP_BUFFERS makes PipeWire map the memory, which gives on_process() its d.data pointer.
    if (pw_stream_connect(
            p.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS),
            params, 1) < 0)
        return 1;
    spa_source *const timer = pw_loop_add_timer(pw_main_loop_get_loop(p.loop), on_timer, &p);
    // 100,000,000 ns is 0.1 s, matching the rate of 10/1. The first interval passed below is the
    // delay to the first tick, the second the period; false makes them relative to now.
    timespec interval{0, 100 * 1000 * 1000};
    pw_loop_update_timer(pw_main_loop_get_loop(p.loop), timer, &interval, &interval, false);
    pw_main_loop_run(p.loop);
    return 0;
}
