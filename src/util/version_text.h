// SPDX-License-Identifier: Apache-2.0
/*
 * What --version of a program says: its name, the project's version and,
 * where the build was made in a git tree, the revision ("-dirty" when the
 * tree had changes). Needs the target tarnic-version.
 */
#pragma once

#include "tarnic_version.h"

#include <string>

namespace Tarnic {

/* "tarnic-vfs 0.1 (git 0123456789ab)\n", or "tarnic-vfs 0.1\n" */
inline std::string version_text(char const *program)
{
    std::string const revision = TARNIC_GIT_REVISION;
    return std::string(program) + " " + TARNIC_VERSION +
           (revision.empty() ? "" : " (git " + revision + ")") + "\n";
}

} /* namespace Tarnic */
