// SPDX-License-Identifier: Apache-2.0
/*
 * Directory composition: construction, reconfiguration, destruction and the
 * relative path.
 */
#include "vfs/dir_file_system.h"

#include "platform/log.h"
#include "vfs/dir_rules.h"

using namespace Vfs;
using Vfs::Dir_rules::is_root;

/*
 * Construction, reconfiguration, destruction
 */

Dir_file_system::Dir_file_system(Env &env, Xml_node const &node, File_system_factory &factory)
    : _vfs_env(env),
      _top_level(!node.type_is("dir"))
{
    if (!_top_level) _dir_name = node.attribute_value("name", Tarnic::String<128>());

    /* the destructor does not run for a half-built object: undo the nested ones here */
    try {
        node.visit_sub_nodes([&](Xml_node const &sub_node) {
            /* a nested composition is built completely before its next sibling */
            if (sub_node.type_is("dir")) {
                Dir_file_system *nested =
                    new (_vfs_env.alloc()) Dir_file_system(_vfs_env, sub_node, factory);

                nested->_next_nested = _first_nested;
                _first_nested        = nested;
                _append(*nested); /* new, so never linked already */
                return;
            }

            File_system *fs = factory.create(_vfs_env, sub_node);
            if (!fs)
                Tarnic::error("failed to create VFS node: ", sub_node);
            else if (!_append(*fs))
                Tarnic::error("VFS node skipped, its file system is linked already: ", sub_node);
        });
    } catch (...) {
        _unlink_all();
        _destroy_nested();
        throw;
    }
}

Dir_file_system::~Dir_file_system()
{
    _unlink_all();
    _destroy_nested();
}

Tarnic::Registry<Dir_file_system> &Dir_file_system::_living()
{
    static Tarnic::Registry<Dir_file_system> living;
    return living;
}

Tarnic::Mutex &Dir_file_system::_linking()
{
    static Tarnic::Mutex linking;
    return linking;
}

bool Dir_file_system::_linked(File_system const &fs)
{
    /* a next_fs of its own: fs stands in a list, and not as its last entry */
    if (fs.next_fs) return true;

    bool linked = false;
    _living().for_each([&](Dir_file_system const &composition) {
        composition._for_each_sub_fs([&](File_system const &entry) {
            if (&entry == &fs) linked = true;
        });
    });
    return linked;
}

/*
 * A file system that is linked already (a factory may hand out one object
 * for several nodes, also to nested compositions) is not linked again: its
 * next_fs would point into a list twice, and every walk along that list
 * would go round forever or wander into another directory.
 */
bool Dir_file_system::_append(File_system &fs)
{
    Tarnic::Mutex::Guard const guard(_linking());
    if (_linked(fs)) return false;

    File_system **link = &_first_sub_fs;
    while (*link) link = &(*link)->next_fs;

    *link = &fs;
    return true;
}

void Dir_file_system::_unlink_all()
{
    Tarnic::Mutex::Guard const guard(_linking());
    File_system *fs = _first_sub_fs;
    _first_sub_fs   = nullptr;
    while (fs) {
        File_system *const next = fs->next_fs;
        fs->next_fs             = nullptr;
        fs                      = next;
    }
}

void Dir_file_system::_destroy_nested()
{
    while (Dir_file_system *nested = _first_nested) {
        _first_nested = nested->_next_nested;
        Tarnic::destroy(_vfs_env.alloc(), nested);
    }
}

void Dir_file_system::apply_config(Xml_node const &node)
{
    File_system *fs = _first_sub_fs;

    /* children and entries are paired by position */
    for (unsigned i = 0; (long)i < (long)node.sub_node_count(); i++) {
        Xml_node const sub_node = node.sub_node(i);

        if (!fs) {
            Tarnic::error("VFS config update missed file system for ", sub_node);
            return;
        }

        if (!sub_node.type_is(fs->type())) {
            Tarnic::error("VFS config update failed (node type '", sub_node.tag_name(),
                          "' != fs type '", fs->type(), "')");
            return;
        }

        fs->apply_config(node.sub_node(i));
        fs = fs->next_fs;
    }
}

/*
 * The path as the sub-file-systems see it.
 *
 * A top-level composition passes every path on. A named one accepts "/"
 * (its parent's root counts as inside) and paths that, after one optional
 * leading '/', begin with its name followed by the end or a '/'; the rest
 * behind the name is the result. The result points into the given path.
 */
char const *Dir_file_system::_relative_path(char const *path) const
{
    if (_top_level) return path;
    if (!path) return nullptr;

    if (is_root(path)) return path;

    if (*path == '/') path++;

    /* a path that ends before the name does not match at its NUL */
    char const *name      = _dir_name.text();
    unsigned long const n = _dir_name.length();
    for (unsigned long i = 0; i < n; i++)
        if (path[i] != name[i]) return nullptr;

    char const *rest = path + n;

    /* /mediax does not lie inside media */
    if (*rest && *rest != '/') return nullptr;

    return rest;
}
