// SPDX-License-Identifier: Apache-2.0
/*
 * The commands of tarnic-vfs.
 */
#include "host/commands.h"

#include "host/capture_view.h"
#include "host/image/image_file.h"
#include "host/image/jpeg.h"
#include "host/image/png.h"
#include "host/mount/fuse_mount.h"
#include "host/output_file.h"

#include "platform/escape.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace Host;

namespace {

/*
 * SIGINT and SIGTERM while a recording runs: they ask it to stop after the
 * frame at hand, so that the file keeps every whole frame, and they end the
 * wait between frames at once. The handler writes to a pipe that the wait
 * polls, so the signal ends the wait whichever thread it is delivered to
 * and however long the wait is.
 */
class Interruption
{
private:
    static inline volatile sig_atomic_t _signal = 0;
    static inline int _wake                     = -1; /* write end of _pipe */
    int _pipe[2]{-1, -1};
    struct sigaction _old_int
    {};
    struct sigaction _old_term
    {};

    static void _handler(int signal)
    {
        int const saved = errno;
        _signal         = signal;
        if (write(_wake, "", 1) < 0) {} /* a full pipe already wakes the wait */
        errno = saved;
    }

public:
    Interruption()
    {
        if (pipe2(_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
            throw Vfs_error(std::string("cannot set up the recording: ") + std::strerror(errno));
        _signal = 0;
        _wake   = _pipe[1];
        struct sigaction sa
        {};
        sa.sa_handler = _handler;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &_old_int);
        sigaction(SIGTERM, &sa, &_old_term);
    }

    ~Interruption()
    {
        sigaction(SIGINT, &_old_int, nullptr);
        sigaction(SIGTERM, &_old_term, nullptr);
        _wake = -1;
        close(_pipe[0]);
        close(_pipe[1]);
    }

    Interruption(Interruption const &)            = delete;
    Interruption &operator=(Interruption const &) = delete;

    /* the signal that asked to stop, or 0 */
    int requested() const { return _signal; }

    /* wait until `deadline` unless a stop is asked for; false if it was */
    bool wait_until(std::chrono::steady_clock::time_point deadline) const
    {
        using namespace std::chrono;
        while (!_signal) {
            auto const left = deadline - steady_clock::now();
            if (left <= steady_clock::duration::zero()) return true;
            /* poll takes an int of milliseconds: long waits are taken in slices */
            long long const ms =
                std::min<long long>(ceil<milliseconds>(left).count(), 24LL * 3600 * 1000);
            pollfd p{_pipe[0], POLLIN, 0};
            poll(&p, 1, (int)ms);
        }
        return false;
    }
};

/* an open file of the tree, for the commands that read */
struct Reader
{
    std::string const path;
    File_reader reader;

    Reader(Command_context &context, std::string const &raw_path)
        : path(normalised(raw_path)),
          reader(context.tree, path,
                 [&](std::string const &p) { context.wording.throw_refusal(context.env, p); })
    {}
};

std::string frame_size_text(unsigned long n)
{
    return std::to_string(n) + " bytes (a frame is " + std::to_string(Frame_format().bytes()) + ")";
}

/*
 * A stable name for the file system that answers a path: file systems are
 * numbered 1, 2, ... in the order they first answer along the path from the
 * root. (The VFS's device value is an address, different in every run.)
 */
unsigned long file_system_number(Vfs_tree &tree, std::string const &path,
                                 Vfs::Directory_service::Stat const &st)
{
    std::vector<unsigned long long> seen;
    for (std::string::size_type end = 0; end != std::string::npos;) {
        end                      = path.find('/', end + 1);
        std::string const prefix = end == std::string::npos ? path : path.substr(0, end);
        Vfs::Directory_service::Stat s{};
        if (!tree.stat(prefix.empty() ? "/" : prefix, s)) continue;
        if (std::find(seen.begin(), seen.end(), s.device) == seen.end()) seen.push_back(s.device);
        if (s.device == st.device) break;
    }
    auto const it = std::find(seen.begin(), seen.end(), st.device);
    return (unsigned long)(it - seen.begin()) + 1;
}

} /* namespace */

int Host::run_ls(Command_context &context)
{
    std::string const path = normalised(context.options.path);

    Vfs::Directory_service::Stat st{};
    if (!context.tree.stat(path, st)) throw Vfs_error("no such file or directory: " + path);

    if (!context.tree.directory(path)) {
        std::string const name = path.substr(path.rfind('/') + 1);
        std::printf("%-4s %s %s\n", type_name(st.type), rwx_text(st.rwx).c_str(),
                    Tarnic::escaped(name).c_str());
        return 0;
    }

    for (Dir_entry const &entry : context.tree.list(path))
        std::printf("%-4s %s %s\n", type_name(entry.type), rwx_text(entry.rwx).c_str(),
                    Tarnic::escaped(entry.name).c_str());
    return 0;
}

int Host::run_stat(Command_context &context)
{
    std::string const path = normalised(context.options.path);

    Vfs::Directory_service::Stat st{};
    if (!context.tree.stat(path, st)) throw Vfs_error("no such file or directory: " + path);

    std::printf("path:  %s\n"
                "type:  %s (node type %u)\n"
                "size:  %llu\n"
                "flags: %s\n"
                "inode: %llu\n"
                "fs:    %lu\n"
                "service: %s\n",
                Tarnic::escaped(path).c_str(), type_name(st.type), unsigned(st.type), st.size,
                rwx_text(st.rwx).c_str(), st.inode, file_system_number(context.tree, path, st),
                Tarnic::escaped(context.wording.service()).c_str());
    if (std::optional<std::string> const view = capture_view(context.options, path))
        std::printf("view:    %s\n", Tarnic::escaped(*view).c_str());
    return 0;
}

int Host::run_read(Command_context &context)
{
    Output_file out(context.options.output, true);
    Reader in(context, context.options.path);

    std::vector<unsigned char> frame(Frame_format().bytes());
    for (unsigned long i = 0; i < context.options.frames; i++) {
        unsigned long const n = in.reader.read(frame.data(), frame.size());
        out.write(frame.data(), n);
    }
    out.commit();
    return 0;
}

int Host::run_snapshot(Command_context &context)
{
    Reader in(context, context.options.path);

    Frame_format const format;
    /* not cleared: each read fills it whole, or the snapshot fails */
    std::unique_ptr<unsigned char[]> const frame(new unsigned char[format.bytes()]);
    unsigned long const frames = context.options.frames;
    Image_settings const settings{context.options.png_level,
                                  context.options.jpeg_quality.value_or(default_jpeg_quality)};

    for (unsigned long i = 1; i <= frames; i++) {
        unsigned long const n = in.reader.read(frame.get(), format.bytes());
        if (n != format.bytes())
            throw Vfs_error(in.path + " delivered " + frame_size_text(n) +
                            ", no 640x480 XRGB frame");

        Output_file out(
            frames == 1 ? context.options.output
                        : numbered_name(context.options.output, i, context.options.image_format),
            false);
        std::vector<unsigned char> picture;
        try {
            picture = image_of(frame.get(), format, context.options.image_format, settings);
        } catch (std::runtime_error const &e) {
            throw Vfs_error("cannot write " + out.shown() + ": " + e.what());
        }
        out.write(picture.data(), picture.size());
        out.commit();
    }
    return 0;
}

int Host::run_record(Command_context &context)
{
    using namespace std::chrono;

    Output_file out(context.options.output, true);
    Reader in(context, context.options.path);
    Interruption const interruption;

    unsigned long const frames = context.options.frames;
    bool const progress        = isatty(STDERR_FILENO);
    auto const start           = steady_clock::now();
    std::string const shown    = Tarnic::escaped(in.path);

    /* the progress counts frames equal to the one before: the screen did not change */
    std::vector<unsigned char> frame(Frame_format().bytes()), previous(frame.size());
    unsigned long unchanged = 0;
    unsigned long i         = 0;
    for (; i < frames && !interruption.requested(); i++) {
        if (context.options.fps > 0) {
            /* a slot beyond a century is as good as never, and keeps the clock's range */
            double const at = std::min(i / context.options.fps, 100 * 365 * 86400.0);
            if (!interruption.wait_until(
                    start + duration_cast<steady_clock::duration>(duration<double>(at))))
                break;
        }

        unsigned long const n = in.reader.read(frame.data(), frame.size());
        if (n != frame.size())
            throw Vfs_error(in.path + " delivered " + frame_size_text(n) + " in frame " +
                            std::to_string(i + 1));
        out.write(frame.data(), n);

        if (progress) {
            if (i > 0 && frame == previous) unchanged++;
            frame.swap(previous);
            std::fprintf(stderr, "\rrecording %s: frame %lu/%lu, %lu unchanged", shown.c_str(),
                         i + 1, frames, unchanged);
        }
    }
    out.commit();
    if (progress) std::fprintf(stderr, "\n");
    if (i == frames) return 0;

    std::fprintf(stderr, "tarnic-vfs: record interrupted: %s holds the %lu whole frames so far\n",
                 out.shown().c_str(), i);
    return 128 + interruption.requested();
}

int Host::run_mount(Command_context &context)
{
    Mount_settings const settings{context.options.output, context.options.stream,
                                  context.options.linger};
    return serve_fuse(context.tree, settings, context.wording,
                      [&](std::string const &p) { context.wording.throw_refusal(context.env, p); });
}
