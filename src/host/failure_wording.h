/*
 * The host's words for what went wrong: one line for the user.
 *
 * Built once, in run(), from the options (the RAM budget, which capture
 * service is used) and passed by reference to whoever words a failure: the
 * outermost level of run(), the commands and the FUSE bridge. describe()
 * words an exception, refusal() a session refusal that Host_env kept.
 * Immutable after construction, so any thread may use it.
 */
#pragma once

#include "host/host_env.h"
#include "host/options.h"

#include <exception>
#include <mutex>
#include <string>

namespace Host {

/*
 * The latest capture failure the embedded service told of (its line names
 * the cause, e.g. a VNC server that closed the connection). Thread-safe.
 */
class Capture_failure_record
{
private:
    mutable std::mutex _mutex{};
    std::string _line{}; /* guarded by _mutex */

public:
    void record(std::string const &line);

    /* empty when there was none */
    std::string last() const;
};

class Failure_wording
{
private:
    unsigned long long const _ram; /* the component's budget */
    std::string const _service;    /* "the embedded capture service", "the ... at PATH" */
    Capture_failure_record const *_capture_failures; /* refers to the caller's, or nullptr */

public:
    /* a failed remote call is worded with the record's last line where it has one */
    explicit Failure_wording(Options const &options,
                             Capture_failure_record const *capture_failures = nullptr);

    std::string describe(std::exception_ptr failure) const;

    std::string refusal(Session_refusal const &refusal) const;

    /* the words of the environment's last refusal, empty when it has none */
    std::string last_refusal(Host_env &env) const;

    std::string const &service() const { return _service; }
};

} /* namespace Host */
