// SPDX-License-Identifier: Apache-2.0
/*
 * What the parts of the directory composition share: the root test and the
 * search rule of unlink, openlink and creation. Internal to src/vfs.
 */
#pragma once

#include "util/path.h"
#include "util/string.h"

namespace Vfs::Dir_rules {

inline bool is_root(char const *path) { return Tarnic::strings_equal(path, "/"); }

/* the path a directory handle keeps, normalised */
using Handle_path = Tarnic::Path_buffer<512>;

/*
 * Whether a directory handle can keep 'path' (null counts as kept). A path
 * it cannot keep names no directory, in every operation alike: opendir and
 * open answer "no such", stat "no entry" where it would be a directory,
 * num_dirent 0 and directory false. Files below such a path stay reachable.
 */
inline bool kept_by_a_handle(char const *path)
{
    /* shorter paths always fit, relative ones with the "/" in front */
    unsigned long length = 0;
    while (path && path[length] && length < 510) length++;
    if (!path || !path[length]) return true;

    try {
        Handle_path const kept(path);
        return true;
    } catch (Tarnic::Path_base::Path_too_long const &) {
        return false;
    }
}

/*
 * The combination rule of unlink, openlink and the creation of a directory,
 * fed with every answer but success (which ends the search at once): "not
 * found" lets the next sub-file-system try, "refused" is noted, and any
 * other answer becomes the pending failure, a later one replacing an earlier
 * one. After the last: the pending failure, else "refused" if noted, else
 * "not found".
 */
template <typename RESULT>
class Search_outcome
{
private:
    RESULT const _not_found;
    RESULT const _refused;
    bool _refused_seen = false;
    bool _failed       = false;
    RESULT _pending;

public:
    Search_outcome(RESULT not_found, RESULT refused)
        : _not_found(not_found),
          _refused(refused),
          _pending(not_found)
    {}

    void note(RESULT r)
    {
        if (r == _refused)
            _refused_seen = true;
        else if (r != _not_found)
            _failed = true, _pending = r;
    }

    RESULT result() const { return _failed ? _pending : _refused_seen ? _refused : _not_found; }
};

} /* namespace Vfs::Dir_rules */
