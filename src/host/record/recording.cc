// SPDX-License-Identifier: Apache-2.0
/*
 * The record command: frames read from a file of the VFS, each stamped with
 * the moment its read returned, into raw frames or a container, until the
 * count or the duration is reached, a signal asks to stop, the disk is all
 * but full or the reader fails. All but a failure of the writing itself end
 * the file properly, so that it plays to its last frame.
 */
#include "host/commands.h"

#include "host/record/container_module.h"
#include "host/record/interruption.h"
#include "host/record/progress_line.h"
#include "host/record/raw_sink.h"
#include "host/record/record_file.h"

#include "platform/escape.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace Host;
using namespace Host::Record;

namespace {

using Clock = std::chrono::steady_clock;

/* an unchanged screen is written again after this long, so that players keep showing it */
constexpr auto still_repeat = std::chrono::seconds(1);

std::unique_ptr<Frame_sink> sink_for(Options const &o, Byte_output &out, std::size_t frame_bytes)
{
    if (o.record_format == Record_format::RAW)
        return std::make_unique<Raw_sink>(out, frame_bytes, o.timestamps);
    Container_settings settings;
    settings.format  = container_name(o.record_format);
    settings.codec   = o.codec;
    settings.quality = o.record_quality ? (int)*o.record_quality : -1;
    settings.fps     = o.fps;
    return container_sink(settings, out);
}

std::string seconds_text(Clock::duration d)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

char const *signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

} /* namespace */

int Host::run_record(Command_context &context)
{
    using namespace std::chrono;
    Options const &o = context.options;

    Record_file out(o.output);
    std::string const path = normalised(o.path);
    File_reader reader(context.tree, path, [&](std::string const &p) {
        context.wording.throw_refusal(context.env, p);
    });
    std::size_t const frame_bytes          = Frame_format().bytes();
    std::unique_ptr<Frame_sink> const sink = sink_for(o, out, frame_bytes);
    bool const container                   = o.record_format != Record_format::RAW;

    Interruption const interruption;
    Progress_line progress("recording " + path, !o.quiet);

    /* `latest` holds the last frame read, `frame` receives the next */
    std::vector<unsigned char> frame(frame_bytes), latest(frame_bytes);
    std::exception_ptr read_failure;
    Clock::time_point first{}; /* when the first read returned */
    Clock::duration last_time{}, last_written{};
    bool latest_written  = true;
    unsigned long frames = 0;
    auto const limit     = duration_cast<Clock::duration>(duration<double>(o.duration));

    while ((!o.frames_limited || frames < o.frames) && !interruption.requested()) {
        if (o.fps > 0 && frames > 0) {
            /*
             * The slots are the ticks of the rate from the first frame on, and a frame
             * takes the tick after the previous one's: a late read moves the next one
             * on, so no two frames share a tick, which a player that reads the video
             * at its nominal rate would take for frames out of order.
             */
            double const tick = std::floor(duration<double>(last_time).count() * o.fps + 0.5) + 1;
            /* a slot beyond a century is as good as never, and keeps the clock's range */
            auto const at = duration_cast<Clock::duration>(
                duration<double>(std::min(tick / o.fps, 100 * 365 * 86400.0)));
            if (o.duration > 0 && at >= limit) break;
            if (!interruption.wait_until(first + at)) break;
        }

        unsigned long n = 0;
        try {
            n = reader.read(frame.data(), frame.size());
            if (n != frame.size())
                throw Vfs_error(path + " delivered " + std::to_string(n) + " bytes in frame " +
                                std::to_string(frames + 1) + " (a frame is " +
                                std::to_string(frame_bytes) + ")");
        } catch (...) {
            read_failure = std::current_exception();
            break;
        }
        auto const now = Clock::now();
        if (frames == 0) first = now;
        auto const time = now - first;
        if (o.duration > 0 && time >= limit) break;
        frames++;

        /* a still screen in a container: the frame again at most once a second */
        bool const still = container && frames > 1 && time - last_written < still_repeat &&
                           std::memcmp(frame.data(), latest.data(), frame_bytes) == 0;
        if (!still) {
            sink->write(frame.data(), duration_cast<microseconds>(time).count());
            last_written = time;
        }
        latest_written = !still;
        last_time      = time;
        frame.swap(latest);
        progress.update(frames, (std::uint64_t)out.size());
        if (out.low_on_space()) break;
    }

    /* the video lasts until the last frame read */
    if (!latest_written) sink->write(latest.data(), duration_cast<microseconds>(last_time).count());
    sink->finish();
    out.commit();
    progress.update(frames, (std::uint64_t)out.size());
    progress.end();

    std::string const holds = out.shown() + " holds " + std::to_string(frames) +
                              (frames == 1 ? " frame" : " frames") +
                              (frames > 1 ? ", " + seconds_text(last_time) : std::string());
    if (read_failure) throw Vfs_error(context.wording.describe(read_failure) + "; " + holds);
    if (out.low_on_space()) throw Vfs_error("the disk is full: " + holds);
    if (int const signal = interruption.requested(); signal && !o.quiet)
        std::fprintf(stderr, "tarnic-vfs: record stopped by %s: %s\n", signal_name(signal),
                     Tarnic::escaped(holds).c_str());
    return 0;
}
