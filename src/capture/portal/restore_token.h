// SPDX-License-Identifier: Apache-2.0
/*
 * The restore token of the desktop portal's screen cast, kept so that the
 * user consents once and not at every start.
 *
 * It lives in $XDG_STATE_HOME/tarnic/portal-restore-token (XDG_STATE_HOME
 * defaults to ~/.local/state), one per output hint: a cast asked for with
 * the hint NAME keeps its token in portal-restore-token.NAME. The file has
 * mode 0600 in a directory of mode 0700 and is replaced atomically: the new
 * token is written to a temporary beside it, which is then renamed over it.
 * A token is offered again only if it looks like one (letters, digits and
 * dashes, at most MAX_TOKEN characters); anything else counts as none.
 */
#pragma once

#include <string>

namespace Capture::Service {

enum : unsigned { MAX_TOKEN = 128 };

/* the file for `hint` ("" for none); "" when neither XDG_STATE_HOME nor HOME is set */
std::string restore_token_path(std::string const &hint);

/* the token kept in `path`, or "" */
std::string read_restore_token(std::string const &path);

/* the directory of the token file `path`, made if missing; false when it cannot be */
bool make_token_directory(std::string const &path);

/* keep `token` in `path`; false with `why` set when it cannot */
bool keep_restore_token(std::string const &path, std::string const &token, std::string &why);

/* whether `text` may be offered as a token */
bool token_shaped(std::string const &text);

} /* namespace Capture::Service */
