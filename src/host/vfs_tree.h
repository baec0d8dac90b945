// SPDX-License-Identifier: Apache-2.0
/*
 * The host's VFS: a root composition built from the configuration text.
 *
 * Every node that is not a `dir` is made by a plug-in (Plugin_loader). The
 * tree offers the few things the commands need, by path: stat, directory
 * listing, and reading a file through an open handle (File_reader). Paths
 * from the command line are normalised with Tarnic::Path_buffer before they
 * reach the VFS, so "//dev/./capture" is "/dev/capture".
 *
 * Failures are thrown as Vfs_error with one line for the user; exceptions of
 * the platform (Out_of_ram, Ipc_error, ...) pass through for the caller to
 * word. Destruction order: the root composition, then the plug-ins' file
 * systems and libraries; the environment and the allocator must outlive the
 * tree. Not thread-safe: one caller drives the tree at a time.
 */
#pragma once

#include "host/plugin_loader.h"
#include "vfs/dir_file_system.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Host {

struct Vfs_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/* what the host hands to the file systems it creates */
class Vfs_env : public Vfs::Env
{
private:
    Tarnic::Env &_env;         /* refers to the component's environment */
    Tarnic::Allocator &_alloc; /* refers to the component's allocator */

public:
    Vfs_env(Tarnic::Env &env, Tarnic::Allocator &alloc) : _env(env), _alloc(alloc) {}

    Tarnic::Env &env() override { return _env; }
    Tarnic::Allocator &alloc() override { return _alloc; }
};

/* one entry of a directory listing */
struct Dir_entry
{
    Vfs::Node_type type;
    Vfs::Node_rwx rwx;
    std::string name;
};

/* "dir", "link", "file" */
char const *type_name(Vfs::Node_type type);

/* "rwx" with '-' for each clear flag */
std::string rwx_text(Vfs::Node_rwx rwx);

/* a path normalised as the VFS expects it; throws Vfs_error when it is too long */
std::string normalised(std::string const &path);

class Vfs_tree
{
private:
    Vfs_env _vfs_env;
    Plugin_loader _loader;
    std::string const _config; /* the text the root node refers to */
    Vfs::Dir_file_system *_root = nullptr;

public:
    /*
     * \throw Vfs_error     the configuration holds no well-formed node
     * \throw Plugin_error  a plug-in could not be loaded or refused its node
     */
    Vfs_tree(Tarnic::Env &env, Tarnic::Allocator &alloc, std::string config,
             std::string const &config_origin, std::string plugin_dir);

    ~Vfs_tree();

    Vfs_tree(Vfs_tree const &)            = delete;
    Vfs_tree &operator=(Vfs_tree const &) = delete;

    Vfs::File_system &root() { return *_root; }
    Tarnic::Allocator &alloc() { return _vfs_env.alloc(); }

    /* the status record of a normalised path; false when there is no such entry */
    bool stat(std::string const &path, Vfs::Directory_service::Stat &out);

    bool directory(std::string const &path) { return _root->directory(path.c_str()); }

    /* the merged listing of a directory; throws Vfs_error */
    std::vector<Dir_entry> list(std::string const &path);
};

/* asked when an open finds nothing: throws the reason for `path`, if one is known */
using Refusal_check = std::function<void(std::string const &path)>;

/*
 * An open file of the tree, read from its start by every read.
 *
 * The handle is closed, through the file system that made it, when the
 * reader goes away. Constructor and read() throw Vfs_error.
 */
class File_reader
{
private:
    Vfs_tree &_tree;
    std::string const _path;
    Vfs::Vfs_handle *_handle = nullptr;

public:
    /* `refused` is asked when the open finds nothing (a refused session, say) */
    File_reader(Vfs_tree &tree, std::string const &path, Refusal_check const &refused = {});

    ~File_reader();

    File_reader(File_reader const &)            = delete;
    File_reader &operator=(File_reader const &) = delete;

    /* one read into dst; the number of bytes delivered */
    unsigned long read(unsigned char *dst, unsigned long size);
};

} /* namespace Host */
