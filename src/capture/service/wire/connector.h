// SPDX-License-Identifier: Apache-2.0
/*
 * How a client reaches the capture service: a Connector hands out one fresh
 * connection (a connected SOCK_SEQPACKET socket, owned by the caller) per
 * session. connect() answers an empty Unique_fd, with errno telling why,
 * when the service cannot be reached; it may be called from several threads.
 */
#pragma once

#include "platform/unique_fd.h"

#include <string>

namespace Capture::Service {

struct Connector
{
    virtual ~Connector() = default;

    virtual Tarnic::Unique_fd connect() = 0;
};

/* the service of a `tarnic-capture --socket PATH` process */
class Socket_connector : public Connector
{
private:
    std::string const _path;

public:
    explicit Socket_connector(std::string path) : _path(std::move(path)) {}

    Tarnic::Unique_fd connect() override;

    std::string const &path() const { return _path; }
};

} /* namespace Capture::Service */
