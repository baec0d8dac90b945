// SPDX-License-Identifier: Apache-2.0
/*
 * The host's VFS.
 */
#include "host/vfs_tree.h"

#include "util/path.h"
#include "xml/xml_attribute.h"

#include <chrono>
#include <cstring>
#include <thread>

using namespace Host;

using Vfs::Node_type;

// Builds the host's VFS from an XML configuration and lets the host stat, list and read what is in
// it. Vfs_tree owns the root file system and hands it _loader for making further ones. list() and
// File_reader work alike: open a handle at the root, seek, queue a read and poll it with
// completed(). A handle is closed through its own file system, so a File_reader must go before its
// Vfs_tree. Running out of RAM or capabilities on opening has its own exceptions; other failures
// to open or read become Vfs_error.
char const *Host::type_name(Node_type type)
{
    switch (type) {
    case Node_type::DIRECTORY:
        return "dir";
    case Node_type::SYMLINK:
        return "link";
    case Node_type::CONTINUOUS_FILE:
    case Node_type::TRANSACTIONAL_FILE:
        return "file";
    }
    return "other";
}

std::string Host::rwx_text(Vfs::Node_rwx rwx)
{
    // The first character must be a std::string, or '+' would add up char values. Readable and
    // executable alone gives "r-x".
    return std::string(1, rwx.readable ? 'r' : '-') + (rwx.writeable ? 'w' : '-') +
           (rwx.executable ? 'x' : '-');
}

std::string Host::normalised(std::string const &path)
{
    // c_str() ends at the first null byte for its reader, so a path with one inside would silently
    // name another node.
    if (path.find('\0') != std::string::npos) throw Vfs_error("invalid path");
    try {
        Tarnic::Path_buffer<512> const buffer(path.c_str());
        return buffer.string();
    } catch (Tarnic::Path_base::Path_too_long const &) {
        throw Vfs_error("path too long (at most 511 characters): " + path);
    }
}

namespace {

/* the node the root composition is built from */
Tarnic::Xml_node root_node(std::string const &config, std::string const &origin)
{
    try {
        return Tarnic::Xml_node(config.c_str(), config.size());
    } catch (Tarnic::Xml_attribute::Invalid_syntax const &) {
        throw Vfs_error("the VFS configuration (" + origin + ") holds no well-formed XML node");
    }
}

/*
 * Complete a read that a file system queued. Reads of this system complete
 * at once; a file system that keeps answering "queued" gets ten seconds.
 */
template <typename FN>
Vfs::Read_result completed(FN const &complete_read)
{
    using namespace std::chrono;
    auto const deadline = steady_clock::now() + seconds(10);
    for (;;) {
        Vfs::Read_result const result = complete_read();
        // The result is tested before any sleep, so a read that is done at once costs no wait.
        // After the deadline READ_QUEUED itself is returned, and the callers report it like a
        // failed read.
        if (result != Vfs::Read_result::READ_QUEUED || steady_clock::now() > deadline)
            return result;
        std::this_thread::sleep_for(milliseconds(1));
    }
}

} /* namespace */

Vfs_tree::Vfs_tree(Tarnic::Env &env, Tarnic::Allocator &alloc, std::string config,
                   std::string const &config_origin, std::string plugin_dir)
    : _vfs_env(env, alloc),
      _loader(std::move(plugin_dir)),
      _config(std::move(config))
{
    // config was moved from above, so the node must be read from _config.
    Tarnic::Xml_node const node = root_node(_config, config_origin);
    _root                       = new (alloc) Vfs::Dir_file_system(_vfs_env, node, _loader);
}

// The body runs before the members go, so the root is gone before _loader destroys the plug-ins'
// file systems and unloads their code.
Vfs_tree::~Vfs_tree() { Tarnic::destroy(_vfs_env.alloc(), _root); }

bool Vfs_tree::stat(std::string const &path, Vfs::Directory_service::Stat &out)
{
    out = {};
    return _root->stat(path.c_str(), out) == Vfs::Stat_result::OK;
}

std::vector<Dir_entry> Vfs_tree::list(std::string const &path)
{
    Vfs::Vfs_handle *handle = nullptr;

    switch (_root->opendir(path.c_str(), false, &handle, alloc())) {
    case Vfs::Opendir_result::OK:
        break;
    case Vfs::Opendir_result::ERR_OUT_OF_RAM:
        throw Tarnic::Out_of_ram();
    case Vfs::Opendir_result::ERR_OUT_OF_CAPS:
        throw Tarnic::Out_of_caps();
    default:
        throw Vfs_error("no such directory: " + path);
    }

    // Closes the directory on every way out, the throws below included.
    struct Closer
    {
        Vfs::Vfs_handle *handle;
        ~Closer() { handle->ds().close(handle); }
    } closer{handle};

    std::vector<Dir_entry> entries;
    for (unsigned long index = 0;; index++) {
        Vfs::Dirent dirent{};
        // Entries are addressed as fixed-size records, so index 2 starts at 2 * sizeof(dirent).
        handle->seek(index * sizeof(dirent));
        handle->fs().queue_read(handle, sizeof(dirent));

        unsigned long count = 0;
        Tarnic::Byte_range_ptr const dst{reinterpret_cast<char *>(&dirent), sizeof(dirent)};
        Vfs::Read_result const result =
            completed([&] { return handle->fs().complete_read(handle, dst, count); });
        // A short record is refused too: a type left at zero would pass for the end of the
        // listing.
        if (result != Vfs::Read_result::READ_OK || count != sizeof(dirent))
            throw Vfs_error("cannot list " + path + " (read result " +
                            std::to_string(unsigned(result)) + ")");

        if (dirent.type == 0) break;

        // The file system may have filled the whole array; the forced null keeps the conversion to
        // std::string inside it.
        dirent.name[sizeof(dirent.name) - 1] = 0;
        // Type 0 marks the end, so real types are stored one higher: 1 stands for Node_type 0.
        entries.push_back({Node_type(dirent.type - 1),
                           {dirent.readable != 0, dirent.writeable != 0, dirent.executable != 0},
                           dirent.name});

        /* a listing longer than this is a file system that never ends it */
        if (index > 1000000) throw Vfs_error("cannot list " + path + ": it does not end");
    }
    return entries;
}

File_reader::File_reader(Vfs_tree &tree, std::string const &path, Refusal_check const &refused)
    : _tree(tree),
      _path(path)
{
    if (tree.directory(path)) throw Vfs_error(path + " is a directory");

    Vfs::Open_result const result =
        tree.root().open(path.c_str(), 0 /* read only */, &_handle, tree.alloc());

    switch (result) {
    case Vfs::Open_result::OK:
        return;
    case Vfs::Open_result::ERR_OUT_OF_RAM:
        throw Tarnic::Out_of_ram();
    case Vfs::Open_result::ERR_OUT_OF_CAPS:
        throw Tarnic::Out_of_caps();
    case Vfs::Open_result::ERR_NO_ENTRY:
        // The check may throw a better reason for the missing file; if it is empty or returns, the
        // plain message follows.
        if (refused) refused(path);
        throw Vfs_error("no such file: " + path);
    default:
        throw Vfs_error("cannot open " + path + " (open result " +
                        std::to_string(unsigned(result)) + ")");
    }
}

File_reader::~File_reader()
{
    if (_handle) _handle->ds().close(_handle);
}

unsigned long File_reader::read(unsigned char *dst, unsigned long size)
{
    // Each call starts again at offset 0 and makes one request, so a second call does not continue
    // the first.
    _handle->seek(0);
    _handle->fs().queue_read(_handle, size);

    unsigned long count = 0;
    Tarnic::Byte_range_ptr const range{reinterpret_cast<char *>(dst), size};
    Vfs::Read_result const result =
        completed([&] { return _handle->fs().complete_read(_handle, range, count); });

    if (result != Vfs::Read_result::READ_OK)
        throw Vfs_error("cannot read " + _path + " (read result " +
                        std::to_string(unsigned(result)) + ")");
    // A count above size is cut, so the caller is not told of bytes that dst has no room for.
    return count < size ? count : size;
}
