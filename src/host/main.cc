// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-vfs: the VFS host.
 *
 * Builds the component (its environment, allocator and RAM budget, the
 * capture service it talks to), the VFS tree from the configuration, and
 * runs one command on it. Every failure ends as one line on stderr and a
 * non-zero exit status: 2 for a bad command line (a policy, view or source
 * that cannot be), 1 for everything else.
 */
#include "capture/service/serving/policy.h"
#include "host/commands.h"
#include "host/component.h"
#include "host/config_check.h"
#include "host/failure_wording.h"
#include "host/trace_policy.h"

#include "platform/escape.h"
#include "platform/log.h"
#include "util/background.h"
#include "util/version_text.h"

#include <cstdio>
#include <malloc.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Host;

namespace {

/*
 * Log lines of the plug-ins, the environment and the embedded service. They
 * are for the developer: shown with --trace, else dropped; the host says
 * what went wrong in its own words. Their text is escaped: it may quote a
 * peer.
 */
struct Log_sink : Tarnic::Log::Sink
{
    bool const show;

    explicit Log_sink(bool show) : show(show) {}

    void line(Tarnic::Log::Type type, char const *text) override
    {
        if (!show) return;
        char const *prefix = type == Tarnic::Log::ERROR     ? "Error: "
                             : type == Tarnic::Log::WARNING ? "Warning: "
                                                            : "";
        std::fprintf(stderr, "log: %s%s\n", prefix, Tarnic::escaped(text).c_str());
    }
};

int run_command(Command_context &context)
{
    switch (context.options.command) {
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
    case Command::OUTPUTS:
        break; /* needs no VFS: main() lists them */
    case Command::NONE:
        break;
    }
    return 2;
}

/* the embedded service's source, asked for its outputs without a VFS */
int list_outputs(Options const &options)
{
    Capture::Service::Source_settings settings;
    settings.vnc_password_file = options.vnc_password_file;
    try {
        for (std::string const &line : Capture::Service::output_lines(
                 options.source.empty() ? "pattern" : options.source, settings))
            std::printf("%s\n", line.c_str());
    } catch (Capture::Service::Source_argument_error const &e) {
        std::fprintf(stderr, "tarnic-vfs: %s\n", Tarnic::escaped(e.what()).c_str());
        return 2;
    } catch (Capture::Service::Source_error const &e) {
        std::fprintf(stderr, "tarnic-vfs: %s\n", Tarnic::escaped(e.what()).c_str());
        return 1;
    }
    return 0;
}

int run(Options options)
{
    choose_service(options);

    Log_sink log_sink(options.trace);
    Tarnic::Log::log().sink(&log_sink);
    struct Sink_restorer
    {
        ~Sink_restorer() { Tarnic::Log::log().sink(nullptr); }
    } sink_restorer;

    Failure_wording wording(options);
    try {
        Trace_policy trace_policy;
        std::unique_ptr<Tarnic::Trace::Text_tracing> trace;
        if (options.trace) {
            std::fprintf(stderr, "trace: capture service: %s\n",
                         Tarnic::escaped(service_text(options)).c_str());
            trace = std::make_unique<Tarnic::Trace::Text_tracing>(nullptr, &trace_policy);
        }

        Component component(options, wording);
        Vfs_tree tree(component.env(), component.alloc(), options.config, options.config_origin,
                      options.plugin_dir.empty() ? default_plugin_dir() : options.plugin_dir);

        Command_context context{options, tree, component.env(), wording};

        /* a plug-in's exception is worded while its library is loaded: its type lives there */
        try {
            return run_command(context);
        } catch (...) {
            throw std::runtime_error(wording.describe(std::current_exception()));
        }
    } catch (Capture::Service::Policy_error const &e) {
        /* rules the screen cannot serve (a region beside it): bad usage, like a bad policy */
        std::fprintf(stderr, "tarnic-vfs: %s\n", Tarnic::escaped(e.what()).c_str());
        return 2;
    } catch (Capture::Service::Source_argument_error const &e) {
        /* a source that names what is not there (an output, an option): bad usage, as for
         * tarnic-capture; a one-shot command does not wait for it */
        std::fprintf(stderr, "tarnic-vfs: %s\n", Tarnic::escaped(e.what()).c_str());
        return 2;
    } catch (...) {
        std::string const line = Tarnic::escaped(wording.describe(std::current_exception()));
        std::fflush(stdout);
        std::fprintf(stderr, "tarnic-vfs: %s\n", line.c_str());
        return 1;
    }
}

} /* namespace */

int main(int argc, char **argv)
{
    /*
     * Frames and FUSE's buffers are blocks of a megabyte and more, taken per
     * open. glibc's dynamic threshold would serve them from its arenas
     * after the first is freed, and the arenas keep what they held: a mount
     * of 32 screens opened in rounds grew by 12 MB in four minutes. A fixed
     * threshold gives each such block back when it is freed.
     */
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);

    Options options;
    try {
        options = parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (Usage_error const &e) {
        std::fprintf(stderr, "tarnic-vfs: %s\n", Tarnic::escaped(e.what()).c_str());
        return 2;
    }

    if (options.help) {
        std::fputs(help_text(options.command).c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(Tarnic::version_text("tarnic-vfs").c_str(), stdout);
        return 0;
    }

    try {
        for (std::string const &warning : check_config(options.config, options.config_origin))
            std::fprintf(stderr, "tarnic-vfs: warning: %s\n", Tarnic::escaped(warning).c_str());
    } catch (Config_error const &e) {
        std::fprintf(stderr, "tarnic-vfs: %s\n", Tarnic::escaped(e.what()).c_str());
        return 2;
    }

    if (options.command == Command::OUTPUTS) return list_outputs(options);

    /* the mount forks before any thread starts; the parent returns once it is mounted */
    if (options.command == Command::MOUNT && !options.foreground)
        if (std::optional<int> const status =
                Tarnic::start_in_background("tarnic-vfs: cannot start the mount"))
            return *status;
    return run(options);
}
