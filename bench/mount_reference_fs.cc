// SPDX-License-Identifier: Apache-2.0
/*
 * The reference that mount_compare measures the mount against: a minimal
 * libfuse3 file system with one file, /frame, of 1228800 bytes served from
 * memory with direct I/O (as the mount serves its files: the page cache
 * never answers), with libfuse's defaults otherwise: the multi-threaded
 * loop, or with -s the single-threaded one.
 *
 *   build/bin/mount_reference_fs [-s] MOUNTPOINT     (serves in the foreground)
 */
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr off_t FRAME  = 640 * 480 * 4;
char const file_name[] = "/frame";

std::vector<char> frame(FRAME, 0x5a);

int op_getattr(char const *path, struct stat *st, struct fuse_file_info *)
{
    std::memset(st, 0, sizeof(*st));
    if (std::strcmp(path, "/") == 0) {
        st->st_mode  = S_IFDIR | 0555;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, file_name) != 0) return -ENOENT;
    st->st_mode  = S_IFREG | 0444;
    st->st_nlink = 1;
    st->st_size  = FRAME;
    return 0;
}

int op_readdir(char const *path, void *buf, fuse_fill_dir_t filler, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
    filler(buf, file_name + 1, nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int op_open(char const *path, struct fuse_file_info *fi)
{
    if (std::strcmp(path, file_name) != 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    fi->direct_io = 1;
    return 0;
}

int op_read(char const *, char *buf, size_t size, off_t offset, struct fuse_file_info *)
{
    if (offset >= FRAME) return 0;
    size_t const n = std::min<size_t>(size, (size_t)(FRAME - offset));
    std::memcpy(buf, frame.data() + offset, n);
    return (int)n;
}

} /* namespace */

int main(int argc, char **argv)
{
    bool const single = argc == 3 && std::strcmp(argv[1], "-s") == 0;
    if (argc != 2 && !single) return 2;

    struct fuse_operations ops
    {};
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open    = op_open;
    ops.read    = op_read;

    char arg_f[] = "-f", arg_s[] = "-s";
    char *args[] = {argv[0], arg_f, single ? arg_s : argv[1], single ? argv[2] : nullptr, nullptr};
    return fuse_main(single ? 4 : 3, args, &ops, nullptr);
}
