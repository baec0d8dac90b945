// SPDX-License-Identifier: Apache-2.0
/*
 * Client-level helpers: the capture session client (Capture::Connection,
 * Attached_dataspace) on a Host_env, talking to a real service, either the
 * tarnic-capture process or the embedded one.
 */
#pragma once

#include "fixture.h"

#include "capture/embedded.h"
#include "host/host_env.h"
#include "plugin/attached_dataspace.h"
#include "plugin/capture_connection.h"

#include <memory>
#include <optional>

namespace Test {

enum class Kind { PROCESS, EMBEDDED };

inline char const *kind_name(Kind k) { return k == Kind::PROCESS ? "process" : "embedded"; }

struct Service_setup
{
    std::string source = "pattern";
    std::vector<std::string> allow_labels{};
    unsigned max_sessions = 16;
    /* embedded only: a service whose buffers cost more than the first donation pays */
    Capture::Service::Buffer_surcharge surcharge{};
};

/* a running service of either kind and the connector that reaches it */
class Service_under_test
{
private:
    std::unique_ptr<Service_process> _process{};
    std::unique_ptr<Capture::Service::Socket_connector> _socket{};
    std::unique_ptr<Capture::Service::Embedded_service> _embedded{};

public:
    Service_under_test(Kind kind, Service_setup const &setup = Service_setup())
    {
        if (kind == Kind::PROCESS) {
            std::vector<std::string> options{"--source", setup.source, "--max-sessions",
                                             std::to_string(setup.max_sessions)};
            for (auto const &prefix : setup.allow_labels) {
                options.push_back("--allow-label");
                options.push_back(prefix);
            }
            _process = std::make_unique<Service_process>(options);
            _socket = std::make_unique<Capture::Service::Socket_connector>(_process->socket_path());
        } else {
            Capture::Service::Service_config config;
            config.source                      = setup.source;
            config.limits.allow_label_prefixes = setup.allow_labels;
            config.limits.max_sessions         = setup.max_sessions;
            config.limits.buffer_surcharge     = setup.surcharge;
            _embedded = std::make_unique<Capture::Service::Embedded_service>(config);
        }
    }

    Capture::Service::Connector &connector()
    {
        if (_socket) return *_socket;
        return *_embedded;
    }

    Service_process *process() { return _process.get(); }

    /* end the embedded service (its thread and all its sessions) */
    void stop_embedded() { _embedded.reset(); }
};

/* a generous component budget */
inline Host::Host_env::Budget const roomy{64ULL << 20, 1000};

/*
 * The screen as the data file sets it up: a session, the donation of the
 * pixel bytes, the buffer request with its upgrade loop, the dataspace
 * attached.
 */
struct Screen
{
    Capture::Connection connection;
    std::vector<unsigned> buffer_results{};
    std::optional<Tarnic::Attached_dataspace> buffer{};
    unsigned w, h;

    Screen(Tarnic::Env &env, char const *label, unsigned w, unsigned h)
        : connection(env, label),
          w(w),
          h(h)
    {
        unsigned long long const needed = (unsigned long long)w * h * 4;
        if (connection._donated_ram < needed) {
            connection.upgrade_ram((unsigned long)(needed - connection._donated_ram));
            connection._donated_ram = needed;
        }

        Capture::Buffer_attr const attr{{w, h}, 0, 0, {w, h}};
        for (;;) {
            Capture::Buffer_result const r = connection.buffer(attr);
            buffer_results.push_back((unsigned)r);
            if (r == Capture::Buffer_result::OK) break;
            if (r == Capture::Buffer_result::OUT_OF_RAM) connection.upgrade_ram(8192);
            if (r == Capture::Buffer_result::OUT_OF_CAPS) connection.upgrade_caps(2);
        }
        buffer.emplace(env.rm(), connection.dataspace());
    }

    uint32_t const *pixels() const
    {
        return reinterpret_cast<uint32_t const *>(buffer->bytes().start);
    }

    Capture::Affected_rects capture(int x = 0, int y = 0)
    {
        return connection.capture_at(Capture::Point{x, y});
    }
};

} /* namespace Test */
