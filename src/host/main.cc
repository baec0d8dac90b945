/*
 * tarnic-vfs: the VFS host.
 *
 * Builds the component (its environment, allocator and RAM budget, the
 * capture service it talks to), the VFS tree from the configuration, and
 * runs one command on it. Every failure ends as one line on stderr and a
 * non-zero exit status: 2 for a bad command line, 1 for everything else.
 */
#include "host/commands.h"
#include "host/component.h"
#include "host/trace_printer.h"

#include "platform/log.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace Host;

namespace {

/*
 * Log lines of the plug-ins, the environment and the embedded service. They
 * are for the developer: shown with --trace, else dropped; the host says
 * what went wrong in its own words. The service's reason for the last
 * refusal of a session is kept for those words.
 */
struct Log_sink : Tarnic::Log::Sink
{
    bool const show;
    std::mutex mutex{};
    std::string refusal{}; /* guarded by mutex */

    explicit Log_sink(bool show) : show(show) {}

    void line(Tarnic::Log::Type type, char const *text) override
    {
        static char const refused[] = "refused by the service: ";
        if (char const *reason = std::strstr(text, refused)) {
            std::lock_guard<std::mutex> guard(mutex);
            refusal = reason + sizeof(refused) - 1;
        }
        if (!show) return;
        char const *prefix = type == Tarnic::Log::ERROR     ? "Error: "
                             : type == Tarnic::Log::WARNING ? "Warning: "
                                                            : "";
        std::fprintf(stderr, "log: %s%s\n", prefix, text);
    }

    std::string take_refusal()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::string reason;
        reason.swap(refusal);
        return reason;
    }
};

/* the settings the exception texts refer to */
struct Failure_context
{
    unsigned long long ram = default_ram;
    std::string service    = "the embedded capture service";
};

Failure_context failure_context;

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

/* one line for the user about an exception */
std::string describe(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (Usage_error const &e) {
        return e.what();
    } catch (std::exception const &e) {
        return e.what();
    } catch (Tarnic::Out_of_ram const &) {
        return "out of RAM: the component's budget of " + bytes_text(failure_context.ram) +
               " is exhausted (raise it with --ram)";
    } catch (Tarnic::Out_of_caps const &) {
        return "out of capabilities: the component's capability quota is exhausted";
    } catch (Tarnic::Denied const &) {
        return failure_context.service + " refused the session";
    } catch (Tarnic::Ipc_error const &) {
        return failure_context.service +
               " stopped answering (a remote call of the capture session failed)";
    } catch (Tarnic::Exception const &) {
        return "failed: " + current_exception_type();
    } catch (...) {
        return "failed: unexpected exception " + current_exception_type();
    }
}

int run(Options const &options)
{
    Log_sink log_sink(options.trace);
    Tarnic::Log::log().sink(&log_sink);
    struct Sink_restorer
    {
        ~Sink_restorer() { Tarnic::Log::log().sink(nullptr); }
    } sink_restorer;

    failure_context.ram = options.ram ? options.ram : default_ram;

    std::unique_ptr<Trace_printer> trace;
    if (options.trace) trace = std::make_unique<Trace_printer>();

    Component component(options);
    failure_context.service = component.service_text();

    Watched_env env(component.env(), [&](std::string const &label) {
        return component.why_denied(label, log_sink.take_refusal());
    });
    Vfs_tree tree(env, component.alloc(), options.config, options.config_origin,
                  options.plugin_dir.empty() ? default_plugin_dir() : options.plugin_dir);

    Command_context context{options, tree, env, describe};

    switch (options.command) {
    case Command::LS:
        return run_ls(context);
    case Command::STAT:
        return run_stat(context);
    case Command::READ:
        return run_read(context);
    case Command::SNAPSHOT:
        return run_snapshot(context);
    case Command::RECORD:
        return run_record(context);
    case Command::MOUNT:
        return run_mount(context);
    case Command::NONE:
        break;
    }
    return 2;
}

} /* namespace */

int main(int argc, char **argv)
{
    Options options;
    try {
        options = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (Usage_error const &e) {
        std::fprintf(stderr, "tarnic-vfs: %s\n", e.what());
        return 2;
    }

    if (options.help) {
        std::fputs(help_text(options.command).c_str(), stdout);
        return 0;
    }

    try {
        return run(options);
    } catch (...) {
        std::string const line = describe(std::current_exception());
        std::fflush(stdout);
        std::fprintf(stderr, "tarnic-vfs: %s\n", line.c_str());
        return 1;
    }
}
