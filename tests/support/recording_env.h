// SPDX-License-Identifier: Apache-2.0
/*
 * Recording environment: a Tarnic::Env for tests.
 *
 * It records every session request, upgrade and close in order, with the
 * texts exactly as passed (up to the buffer size or the first NUL) and the
 * buffer sizes, and answers session requests from a script: a capability,
 * or an exception to throw. Without a script entry a request gets a new
 * reference to the environment's own Scripted_capability, session_object().
 * Upgrades and closes answer nothing unless an exception is scripted.
 *
 * Its region map is a real Pd_local_rm over a Recording_region_map, which
 * records the platform attaches and detaches and maps dataspaces for real
 * (memfd or local memory, see Memory_dataspace) unless errors are scripted.
 *
 *   Test::Recording_env env;
 *   env.script_session_error<Tarnic::Denied>();
 *   ...
 *   EXPECT_EQ(env.journal(), "session Capture #0 label=\"x\", ram_quota=36K, cap_quota=3, \n"
 *                            "close #0\n");
 *
 * Thread-safe for the recording; scripts are meant to be set up before use.
 *
 * All test helpers live in namespace Test. Inside a TEST body a plain
 * `Test` names gtest's fixture class: write ::Test::..., or put a
 * using-declaration at file scope.
 */
#pragma once

#include "platform/env.h"
#include "support/scripted_capability.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace Test {

/* platform region map that records calls and maps for real unless told to fail */
class Recording_region_map : public Tarnic::Region_map
{
public:
    struct Attach
    {
        Tarnic::Capability_object *dataspace;
        Attr attr;
        bool ok;
        void *start; /* valid when ok */
    };

private:
    mutable std::mutex _mutex{};
    Tarnic::Mmap_region_map _real{};
    std::deque<Attach_error> _errors{};
    std::vector<Attach> _attaches{};
    std::vector<void *> _detaches{};

public:
    /* the next attach answers `error` instead of mapping */
    void script_error(Attach_error error);

    Attach_result attach(Tarnic::Dataspace_capability ds, Attr const &attr) override;
    void detach(void *start) override;

    std::vector<Attach> attaches() const;
    std::vector<void *> detaches() const;
};

class Recording_env : public Tarnic::Env
{
public:
    struct Request
    {
        enum class Kind { SESSION, UPGRADE, CLOSE };

        Kind kind;
        unsigned long id;
        std::string service{};          /* SESSION */
        unsigned long service_size = 0; /* as passed in the text buffer */
        std::string args{};             /* SESSION, UPGRADE */
        unsigned long args_size = 0;    /* as passed in the text buffer */
        Tarnic::Affinity affinity{};    /* SESSION */
        bool id_registered = false;     /* the id was in the id space at the request */
        Tarnic::Capability_object *answer =
            nullptr; /* SESSION: what it returned, null if it threw */

        /* "session SERVICE #ID ARGS", "upgrade #ID ARGS" or "close #ID" */
        std::string text() const;
    };

    using Thrower = std::function<void()>;

private:
    mutable std::mutex _mutex{};
    Tarnic::Parent::Client_id_space _id_space;
    Recording_region_map _platform_rm{};
    Tarnic::Pd_local_rm _rm{_platform_rm};
    Tarnic::Native_capability _session_object{Scripted_capability::create()};

    struct Session_answer
    {
        Tarnic::Native_capability cap;
        Thrower thrower; /* when set, called instead of answering cap */
    };
    std::deque<Session_answer> _session_script{};
    std::deque<Thrower> _upgrade_script{};
    std::deque<Thrower> _close_script{};
    std::vector<Request> _requests{};

    static std::string _text(Tarnic::Text_buffer const &buffer);

public:
    /* the id space's search starts at `first_id` */
    explicit Recording_env(unsigned long first_id = 0) : _id_space(first_id) {}

    Recording_env(Recording_env const &)            = delete;
    Recording_env &operator=(Recording_env const &) = delete;

    /* the answer of the next session request */
    void script_session(Tarnic::Native_capability cap);

    /* the next session request throws E */
    template <typename E>
    void script_session_error()
    {
        script_session_thrower([] { throw E(); });
    }
    void script_session_thrower(Thrower thrower);

    /* the next upgrade throws E */
    template <typename E>
    void script_upgrade_error()
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _upgrade_script.push_back([] { throw E(); });
    }

    /*
     * The next close calls `fn`, e.g. to look at the state at that moment.
     * Closes come from destructors: let `fn` throw only where that is caught.
     */
    void script_close(Thrower fn);

    /* the capability object that unscripted session requests get */
    Scripted_capability &session_object() { return Scripted_capability::of(_session_object); }
    Tarnic::Native_capability session_cap() const { return _session_object; }

    Recording_region_map &platform_rm() { return _platform_rm; }

    std::vector<Request> requests() const;
    std::vector<Request> requests(Request::Kind kind) const;

    /* the texts of all requests, one line each (Request::text) */
    std::string journal() const;

    void clear_requests();

    /* the Env interface */
    Tarnic::Local::Constrained_region_map &rm() override { return _rm; }
    Tarnic::Parent::Client_id_space &id_space() override { return _id_space; }
    Tarnic::Native_capability session(Tarnic::Text_buffer service_name, Id id,
                                      Tarnic::Text_buffer args,
                                      Tarnic::Affinity const &affinity) override;
    void upgrade(Id id, Tarnic::Text_buffer args) override;
    void close(Id id) override;
};

std::ostream &operator<<(std::ostream &out, Recording_env::Request const &request);

} /* namespace Test */
