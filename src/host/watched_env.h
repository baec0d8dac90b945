/*
 * The component's environment as the plug-ins see it: the host's Host_env,
 * watched.
 *
 * Every operation goes to the environment it wraps. A session request that
 * the service refuses is remembered (with the label it asked for), because
 * a file system reports a refused session only as "no such file"; the host
 * then tells the user the real reason, which `why_denied` words (a service
 * that cannot be reached is refused sessions as well). Thread-safe as far
 * as the wrapped environment is.
 */
#pragma once

#include "platform/env.h"

#include <functional>
#include <mutex>
#include <string>

namespace Host {

class Watched_env : public Tarnic::Env
{
private:
    Tarnic::Env &_env; /* refers to the environment that does the work */

    /* words a refusal of a session for a label */
    std::function<std::string(std::string const &label)> const _why_denied;

    std::mutex _mutex{};
    std::string _refusal{}; /* why the last refused session was refused, or empty */

public:
    Watched_env(Tarnic::Env &env, std::function<std::string(std::string const &)> why_denied)
        : _env(env),
          _why_denied(std::move(why_denied))
    {}

    Tarnic::Local::Constrained_region_map &rm() override { return _env.rm(); }

    Tarnic::Parent::Client_id_space &id_space() override { return _env.id_space(); }

    Tarnic::Native_capability session(Tarnic::Text_buffer service_name, Id id,
                                      Tarnic::Text_buffer args,
                                      Tarnic::Affinity const &affinity) override;

    void upgrade(Id id, Tarnic::Text_buffer args) override { _env.upgrade(id, args); }

    void close(Id id) override { _env.close(id); }

    /* the reason of the last refusal since the previous call, or empty */
    std::string take_refusal();
};

/* the label named by a session argument text (label="..."), or empty */
std::string label_of(Tarnic::Text_buffer args);

} /* namespace Host */
