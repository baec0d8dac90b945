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
#include "host/record/progress_line.h"

#include "platform/escape.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace Host;

namespace {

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
    Options const &o = context.options;
    Reader in(context, o.path);

    Frame_format const format;
    /* not cleared: each read fills it whole, or the snapshot fails */
    std::unique_ptr<unsigned char[]> const frame(new unsigned char[format.bytes()]);
    unsigned long const frames = o.frames;
    Image_settings const settings{o.png_level, o.jpeg_quality.value_or(default_jpeg_quality)};
    Progress_line progress("snapshot " + in.path, !o.quiet && frames > 1);
    std::uint64_t bytes = 0;

    /* a failure names its picture; the pictures before it stay */
    for (unsigned long i = 1; i <= frames; i++) {
        std::string const name =
            frames == 1 ? o.output : numbered_name(o.output, i, o.image_format);
        auto const cannot = [&](std::string const &why) {
            return Vfs_error(
                "cannot write " +
                (name == "-" ? std::string("stdout") : "'" + Tarnic::escaped(name) + "'") + ": " +
                why);
        };
        unsigned long n = 0;
        try {
            n = in.reader.read(frame.get(), format.bytes());
        } catch (...) {
            throw cannot(context.wording.describe(std::current_exception()));
        }
        if (n != format.bytes())
            throw cannot(in.path + " delivered " + frame_size_text(n) + ", no 640x480 XRGB frame");

        Output_file out(name, false);
        std::vector<unsigned char> picture;
        try {
            picture = image_of(frame.get(), format, o.image_format, settings);
        } catch (std::runtime_error const &e) {
            throw cannot(e.what());
        }
        out.write(picture.data(), picture.size());
        out.commit();
        bytes += picture.size();
        progress.update(i, bytes);
    }
    progress.end();
    return 0;
}

int Host::run_mount(Command_context &context)
{
    Mount_settings const settings{context.options.output, context.options.stream,
                                  context.options.linger, context.options.fuse_options};
    return serve_fuse(context.tree, settings, context.wording,
                      [&](std::string const &p) { context.wording.throw_refusal(context.env, p); });
}
