// SPDX-License-Identifier: Apache-2.0
/*
 * The host's words for what went wrong: one line for the user.
 *
 * Built once, in run(), from the options (the RAM budget, which capture
 * service is used) and passed by reference to whoever words a failure: the
 * outermost level of run(), the commands and the FUSE bridge. describe()
 * words an exception, refusal() a session refusal that Host_env kept.
 * As the channels' error sink it keeps the service's own words for the
 * last call it refused (the X server went away, no memory, ...), so that
 * a failed remote call is worded with its real cause. fuse_errno() is the
 * one mapping of failures to the errno a FUSE request answers.
 * Thread-safe.
 */
#pragma once

#include "host/host_env.h"
#include "host/options.h"
#include "host/vfs_tree.h"

#include "platform/socket_channel.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace Host {

/* an open that found nothing because the service refused its session */
struct Refused_open : Vfs_error
{
    int const error; /* the errno a FUSE open answers */

    Refused_open(std::string const &what, int error) : Vfs_error(what), error(error) {}
};

class Failure_wording : public Tarnic::Channel_error_sink
{
private:
    unsigned long long const _ram; /* the component's budget */
    std::string const _service;    /* "the embedded capture service", "the ... at PATH" */

    struct Call_failure
    {
        unsigned reason;
        std::string text;
    };
    mutable std::mutex _mutex{};
    std::optional<Call_failure> _call_failure{}; /* guarded by _mutex */

    std::optional<Call_failure> _last_call_failure() const;

public:
    explicit Failure_wording(Options const &options);

    std::string describe(std::exception_ptr failure) const;

    std::string refusal(Session_refusal const &refusal) const;

    /*
     * Throw Refused_open for `path` if the environment has a refusal: EACCES
     * for a refused label, ENOMEM when the session cannot be paid for, EIO else
     */
    void throw_refusal(Host_env &env, std::string const &path) const;

    /* the errno for a failure through FUSE: ENOMEM for no memory, EIO for the rest */
    int fuse_errno(std::exception_ptr failure) const;

    void call_refused(unsigned reason, char const *text, unsigned long length) override;

    std::string const &service() const { return _service; }
};

} /* namespace Host */
