/*
 * How a client reaches the capture service: a Connector hands out one fresh
 * connection (a connected SOCK_SEQPACKET socket, owned by the caller) per
 * session. connect() answers -1 when the service cannot be reached; it may
 * be called from several threads.
 */
#pragma once

#include <string>

namespace Capture::Service {

struct Connector
{
    virtual ~Connector() = default;

    virtual int connect() = 0;
};

/* a SOCK_SEQPACKET socket connected to `path`, or -1 with errno telling why */
int connect_to(std::string const &path);

/* the service of a `tarnic-capture --socket PATH` process */
class Socket_connector : public Connector
{
private:
    std::string const _path;

public:
    explicit Socket_connector(std::string path) : _path(std::move(path)) {}

    int connect() override;

    std::string const &path() const { return _path; }
};

} /* namespace Capture::Service */
