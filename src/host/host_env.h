// SPDX-License-Identifier: Apache-2.0
/*
 * The component's environment on the host: the parent role for sessions.
 *
 * Host_env keeps the component's budget of RAM and capabilities. A session
 * request names its donation in its argument text; Host_env takes it from
 * the budget (Out_of_ram / Out_of_caps when the budget cannot pay), opens a
 * connection to the capture service through its Connector, sends the
 * request and returns the connection as the session's channel capability
 * (platform/socket_channel.h). A refusal by the service, an unknown service
 * name, arguments that do not parse, a service that cannot be reached or
 * does not answer in time give the donation back and throw Denied; the
 * reason is kept as a Session_refusal value of the calling thread until
 * that thread's take_refusal() (a file system reports a refused session
 * only as "no such file", so the host asks for the reason; opens on other
 * threads keep theirs). Upgrades are paid from the budget the same way and
 * travel over the session's channel; one the service does not take (a dead
 * service, an unknown session) is given back and throws Ipc_error, as a
 * failed remote call does. close tells the service, ends the channel and
 * gives the session's whole quota back.
 *
 * The service may be a tarnic-capture process (Capture::Service::
 * Socket_connector) or an embedded one (Capture::Service::Embedded_service);
 * either way each session has a connection of its own.
 *
 * rm() is a Pd_local_rm over the process's mmap region map; id_space() the
 * component's parent-client id space.
 *
 * Every amount taken from the budget is held by a Quota, which gives it
 * back when it is destroyed: a failed request or upgrade by unwinding, a
 * closed session with its entry.
 *
 * Thread-safe: sessions may be requested, upgraded and closed from several
 * threads; the budget and the sessions are guarded by mutexes, and talking
 * to the service happens outside them.
 */
#pragma once

#include "capture/service/wire/connector.h"
#include "platform/counted_budget.h"

#include "platform/env.h"
#include "platform/socket_channel.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace Host {

/* why a session request was refused, as a value for the host to word */
struct Session_refusal
{
    enum class Kind {
        LABEL_REFUSED,         /* the service's policy does not serve the label */
        TOO_MANY_SESSIONS,     /* the service's session or connection limit */
        UID_REFUSED,           /* the service does not serve this process's user */
        TIMED_OUT,             /* the service did not answer in time */
        OUT_OF_MEMORY,         /* the donation or the component's budget cannot pay */
        SERVICE_OUT_OF_MEMORY, /* the service's own RAM budget cannot hold the session */
        SOURCE_UNAVAILABLE,    /* the source of the label's rule cannot be opened now */
        UNREACHABLE,           /* no connection, or the service hung up without an answer */
        MALFORMED,             /* an unknown service or arguments that do not parse */
    };

    Kind kind;
    std::string label;  /* the label the request asked for */
    std::string detail; /* the service's own words, or why it cannot be reached */
};

class Host_env : public Tarnic::Env
{
public:
    struct Budget
    {
        unsigned long long ram;
        unsigned long long caps;
    };

private:
    using Budget_part = Tarnic::Counted_budget<unsigned long long>;

    /* RAM and capabilities taken from the budget */
    struct Quota
    {
        Budget_part::Charge ram;
        Budget_part::Charge caps;

        void absorb(Quota &&other)
        {
            ram.absorb(std::move(other.ram));
            caps.absorb(std::move(other.caps));
        }
    };

    struct Session_entry
    {
        Tarnic::Native_capability channel; /* a Socket_channel */
        Quota quota;                       /* donated so far */
    };

    Capture::Service::Connector &_service; /* refers to the caller's connector */
    Budget_part _ram;
    Budget_part _caps;
    int const _timeout_ms;
    Tarnic::Channel_error_sink *const _errors; /* refers to the owner's sink, or null */

    Tarnic::Mmap_region_map _mmap_rm{};
    Tarnic::Pd_local_rm _rm{_mmap_rm};
    Tarnic::Parent::Client_id_space _id_space{};

    std::mutex _mutex{};
    std::map<unsigned long, Session_entry> _sessions{}; /* guarded by _mutex */

    /* Out_of_ram / Out_of_caps when the budget cannot pay */
    Quota _charge(unsigned long long ram, unsigned long long caps);

    /* keep the refusal for the calling thread and throw Denied */
    [[noreturn]] void _refuse(Session_refusal::Kind kind, std::string label, std::string detail);

public:
    /* `errors` (unless null) is told each refused call of every session's channel */
    Host_env(Capture::Service::Connector &service, Budget budget,
             int call_timeout_ms                = Tarnic::Channel::DEFAULT_TIMEOUT_MS,
             Tarnic::Channel_error_sink *errors = nullptr);

    /* closes the sessions still open */
    ~Host_env() override;

    Host_env(Host_env const &)            = delete;
    Host_env &operator=(Host_env const &) = delete;

    Tarnic::Local::Constrained_region_map &rm() override { return _rm; }

    Tarnic::Parent::Client_id_space &id_space() override { return _id_space; }

    Tarnic::Native_capability session(Tarnic::Text_buffer service_name, Id id,
                                      Tarnic::Text_buffer args,
                                      Tarnic::Affinity const &affinity) override;

    void upgrade(Id id, Tarnic::Text_buffer args) override;

    void close(Id id) override;

    unsigned long long ram_used();
    unsigned long long caps_used();
    unsigned long sessions();

    /* the calling thread's last refusal since its previous call, if there was one */
    std::optional<Session_refusal> take_refusal();
};

} /* namespace Host */
