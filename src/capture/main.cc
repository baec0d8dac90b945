// SPDX-License-Identifier: Apache-2.0
/*
 * tarnic-capture: the capture service as a process of its own.
 *
 * Serves Capture sessions on a UNIX socket until SIGINT or SIGTERM; SIGHUP
 * rereads the policy file (capture/service/serving/policy.h). Once the socket
 * listens it tells a service manager (sd_notify READY=1) and, with
 * --daemon, returns to its caller and serves in the background. The
 * socket's directory must be private to the service's user (it is created
 * with mode 0700 when missing) and lie below directories no other user can
 * change (capture/socket_path.h); the socket itself gets mode 0600 and is
 * removed on stop if it is still the one bound. A source that cannot start,
 * a bad option or a socket that cannot be set up end the process with one
 * error line and exit status 1 (2 for usage errors and a policy file that
 * does not load).
 */
#include "capture/confinement/sandbox.h"
#include "capture/service/serving/policy.h"
#include "capture/service/serving/server.h"
#include "capture/service/wire/connector.h"
#include "capture/service/wire/listen_fds.h"
#include "capture/service/wire/socket_path.h"
#include "capture/source_registry.h"
#include "platform/unix_socket.h"
#include "util/number_text.h"

#include "platform/escape.h"
#include "platform/log.h"
#include "util/background.h"
#include "util/version_text.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Capture::Service;

namespace {

/* before and after the forms of source */
char const *const usage[] = {
    "usage: tarnic-capture [--socket PATH] [--source SRC] [--view VIEW] [--policy FILE]\n"
    "                      [--allow-label PREFIX]... [--max-sessions N] [--max-ram BYTES]\n"
    "                      [--vnc-password-file FILE] [--daemon] [--no-sandbox]\n"
    "\n"
    "Serve Capture sessions on the UNIX socket PATH.\n"
    "\n"
    "  --socket PATH          where to listen (default: $TARNIC_CAPTURE_SOCKET, else\n"
    "                         $XDG_RUNTIME_DIR/tarnic/capture.sock, else\n"
    "                         /tmp/tarnic-UID/capture.sock); PATH's directory must be\n"
    "                         private to this user (mode 0700) and is created if\n"
    "                         missing, and no directory above it may be open to\n"
    "                         other users' writes unless it is sticky\n"
    "  --source SRC           ",
    /* the forms of source, from the table of sources */
    "  --view VIEW            how the 640x480 of a session is filled from the screen:\n"
    "                         crop:X,Y (default crop:0,0) the 640x480 window at (X, Y),\n"
    "                         fit the whole screen scaled down, aspect kept\n"
    "                         region:X,Y,WxH or \"X,Y WxH\" (grim's and slurp's form)\n"
    "                         the W x H rectangle at (X, Y) shown like the screen\n"
    "                         under fit, black where it leaves the screen\n"
    "  --policy FILE          the source and view for each session label, from the\n"
    "                         rules of an XML file (instead of --source and --view):\n"
    "                           <policy>\n"
    "                             <rule label=\"left\" source=\"x11::0\" view=\"fit\"/>\n"
    "                             <rule label_prefix=\"vm-\" source=\"vnc:host:1\"/>\n"
    "                             <rule source=\"pattern\"/>\n"
    "                           </policy>\n"
    "                         the first rule whose label, label_prefix or neither\n"
    "                         matches serves; a label no rule matches is refused;\n"
    "                         SIGHUP rereads FILE for the sessions that follow\n"
    "  --allow-label PREFIX   give sessions only to labels starting with PREFIX;\n"
    "                         may be repeated (default: every label)\n"
    "  --max-sessions N       sessions at once, 1 to 1024 (default 16)\n"
    "  --max-ram BYTES        RAM all sessions' buffers and bookkeeping may hold\n"
    "                         together, whatever the clients donate (K, M, G\n"
    "                         suffixes; at least 32K; default 1G)\n"
    "  --vnc-password-file FILE\n"
    "                         the VNC password: FILE's first line; FILE must not be\n"
    "                         open to other users (a rule's vnc_password_file wins)\n"
    "  --daemon               return once the socket listens, printing the service's\n"
    "                         pid on stdout, and serve in the background (its output\n"
    "                         then goes to /dev/null); a service that cannot start\n"
    "                         says why and exits non-zero\n"
    "  --no-sandbox           keep every right of the user (for debugging); by default,\n"
    "                         once the socket listens, the service gives up new\n"
    "                         privileges and system calls such as execve, ptrace and\n"
    "                         mount, and each session reads only the system's\n"
    "                         libraries and what its source was given, writes only\n"
    "                         what its source keeps, and connects only to its VNC\n"
    "                         server, whose protocol runs in a process of the\n"
    "                         session's own that can open and start nothing (seccomp\n"
    "                         and Landlock, as far as the kernel has them)\n"
    "  --list-outputs         print the source's outputs, one a line: name,\n"
    "                         position, size in physical pixels, scale, transform\n"
    "                         (x11: its RandR monitors; wayland: the compositor's\n"
    "                         outputs; others: their one screen), and exit\n"
    "  --help                 show this text\n"
    "  --version              show the version, and the git revision of the build\n"
    "\n"
    "Started by a service manager with a listening socket (LISTEN_FDS and\n"
    "LISTEN_PID, as systemd's tarnic-capture.socket does), it serves on that socket\n"
    "and binds none of its own: --socket and the default path are not used.\n"
    "Under systemd it reports READY=1 once it listens (Type=notify).\n"
    "\n"
    "Environment: TARNIC_CAPTURE_X11_COPY=1 makes the x11 source copy through\n"
    "SysV shared memory even where the X server could write into the buffers.\n"
    "TARNIC_VNC_PASSWORD holds the VNC password when no --vnc-password-file is given.\n"};

// Turns the command line into a serving process. The options are checked first, then the policy,
// the server, the signal handlers and the socket are set up in that order, and run() holds the
// main thread until the service stops. Going into the background comes before all of that set-up,
// so what is set up belongs to the process that serves. A step that fails ends the process on the
// spot through fail() or an exit with status 2, so the steps after it can rely on it. This pointer
// is how the signal handler reaches the server that main() owns.
Server *running_server = nullptr;

// Runs in signal context, so whatever reload() and stop() do has to be async-signal-safe. The
// pointer is used without a check: main() sets it before it installs the handler. SIGINT and
// SIGTERM both take the stop branch.
void on_signal(int signal)
{
    if (signal == SIGHUP)
        running_server->reload();
    else
        running_server->stop();
}

// The command line after parsing, with the defaults for what was not given. parse_options() has
// checked the combinations, so main() does not test them again.
struct Options
{
    std::string socket_path{};
    std::string source = "pattern";
    // Empty means that --view was not given, which the check against --policy needs to know;
    // main() then falls back to View_spec{}.
    std::optional<View_spec> view{};
    std::string policy_file{};
    // `source` has a default, so its value cannot tell whether --source was given: "--source
    // pattern" looks the same as no option. This flag lets --policy refuse it all the same.
    bool source_given = false;
    Source_settings source_settings{};
    Admission_limits limits{};
    uint64_t max_ram  = Ram_budget::DEFAULT_LIMIT;
    bool daemon       = false;
    bool sandbox      = true;
    bool list_outputs = false;
};

// Status 2 tells a caller that the command line is at fault, against status 1 from fail(). The
// text may quote an argument as it was typed, so it is escaped before it is printed.
[[noreturn]] void usage_error(std::string const &why)
{
    fprintf(stderr, "tarnic-capture: %s (see tarnic-capture --help)\n",
            Tarnic::escaped(why).c_str());
    exit(2);
}

/* a fatal line reads like the host's: the program's name, then why */
[[noreturn]] void fail(std::string const &why)
{
    fprintf(stderr, "tarnic-capture: %s\n", Tarnic::escaped(why).c_str());
    exit(1);
}

// An option given twice keeps its last value, except --allow-label, which collects them all.
// Arguments are handled from left to right, so --help after an unknown option is not reached.
// Checks that involve two options wait until the loop is over, so that the order on the command
// line does not matter to them.
Options parse_options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string const arg = argv[i];
        // Moves `i` on to the value, so the loop does not read it as an option. The next argument
        // is taken whatever it looks like: "--socket --daemon" sets the path to "--daemon". Each
        // call consumes one argument, so a branch must call it once and keep the result.
        auto value            = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            fputs((usage[0] + source_help(25) + usage[1]).c_str(), stdout);
            exit(0);
        } else if (arg == "--version") {
            fputs(Tarnic::version_text("tarnic-capture").c_str(), stdout);
            exit(0);
        } else if (arg == "--daemon") {
            o.daemon = true;
        } else if (arg == "--list-outputs") {
            o.list_outputs = true;
        } else if (arg == "--no-sandbox") {
            o.sandbox = false;
        } else if (arg == "--socket") {
            o.socket_path = value();
            if (o.socket_path.empty()) usage_error("--socket needs a path");
        } else if (arg == "--source") {
            o.source       = value();
            o.source_given = true;
            if (!known_source(o.source))
                usage_error("unknown source '" + o.source + "' (" + source_kinds() + ")");
        } else if (arg == "--view") {
            std::string const text = value();
            o.view                 = parse_view(text);
            if (!o.view) usage_error("unknown view '" + text + "' (" + view_kinds + ")");
        } else if (arg == "--policy") {
            o.policy_file = value();
            if (o.policy_file.empty()) usage_error("--policy needs a file");
        } else if (arg == "--vnc-password-file") {
            o.source_settings.vnc_password_file = value();
        } else if (arg == "--allow-label") {
            o.limits.allow_label_prefixes.push_back(value());
        } else if (arg == "--max-sessions") {
            // The range is checked on the 64-bit number, before the cast: 4294967297 is refused
            // here, where the cast alone would turn it into 1.
            std::optional<uint64_t> const n = Tarnic::parse_decimal(value());
            if (!n || *n < 1 || *n > 1024)
                usage_error("--max-sessions takes a number from 1 to 1024");
            o.limits.max_sessions = (unsigned)*n;
        } else if (arg == "--max-ram") {
            std::optional<uint64_t> const n = Tarnic::parse_byte_count(value());
            // The floor is the constant, but this message and the usage text both spell it as 32K,
            // so a change to SESSION_RAM has to be made in those texts too.
            if (!n || *n < Session_component::SESSION_RAM)
                usage_error("--max-ram takes a byte count of at least 32K (K, M, G suffixes)");
            o.max_ram = *n;
        } else {
            usage_error("unknown option " + arg);
        }
    }
    // LISTEN_PID names the process that the manager started, and a background child has another
    // pid, so the two ways of starting do not mix. This only asks whether sockets were passed;
    // passed_socket() takes them later.
    if (o.daemon && passed_listen_fds())
        usage_error("--daemon is for a service started by hand; one that a service manager "
                    "passes a socket stays in front");
    if (!o.policy_file.empty() && (o.source_given || o.view))
        usage_error("--policy gives every rule its source and view; --source and --view "
                    "are for the service without one");
    if (o.list_outputs && !o.policy_file.empty())
        usage_error("--list-outputs lists the outputs of --source; a policy's rules name their "
                    "own sources");
    // With a passed socket the path stays as it was typed, perhaps empty, and main() does not use
    // it.
    if (!passed_listen_fds()) o.socket_path = socket_path(o.socket_path);
    return o;
}

/* make sure the socket's directory exists and is ours alone; true if we made it */
bool prepare_directory(std::string const &dir)
{
    // Creating first and looking afterwards leaves no gap between a check and the creation.
    // mkdir() makes only the last component, so a missing parent ends in the error below. The
    // result tells main() whether the directory is its own to remove on stop.
    if (mkdir(dir.c_str(), 0700) == 0) return true;
    if (errno != EEXIST) fail("cannot create directory " + dir + ": " + strerror(errno));

    struct stat st
    {};
    // lstat() does not follow a symbolic link, so a link is refused as no directory even when it
    // points to a good one.
    if (lstat(dir.c_str(), &st) != 0) fail("cannot inspect " + dir + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode)) fail(dir + " is no directory");
    // The mask tests the bits of group and others: 0750 & 077 is 050, which is refused, while 0700
    // leaves 0.
    if (st.st_uid != geteuid() || (st.st_mode & 077)) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%03o", (unsigned)(st.st_mode & 0777));
        fail("directory " + dir + " must belong to this user with mode 0700 (it has mode " + mode +
             ", uid " + std::to_string(st.st_uid) + ")");
    }
    return false;
}

// Returns a socket that already listens and fills `identity_bound`, or ends the process through
// fail(), so the caller has no error to handle.
Tarnic::Unique_fd listen_on(std::string const &path, Socket_identity &identity_bound)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero has to fit as well, hence >=. With Linux's 108 bytes of sun_path the
    // longest path is 107 characters.
    if (path.size() >= sizeof(addr.sun_path)) fail("socket path too long: " + path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    /* an old socket: in use by a running service, or left over and removed */
    struct stat st
    {};
    // bind() refuses a path that exists, so a leftover socket has to go first. Anything that is
    // not a socket is left in place and ends the start. The result of unlink() needs no check, as
    // a file that stays makes bind() fail below.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) fail(path + " exists and is no socket");
        if (Tarnic::connect_to(path)) fail("another service listens on " + path);
        unlink(path.c_str());
    }

    // SOCK_SEQPACKET keeps the boundaries of messages; passed_socket() demands the same type of a
    // socket from the service manager.
    Tarnic::Unique_fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) fail(std::string("cannot create a socket: ") + strerror(errno));

    // bind() creates the file with the umask applied: 0777 without 0177 is 0600, so the socket has
    // no wider mode even before the chmod() below. The umask belongs to the whole process and is
    // put back before the result is looked at, on failure too.
    mode_t const old_umask = umask(0177);
    int const bound        = bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    umask(old_umask);
    if (bound != 0) fail("cannot bind " + path + ": " + strerror(errno));
    if (chmod(path.c_str(), 0600) != 0) fail("cannot set the mode of " + path);
    // Recorded while the path should still name the socket just bound. main() hands it to
    // remove_own_socket() on stop, which tells this socket from one that has since taken its
    // place.
    std::optional<Socket_identity> const identity = socket_identity(path);
    if (!identity) fail("the socket " + path + " vanished after it was bound");
    identity_bound = *identity;
    // Comes last because connections are refused until then: no client gets in before the mode is
    // set and the identity known. Up to 64 connections may wait to be accepted.
    if (listen(fd.get(), 64) != 0) fail(std::string("cannot listen: ") + strerror(errno));
    return fd;
}

/* the one listening socket a service manager passed, or none */
Tarnic::Unique_fd passed_socket()
{
    // An empty descriptor means that no socket was passed, and main() then binds its own. A passed
    // socket of the wrong kind ends the process instead of falling back to the path, and it is
    // checked before the Unique_fd takes ownership of it.
    int const count = take_listen_fds();
    if (count == 0) return Tarnic::Unique_fd();
    if (count != 1)
        fail("the service manager passed " + std::to_string(count) + " sockets, not one");
    std::string const wrong = check_listening_seqpacket(LISTEN_FDS_START);
    if (!wrong.empty()) fail("the socket from the service manager is " + wrong);
    return Tarnic::Unique_fd(LISTEN_FDS_START);
}

// "/run/tarnic/capture.sock" gives "/run/tarnic", "/capture.sock" gives "/" and "capture.sock"
// gives ".". main() applies it twice to reach the parent of the socket's directory; "." and "/"
// then give themselves again.
std::string directory_of(std::string const &path)
{
    size_t const slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} /* anonymous namespace */

int main(int argc, char **argv)
{
    /*
     * glibc would give every session thread that allocates an arena of its
     * own, each reserving 64 MiB of address space; the sessions allocate
     * little and rarely (set-up, messages), so two arenas serve them all
     */
    mallopt(M_ARENA_MAX, 2);

    Options const options = parse_options(argc, argv);

    // Ends before the service has a budget, a policy or a socket, so listing does not disturb a
    // service that is already running. An unavailable source gives status 2 without the hint at
    // --help, a bad argument status 2 with it, and other source errors status 1.
    if (options.list_outputs) {
        try {
            for (std::string const &line : output_lines(options.source, options.source_settings))
                printf("%s\n", line.c_str());
        } catch (Source_unavailable const &e) {
            fprintf(stderr, "tarnic-capture: %s\n", Tarnic::escaped(e.what()).c_str());
            exit(2);
        } catch (Source_argument_error const &e) {
            usage_error(e.what());
        } catch (Source_error const &e) {
            fail(e.what());
        }
        return 0;
    }

    /* a session holds a few descriptors: the soft limit of 1,024 would stop it near 250 */
    raise_descriptor_limit();

    /* before any thread: the parent returns once the socket listens */
    if (options.daemon) {
        // `status` is set only in the process that should return to the caller; the background
        // process gets none and goes on below. The pid is printed on success alone, so a script
        // that reads stdout gets a pid or nothing.
        pid_t child = 0;
        std::optional<int> const status =
            Tarnic::start_in_background("tarnic-capture: cannot start in the background", &child);
        if (status) {
            if (*status == 0) printf("%ld\n", (long)child);
            return *status;
        }
    }

    /* sessions and sources alike draw on it: the sessions' buffers, an image's picture */
    Ram_budget ram_budget(options.max_ram);
    // A copy, because `options` is const and the budget is known only now. The sources get a
    // pointer to the local `ram_budget`, which must outlive them; it is declared before the policy
    // and so destroyed after it.
    Source_settings settings = options.source_settings;
    settings.budget          = &ram_budget;
    /* the VNC readers' broker, while this process has one thread */
    start_readers(options.source, !options.policy_file.empty());

    std::unique_ptr<Policy> policy;
    // parse_options() refuses --policy together with --source or --view, so no option is silently
    // ignored by this choice. Mistakes in what the user wrote, a policy file or a source's
    // argument, exit with 2; a source that fails to start exits with 1.
    try {
        if (options.policy_file.empty())
            policy = std::make_unique<Policy>(options.source, options.view.value_or(View_spec{}),
                                              settings, create_source,
                                              Policy::Unavailable_at_start::SERVE_WHEN_THERE);
        else
            policy = std::make_unique<Policy>(options.policy_file, settings, create_source);
    } catch (Policy_error const &e) {
        fprintf(stderr, "tarnic-capture: %s\n", e.what());
        exit(2);
    } catch (Source_argument_error const &e) {
        usage_error(e.what());
    } catch (Source_error const &e) {
        fail(e.what());
    }

    /* a stop asked for once a peer could connect, before run(), ends run() at once */
    std::unique_ptr<Server> serving;
    try {
        // The policy and the budget are declared before `serving` and so outlive the server.
        serving = std::make_unique<Server>(*policy, ram_budget, options.limits);
    } catch (std::exception const &e) {
        fail(std::string("cannot start: ") + e.what());
    }
    Server &server = *serving;
    // Has to be set before the first sigaction() below, as the handler uses the pointer unchecked.
    running_server = &server;

    struct sigaction sa
    {};
    // No flags are set, SA_RESTART included, so a blocking system call that a signal interrupts
    // can fail with EINTR instead of resuming.
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // Without this, writing to a client that has gone would kill the process and all its sessions;
    // now the write fails with EPIPE.
    signal(SIGPIPE, SIG_IGN);

    /* a socket from the service manager is the manager's to remove */
    Tarnic::Unique_fd listen_fd = passed_socket();
    // Decides everything about the path from here on: with a passed socket no directory is checked
    // or made, nothing is bound, and nothing is removed on stop.
    bool const activated        = bool(listen_fd);
    std::string const dir       = activated ? "" : directory_of(options.socket_path);
    Socket_identity bound{};
    bool made_dir = false;
    if (!activated) {
        // For /run/user/1000/tarnic/capture.sock this looks at /run/user/1000 before anything is
        // created there, and at /run/user/1000/tarnic once it is sure to exist. Both checks come
        // before the socket is bound.
        if (std::optional<std::string> const why = open_to_others(directory_of(dir)))
            fail("refusing the socket " + options.socket_path + ": " + *why);
        made_dir = prepare_directory(dir);
        if (std::optional<std::string> const why = open_to_others(dir))
            fail("refusing the socket " + options.socket_path + ": " + *why);
        listen_fd = listen_on(options.socket_path, bound);
    }

    Tarnic::log("tarnic-capture: serving ", policy->description().c_str(), " on ",
                activated ? "the socket from the service manager" : options.socket_path.c_str());
    // Confinement follows the set-up of the directory and the socket, and precedes both reports of
    // readiness, so a sandbox that cannot be entered still counts as a failed start for whoever
    // waits on them.
    if (options.sandbox) {
        try {
            Tarnic::log("tarnic-capture: sandbox: ", server.enter_sandbox(true).c_str());
        } catch (Sandbox::Sandbox_error const &e) {
            fail(std::string("cannot enter the sandbox: ") + e.what());
        }
    }
    // Releases the caller that waits in start_in_background(), so all that may fail at start has
    // to come before it.
    Tarnic::background_ready();
    // The first argument 0 keeps NOTIFY_SOCKET in the environment, which the STOPPING=1 message
    // below needs. Without a service manager both calls do nothing.
    sd_notify(0, "READY=1");

    // Blocks until the service stops. An empty text means an orderly stop; a failure is kept until
    // the clean-up is done, because fail() exits at once.
    std::string const failure = server.run(listen_fd.get(), Server::Mode::LISTENER);
    sd_notify(0, "STOPPING=1");

    // Closed before the path is removed, so no new client can connect to a service that no longer
    // answers.
    listen_fd.reset();
    if (!activated && !remove_own_socket(options.socket_path, bound))
        Tarnic::warning("tarnic-capture: left ", options.socket_path.c_str(),
                        " alone: it is no longer the socket this service bound");
    // rmdir() removes only an empty directory, so one that holds anything else stays, and that is
    // no error.
    if (made_dir) rmdir(dir.c_str());
    if (!failure.empty()) fail(failure);
    Tarnic::log("tarnic-capture: stopped");
    return 0;
}
