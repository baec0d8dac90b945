// SPDX-License-Identifier: Apache-2.0
#include "host/failure_wording.h"

#include "host/options.h"

#include "capture/vocabulary/protocol.h"

#include "platform/exception.h"
#include "plugin/attached_dataspace.h"
#include "plugin/data_file_system.h"
#include "util/byte_count.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

using namespace Host;

namespace {

// Turns a caught exception or a refused session into a line for the user and an errno. A refused
// call reaches call_refused(), which leaves the reason in a slot of the calling thread; word() on
// that same thread takes it once and passes it to both _line() and _errno(), which rethrow the
// exception to choose by its type. Session refusals take another path: throw_refusal() fetches one
// from the environment and throws it as a Refused_open that already carries its errno.
std::string current_exception_type()
{
    std::type_info const *type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status       = 0;
    // The demangled name is allocated with malloc, so it is copied into the string and then
    // released with free(), which also accepts the null of a failed call.
    char *demangled  = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return name;
}

} /* namespace */

// A RAM option of 0 stands for default_ram, as in Component, so the message quotes the budget
// really in force.
Failure_wording::Failure_wording(Options const &options)
    : _ram(options.ram ? options.ram : default_ram),
      _service(service_text(options))
{}

namespace {

/* which wording a thread's refused call was told to, and its refusal */
struct Thread_call_failure
{
    // The slot belongs to the thread and not to an object, so this pointer tells which
    // Failure_wording was told; it is only compared, never followed.
    void const *wording = nullptr;
    unsigned reason     = 0;
    std::string text{};
};

thread_local Thread_call_failure thread_call_failure;

} /* namespace */

Failure_wording::Worded Failure_wording::word(std::exception_ptr failure) const
{
    // Taken before the type of the failure is known, so that a refusal is dropped even when the
    // failure is not an Ipc_error and cannot explain a later one.
    std::optional<Call_failure> const call = _take_call_failure();
    return Worded{_line(failure, call), _errno(failure, call)};
}

std::string Failure_wording::_line(std::exception_ptr failure,
                                   std::optional<Call_failure> const &call) const
{
    try {
        // Rethrowing is how the type behind an exception_ptr is found; the handlers are tried from
        // top to bottom.
        std::rethrow_exception(failure);
    } catch (std::exception const &e) {
        return e.what();
    } catch (Tarnic::Out_of_ram const &) {
        return std::string("out of RAM: the component's budget of ") +
               Tarnic::byte_count_text(_ram).text + " is exhausted (raise it with --ram)";
    } catch (Tarnic::Out_of_caps const &) {
        return "out of capabilities: the component's capability quota is exhausted";
    } catch (Tarnic::Denied const &) {
        return _service + " refused the session";
    } catch (Tarnic::Ipc_error const &) {
        if (call) {
            using Capture::Protocol::Error;
            /* a capture failure in the source's own words (the X server went away, ...) */
            if (Error(call->reason) == Error::CAPTURE_FAILED && !call->text.empty())
                return _service + " could not capture: \"" + call->text + "\"";
            /* the service names its budget */
            if (Error(call->reason) == Error::SERVICE_OUT_OF_RAM)
                return _service + " is out of memory: " + call->text;
            return _service +
                   " refused a call: " + Capture::Protocol::describe(Error(call->reason)) +
                   (call->text.empty() ? std::string() : " (\"" + call->text + "\")");
        }
        // No refusal was recorded on this thread, so the call failed without an answer that could
        // be quoted.
        return _service + " stopped answering (a remote call of the capture session failed)";
    } catch (Tarnic::Attached_dataspace::Invalid_dataspace const &) {
        /* the session's transport drops every buffer that is not sealed against shrinking */
        return _service + " handed out a buffer that can shrink";
    } catch (Lumetra::Data_file_system::Buffer_too_small const &) {
        return _service + " handed out a buffer smaller than the screen area asked for";
    } catch (Tarnic::Exception const &) {
        // Must stay behind the handlers for specific types, since an earlier handler for a base
        // class would take their exceptions. The type name can be read only while a handler is
        // active, as here.
        return "failed: " + current_exception_type();
    } catch (...) {
        return "failed: unexpected exception " + current_exception_type();
    }
}

std::string Failure_wording::refusal(Session_refusal const &refusal) const
{
    using Kind               = Session_refusal::Kind;
    std::string const label  = "the label \"" + refusal.label + "\"";
    std::string const detail = refusal.detail.empty() ? "" : " (" + refusal.detail + ")";

    switch (refusal.kind) {
    case Kind::LABEL_REFUSED:
        return _service + " refused the session for " + label + detail;
    case Kind::TOO_MANY_SESSIONS:
        return _service + " has too many sessions to open one for " + label + detail;
    case Kind::UID_REFUSED:
        return _service + " does not serve this user (uid " + std::to_string(getuid()) + ")";
    case Kind::TIMED_OUT:
        return _service + " did not answer the session request for " + label + " in time";
    case Kind::OUT_OF_MEMORY:
        return _service + " cannot pay for the session for " + label + detail;
    case Kind::SERVICE_OUT_OF_MEMORY:
        return _service + " is out of memory: " + refusal.detail + " (for " + label + ")";
    case Kind::SOURCE_UNAVAILABLE:
        return _service + " cannot serve " + label + " now: " + refusal.detail;
    case Kind::UNREACHABLE:
        return "cannot reach " + _service + ": " + refusal.detail;
    case Kind::MALFORMED:
        break;
    }
    return _service + " refused the session for " + label + detail;
}

void Failure_wording::throw_refusal(Host_env &env, std::string const &path) const
{
    // Taking the refusal uses it up. Without one this returns normally, so the caller still has to
    // report its own failure.
    std::optional<Session_refusal> const r = env.take_refusal();
    if (!r) return;

    using Kind      = Session_refusal::Kind;
    // Kinds not listed, such as TIMED_OUT or UID_REFUSED, end as EIO.
    int const error = r->kind == Kind::LABEL_REFUSED           ? EACCES
                      : r->kind == Kind::OUT_OF_MEMORY         ? ENOMEM
                      : r->kind == Kind::SERVICE_OUT_OF_MEMORY ? ENOMEM
                                                               : EIO;
    throw Refused_open("cannot open " + path + ": " + refusal(*r), error);
}

void Failure_wording::call_refused(unsigned reason, char const *text, unsigned long length)
{
    // Copies exactly length bytes, so the text needs no terminator and may vanish after the call.
    // A newer refusal replaces one not yet taken.
    thread_call_failure = Thread_call_failure{this, reason, std::string(text, length)};
}

std::optional<Failure_wording::Call_failure> Failure_wording::_take_call_failure() const
{
    Thread_call_failure taken = std::move(thread_call_failure);
    // A moved-from string has no specified content, so the slot is reset explicitly. This happens
    // even if the refusal was told to another Failure_wording, in which case the result is empty.
    thread_call_failure       = Thread_call_failure{};
    if (taken.wording != this) return std::nullopt;
    return Call_failure{taken.reason, std::move(taken.text)};
}

int Failure_wording::_errno(std::exception_ptr failure,
                            std::optional<Call_failure> const &call) const
{
    try {
        std::rethrow_exception(failure);
    } catch (Refused_open const &e) {
        return e.error;
    } catch (Tarnic::Out_of_ram const &) {
        return ENOMEM;
    } catch (Tarnic::Out_of_caps const &) {
        return ENOMEM;
    } catch (Tarnic::Ipc_error const &) {
        using Capture::Protocol::Error;
        // Testing call first keeps an absent refusal from being dereferenced; such a failure gives
        // EIO.
        return call && (Error(call->reason) == Error::NO_MEMORY ||
                        Error(call->reason) == Error::SERVICE_OUT_OF_RAM)
                   ? ENOMEM
                   : EIO;
    } catch (...) {
        return EIO;
    }
}
