// SPDX-License-Identifier: Apache-2.0
#include "host/containers/av_container_sink.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Host::Record;

namespace {

/* frames made at the start; an encoder that holds more gets more, once */
constexpr unsigned initial_frames = 2;

/* threads of an encoder (libavcodec's choice would be half as many again as CPUs) */
constexpr int encoder_threads = 4;

/* bytes the muxer hands to the output at a time */
constexpr int io_buffer_bytes = 64 * 1024;

std::string av_text(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

[[noreturn]] void fail(std::string const &what, int error)
{
    throw std::runtime_error(what + ": " + av_text(error));
}

AVCodec const *default_encoder(std::string const &format)
{
    if (format == "webm") {
        if (AVCodec const *vp9 = avcodec_find_encoder_by_name("libvpx-vp9")) return vp9;
        return avcodec_find_encoder(AV_CODEC_ID_VP9);
    }
    if (AVCodec const *x264 = avcodec_find_encoder_by_name("libx264")) return x264;
    return avcodec_find_encoder(AV_CODEC_ID_H264);
}

/* the frame's own layout where the encoder takes it (lossless stays lossless), else yuv420p */
AVPixelFormat encoder_layout(AVCodec const *codec)
{
    AVPixelFormat const input = AV_PIX_FMT_BGR0;
    if (!codec->pix_fmts) return AV_PIX_FMT_YUV420P;
    bool has_yuv420p = false;
    for (AVPixelFormat const *f = codec->pix_fmts; *f != AV_PIX_FMT_NONE; f++) {
        if (*f == input) return input;
        if (*f == AV_PIX_FMT_YUV420P) has_yuv420p = true;
    }
    if (has_yuv420p) return AV_PIX_FMT_YUV420P;
    return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, input, 0, nullptr);
}

void set_option(AVDictionary **options, char const *key, std::string const &value)
{
    av_dict_set(options, key, value.c_str(), 0);
}

} /* namespace */

struct Av_container_sink::State
{
    Byte_output &out;
    std::exception_ptr output_failure{}; /* what the output threw inside libavformat */

    AVFormatContext *format = nullptr;
    AVIOContext *io         = nullptr;
    AVCodecContext *encoder = nullptr;
    AVStream *stream        = nullptr;
    SwsContext *converter   = nullptr;
    AVPacket *packet        = nullptr;
    std::vector<AVFrame *> frames{};
    std::int64_t last_pts = -1;
    std::string encoder_name{};

    explicit State(Byte_output &out) : out(out) {}

    ~State()
    {
        for (AVFrame *&f : frames) av_frame_free(&f);
        av_packet_free(&packet);
        sws_freeContext(converter);
        avcodec_free_context(&encoder);
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
        avformat_free_context(format);
    }

    State(State const &)            = delete;
    State &operator=(State const &) = delete;

#if LIBAVFORMAT_VERSION_MAJOR >= 61
    static int write_bytes(void *opaque, uint8_t const *bytes, int n)
#else
    static int write_bytes(void *opaque, uint8_t *bytes, int n)
#endif
    {
        auto &state = *static_cast<State *>(opaque);
        try {
            state.out.write(bytes, (std::size_t)n);
            return n;
        } catch (...) {
            state.output_failure = std::current_exception();
            return AVERROR(EIO);
        }
    }

    static int64_t seek_bytes(void *opaque, int64_t offset, int whence)
    {
        auto &state = *static_cast<State *>(opaque);
        try {
            if (whence & AVSEEK_SIZE) return state.out.size();
            return state.out.seek(offset, whence & ~AVSEEK_FORCE);
        } catch (...) {
            state.output_failure = std::current_exception();
            return AVERROR(EIO);
        }
    }

    /* a failure of libav: the output's own line where the output failed */
    [[noreturn]] void fail_at(std::string const &what, int error)
    {
        if (output_failure) std::rethrow_exception(output_failure);
        fail(what, error);
    }

    void write_packets()
    {
        for (;;) {
            int const got = avcodec_receive_packet(encoder, packet);
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return;
            if (got < 0) fail("the encoder " + encoder_name + " failed", got);
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            int const written    = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (written < 0) fail_at("cannot write the recording", written);
        }
    }

    /* a frame of the pool that the encoder holds no more */
    AVFrame *free_frame()
    {
        for (AVFrame *f : frames)
            if (av_frame_is_writable(f)) return f;
        return add_frame(); /* until the pool covers how many the encoder keeps */
    }

    AVFrame *add_frame()
    {
        AVFrame *f = av_frame_alloc();
        if (!f) throw std::bad_alloc();
        f->format = encoder->pix_fmt;
        f->width  = encoder->width;
        f->height = encoder->height;
        if (av_frame_get_buffer(f, 0) < 0) {
            av_frame_free(&f);
            throw std::bad_alloc();
        }
        frames.push_back(f);
        return f;
    }
};

Av_container_sink::Av_container_sink(Container_settings const &settings, Byte_output &out)
    : _state(std::make_unique<State>(out))
{
    State &s = *_state;
    /* libav's own chatter stays out of the host's lines; its errors explain a failure */
    av_log_set_level(AV_LOG_ERROR);

    int e = avformat_alloc_output_context2(&s.format, nullptr, settings.format.c_str(), nullptr);
    if (e < 0 || !s.format) fail("libavformat has no " + settings.format + " format", e);

    AVCodec const *codec = settings.codec.empty()
                               ? default_encoder(settings.format)
                               : avcodec_find_encoder_by_name(settings.codec.c_str());
    if (!codec && settings.codec.empty())
        throw std::runtime_error("libavcodec has no encoder for " + settings.format +
                                 " (give one with --codec)");
    if (!codec || codec->type != AVMEDIA_TYPE_VIDEO)
        throw std::runtime_error("libavcodec has no video encoder '" + settings.codec +
                                 "' (ffmpeg -encoders lists them)");
    s.encoder_name = codec->name;
    if (avformat_query_codec(s.format->oformat, codec->id, FF_COMPLIANCE_NORMAL) == 0)
        throw std::runtime_error(std::string("a ") + settings.format + " file cannot hold " +
                                 codec->name + " video");

    unsigned char *buffer = static_cast<unsigned char *>(av_malloc(io_buffer_bytes));
    if (!buffer) throw std::bad_alloc();
    s.io = avio_alloc_context(buffer, io_buffer_bytes, 1, &s, nullptr, State::write_bytes,
                              out.seekable() ? State::seek_bytes : nullptr);
    if (!s.io) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    s.io->seekable = out.seekable() ? AVIO_SEEKABLE_NORMAL : 0;
    s.format->pb   = s.io;
    s.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    s.encoder = avcodec_alloc_context3(codec);
    if (!s.encoder) throw std::bad_alloc();
    AVCodecContext &c = *s.encoder;
    int const fps     = settings.fps > 0 ? (int)(settings.fps + 0.5) : 30;
    c.width           = (int)settings.width;
    c.height          = (int)settings.height;
    c.pix_fmt         = encoder_layout(codec);
    c.time_base       = AVRational{1, 1000};
    c.framerate       = AVRational{fps > 0 ? fps : 1, 1};
    c.gop_size        = 2 * (fps > 0 ? fps : 1); /* a key frame every 2 s: a cut file still plays */
    if (c.pix_fmt != AV_PIX_FMT_BGR0) {
        c.colorspace  = AVCOL_SPC_SMPTE170M;
        c.color_range = AVCOL_RANGE_MPEG;
    }
    /* a few threads keep up with a 640x480 screen; each more holds frames and adds delay */
    c.thread_count = encoder_threads;
    if (s.format->oformat->flags & AVFMT_GLOBALHEADER) c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary *options = nullptr;
    std::string const name(codec->name);
    bool const has_crf = c.priv_data && av_opt_find(c.priv_data, "crf", nullptr, 0, 0);
    if (name == "libx264" || name == "libx264rgb") {
        set_option(&options, "preset", "veryfast");
        set_option(&options, "crf", std::to_string(settings.quality >= 0 ? settings.quality : 23));
    } else if (name == "libvpx-vp9") {
        set_option(&options, "deadline", "realtime");
        set_option(&options, "cpu-used", "8");
        set_option(&options, "row-mt", "1");
        set_option(&options, "b", "0");
        set_option(&options, "crf", std::to_string(settings.quality >= 0 ? settings.quality : 32));
    } else if (settings.quality >= 0 && has_crf) {
        set_option(&options, "crf", std::to_string(settings.quality));
    } else if (settings.quality >= 0) {
        c.flags |= AV_CODEC_FLAG_QSCALE;
        c.global_quality = settings.quality * FF_QP2LAMBDA;
    }
    e = avcodec_open2(s.encoder, codec, &options);
    av_dict_free(&options);
    if (e < 0) fail("cannot open the encoder " + name, e);

    s.stream = avformat_new_stream(s.format, nullptr);
    if (!s.stream) throw std::bad_alloc();
    s.stream->time_base = c.time_base;
    /*
     * The nominal rate (Matroska's default duration): a player that reads the video
     * at it sees every frame in a tick of its own, as the recording paces them so.
     */
    s.stream->avg_frame_rate = c.framerate;
    e                        = avcodec_parameters_from_context(s.stream->codecpar, s.encoder);
    if (e < 0) fail("cannot describe the " + name + " stream", e);

    AVDictionary *muxing = nullptr;
    if (settings.format == "mp4" && !out.seekable())
        set_option(&muxing, "movflags", "frag_keyframe+empty_moov+default_base_moof");
    if (settings.format == "matroska" || settings.format == "webm") {
        /* short clusters: what a full disk cuts off is at most a second */
        set_option(&muxing, "cluster_time_limit", "1000");
        set_option(&muxing, "cluster_size_limit", std::to_string(2 << 20));
    }
    e = avformat_write_header(s.format, &muxing);
    av_dict_free(&muxing);
    if (e < 0) s.fail_at("cannot start the " + settings.format + " file", e);

    s.converter = sws_getContext(c.width, c.height, AV_PIX_FMT_BGR0, c.width, c.height, c.pix_fmt,
                                 SWS_POINT, nullptr, nullptr, nullptr);
    if (!s.converter)
        throw std::runtime_error(std::string("libswscale cannot convert bgr0 to ") +
                                 av_get_pix_fmt_name(c.pix_fmt));
    s.packet = av_packet_alloc();
    if (!s.packet) throw std::bad_alloc();
    for (unsigned i = 0; i < initial_frames; i++) s.add_frame();
}

Av_container_sink::~Av_container_sink() = default;

void Av_container_sink::write(unsigned char const *frame, std::int64_t microseconds)
{
    State &s         = *_state;
    AVFrame *const f = s.free_frame();

    uint8_t const *const source[4] = {frame, nullptr, nullptr, nullptr};
    int const source_stride[4]     = {(int)(s.encoder->width * 4), 0, 0, 0};
    sws_scale(s.converter, source, source_stride, 0, s.encoder->height, f->data, f->linesize);

    /* two frames within a millisecond keep their order */
    std::int64_t const pts = std::max(microseconds / 1000, s.last_pts + 1);
    s.last_pts             = pts;
    f->pts                 = pts;

    int const e = avcodec_send_frame(s.encoder, f);
    if (e < 0) fail("the encoder " + s.encoder_name + " failed", e);
    s.write_packets();
}

void Av_container_sink::finish()
{
    State &s    = *_state;
    int const e = avcodec_send_frame(s.encoder, nullptr);
    if (e < 0 && e != AVERROR_EOF) fail("the encoder " + s.encoder_name + " failed", e);
    s.write_packets();
    int const t = av_write_trailer(s.format);
    if (t < 0) s.fail_at("cannot end the recording", t);
    avio_flush(s.io);
    if (s.io->error < 0) s.fail_at("cannot end the recording", s.io->error);
}
