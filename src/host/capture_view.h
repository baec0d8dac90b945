// SPDX-License-Identifier: Apache-2.0
/*
 * The view of a capture file, where the host knows it: when it runs the
 * capture service itself (Service_choice::EMBEDDED). The file's label is
 * the one its capture node in the configuration gives it; the view is that
 * of --view, or of the policy's rule that serves the label.
 *
 * Reads the configuration (already checked) and the policy file; nothing
 * else. Anything it cannot tell, such as the view of a service elsewhere,
 * is no answer.
 */
#pragma once

#include "host/options.h"

#include <optional>
#include <string>

namespace Host {

/* "fit", "crop:0,0, rule 2 (label_prefix "vm-")", or why there is none; nothing where unknown */
std::optional<std::string> capture_view(Options const &options, std::string const &path);

} /* namespace Host */
