// SPDX-License-Identifier: Apache-2.0
#include "capture/service/wire/connector.h"
#include "platform/unix_socket.h"

namespace Capture::Service {

// Opens a fresh connection to the stored path on each call, keeping none.
Tarnic::Unique_fd Socket_connector::connect() { return Tarnic::connect_to(_path); }

} /* namespace Capture::Service */
