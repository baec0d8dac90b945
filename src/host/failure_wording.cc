#include "host/failure_wording.h"

#include "host/options.h"

#include "platform/exception.h"
#include "plugin/attached_dataspace.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>

using namespace Host;

namespace {

std::string bytes_text(unsigned long long n)
{
    if (n && n % (1ULL << 20) == 0) return std::to_string(n >> 20) + "M";
    if (n && n % (1ULL << 10) == 0) return std::to_string(n >> 10) + "K";
    return std::to_string(n);
}

std::string current_exception_type()
{
    std::type_info const *type = abi::__cxa_current_exception_type();
    if (!type) return "unknown";
    int status       = 0;
    char *demangled  = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    return name;
}

} /* namespace */

void Capture_failure_record::record(std::string const &line)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _line = line;
}

std::string Capture_failure_record::last() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _line;
}

Failure_wording::Failure_wording(Options const &options,
                                 Capture_failure_record const *capture_failures)
    : _ram(options.ram ? options.ram : default_ram),
      _service(options.capture_socket.empty() ? std::string("the embedded capture service")
                                              : "the capture service at " + options.capture_socket),
      _capture_failures(capture_failures)
{}

std::string Failure_wording::describe(std::exception_ptr failure) const
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const &e) {
        return e.what();
    } catch (Tarnic::Out_of_ram const &) {
        return "out of RAM: the component's budget of " + bytes_text(_ram) +
               " is exhausted (raise it with --ram)";
    } catch (Tarnic::Out_of_caps const &) {
        return "out of capabilities: the component's capability quota is exhausted";
    } catch (Tarnic::Denied const &) {
        return _service + " refused the session";
    } catch (Tarnic::Ipc_error const &) {
        std::string const capture_failure = _capture_failures ? _capture_failures->last() : "";
        if (!capture_failure.empty()) return capture_failure;
        return _service + " stopped answering (a remote call of the capture session failed)";
    } catch (Tarnic::Attached_dataspace::Invalid_dataspace const &) {
        /* the session's transport drops every buffer that is not sealed against shrinking */
        return _service + " handed out a buffer that can shrink";
    } catch (Tarnic::Exception const &) {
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
        return _service + " has too many sessions to open one for " + label;
    case Kind::UID_REFUSED:
        return _service + " does not serve this user (uid " + std::to_string(getuid()) + ")";
    case Kind::TIMED_OUT:
        return _service + " did not answer the session request for " + label + " in time";
    case Kind::OUT_OF_MEMORY:
        return _service + " cannot pay for the session for " + label + detail;
    case Kind::UNREACHABLE:
        return "cannot reach " + _service + ": " + refusal.detail;
    case Kind::MALFORMED:
        break;
    }
    return _service + " refused the session for " + label + detail;
}

std::string Failure_wording::last_refusal(Host_env &env) const
{
    std::optional<Session_refusal> const r = env.take_refusal();
    return r ? refusal(*r) : std::string();
}
