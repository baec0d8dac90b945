// SPDX-License-Identifier: Apache-2.0
/*
 * Child processes for the comparison programs of bench/compare: where the
 * programs of the build lie, and starting another one (stdin, stdout and
 * stderr on /dev/null). Both are the suites' support/process.h.
 */
#pragma once

#include "support/process.h"

namespace Capture_compare {

using Test::bin_dir;
using Test::spawn;

} /* namespace Capture_compare */
