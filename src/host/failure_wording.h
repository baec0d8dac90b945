// SPDX-License-Identifier: Apache-2.0
/*
 * The host's words for what went wrong: one line for the user.
 *
 * Built once, in run(), from the options (the RAM budget, which capture
 * service is used) and passed by reference to whoever words a failure: the
 * outermost level of run(), the commands and the FUSE bridge. word() (and
 * describe()) words an exception, refusal() a session refusal that Host_env
 * kept. As the channels' error sink it keeps, for each thread, the service's
 * own words for the call it refused there (the X server went away, no
 * memory, ...) until that call's failure is worded: a failed remote call is
 * worded with its own cause, and no later failure with an old one. The
 * service's words are quoted after the host's own. word() also gives the one
 * mapping of failures to the errno a FUSE request answers. Thread-safe.
 */
#pragma once

#include "host/host_env.h"
#include "host/options.h"
#include "host/vfs_tree.h"

#include "platform/socket_channel.h"

#include <exception>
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

    /* the refusal of the calling thread's last refused call, taken by the failure it caused */
    std::optional<Call_failure> _take_call_failure() const;

    std::string _line(std::exception_ptr failure, std::optional<Call_failure> const &call) const;
    int _errno(std::exception_ptr failure, std::optional<Call_failure> const &call) const;

public:
    explicit Failure_wording(Options const &options);

    struct Worded
    {
        std::string line; /* for the user */
        int error;        /* what a FUSE request answers: ENOMEM for no memory, EIO for the rest */
    };

    /* the failure that the calling thread caught */
    Worded word(std::exception_ptr failure) const;

    std::string describe(std::exception_ptr failure) const { return word(failure).line; }

    std::string refusal(Session_refusal const &refusal) const;

    /*
     * Throw Refused_open for `path` if the environment has a refusal: EACCES
     * for a refused label, ENOMEM when the session cannot be paid for, EIO else
     */
    void throw_refusal(Host_env &env, std::string const &path) const;

    void call_refused(unsigned reason, char const *text, unsigned long length) override;

    std::string const &service() const { return _service; }
};

} /* namespace Host */
