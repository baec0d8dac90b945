// SPDX-License-Identifier: Apache-2.0
/*
 * What the parts of the directory composition share: the root test and the
 * search rule of unlink, openlink and creation. Internal to src/vfs.
 */
#pragma once

#include "util/string.h"

namespace Vfs::Dir_rules {

inline bool is_root(char const *path) { return Tarnic::strings_equal(path, "/"); }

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
