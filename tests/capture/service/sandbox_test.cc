// SPDX-License-Identifier: Apache-2.0
/*
 * The service's sandbox: each refusal tried in a forked child that enters
 * it (the child says what every attempt gave, and must end by itself, not
 * by a signal), rulesets made once and entered by many threads, and the
 * real tarnic-capture and tarnic-vfs seen from outside.
 */
#include "capture/fixture.h"

#include "capture/confinement/sandbox.h"
#include "capture/service/sessions/session_rulesets.h"
#include "capture/vnc/vnc_child.h"

#include <arpa/inet.h>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>

using namespace Test;
namespace Sandbox = Capture::Service::Sandbox;

namespace {

/* "ok" or the errno's name of a call's outcome */
std::string outcome(long result)
{
    // errno is read only for a negative result, and whoever made the call must not have disturbed
    // it since. EACCES and EPERM are kept apart because they tell which layer refused: Landlock
    // answers a denied open or TCP connect with EACCES, while the calls the filter refuses are
    // expected as EPERM.
    if (result >= 0) return "ok";
    if (errno == EACCES) return "EACCES";
    if (errno == EPERM) return "EPERM";
    return std::string("errno ") + strerror(errno);
}

/* a TCP port on 127.0.0.1 that listens while the object lives */
struct Tcp_listener
{
    int fd        = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Stays 0 when any step of the constructor fails, which is what the tests check before they
    // use the listener.
    uint16_t port = 0;

    Tcp_listener()
    {
        // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname then
        // tells which. Nothing accepts: a connection completes in the backlog of 4, which is
        // enough for connect() to succeed.
        sockaddr_in a{};
        a.sin_family      = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len     = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~Tcp_listener() { close(fd); }
};

long connect_tcp(uint16_t port)
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port        = htons(port);
    long const r      = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    // close() may change errno, so the error of connect() is set aside and put back for outcome().
    int const error   = errno;
    close(fd);
    errno = error;
    return r;
}

/*
 * Run `attempts` in a forked child after `enter`; each attempt's outcome in
 * order, one a line, or the reason the child failed.
 */
struct Attempt
{
    std::string what;
    // Follows the convention of system calls: a negative result with errno set is a refusal,
    // anything else counts as "ok".
    std::function<long()> call;
};

std::string in_child(std::function<std::string()> const &enter,
                     std::vector<Attempt> const &attempts)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    pid_t const child = fork();
    if (child == 0) {
        close(out[0]);
        std::string report;
        // No exception may leave the child's branch, or the copy of the test program would go on
        // running tests.
        try {
            // The returned string is dropped, so an enter function has to throw to report a
            // failure. Nothing can be undone between attempts: all of them run in this one
            // process, in order.
            enter();
            for (Attempt const &a : attempts) report += a.what + ": " + outcome(a.call()) + "\n";
        } catch (std::exception const &e) {
            report = std::string("cannot enter: ") + e.what() + "\n";
        }
        // The result is ignored because a lost or short report shows in the parent as a text that
        // differs from the expected one.
        [[maybe_unused]] ssize_t const n = write(out[1], report.data(), report.size());
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // test program.
        _exit(0);
    }
    // Without this the parent would hold a writing end itself, and the read loop below would never
    // see the end of the file.
    close(out[1]);
    std::string report;
    char buf[4096];
    // The pipe is drained before waitpid, so a report larger than the pipe's buffer cannot leave
    // child and parent waiting for each other.
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) report.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal, as by a filter that kills, adds this line and so fails the
    // comparison. The number is the raw wait status: exit code 1 would show as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        report += "the child ended with status " + std::to_string(status) + "\n";
    return report;
}

} /* anonymous namespace */

TEST(Sandbox, each_refusal_is_an_error_and_no_kill)
{
    if (Sandbox::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    Temp_dir dir;
    ::Test::write_file(dir.path() + "/given", "given");
    ::Test::write_file(dir.path() + "/other", "other");
    ASSERT_EQ(mkdir((dir.path() + "/out").c_str(), 0700), 0);
    // Both ports really listen, so a failed connect to the second comes from the rules and not
    // from an absent server.
    Tcp_listener allowed, refused;
    ASSERT_TRUE(allowed.port && refused.port);

    Sandbox::Rules rules = Sandbox::Rules::base();
    rules.read.push_back(dir.path() + "/given");
    rules.write.push_back(dir.path() + "/out");
    rules.connect_ports.push_back(allowed.port);

    auto open_file = [](std::string path, int flags) {
        return [path, flags] {
            long const fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
            // Closed only after a successful open, so a failed one leaves its errno untouched for
            // outcome().
            if (fd >= 0) close((int)fd);
            return fd;
        };
    };
    // An unprivileged user could not read /etc/shadow or mount anyway. The rows about the test's
    // own directory carry the proof there: this user owns "other" and could read it, so its EACCES
    // can only come from the sandbox.
    std::vector<Attempt> attempts = {
        {"read /etc/shadow", open_file("/etc/shadow", O_RDONLY)},
        {"read a given file", open_file(dir.path() + "/given", O_RDONLY)},
        {"read another file", open_file(dir.path() + "/other", O_RDONLY)},
        {"write in the given directory", open_file(dir.path() + "/out/new", O_WRONLY | O_CREAT)},
        {"write elsewhere", open_file(dir.path() + "/new", O_WRONLY | O_CREAT)},
        {"read a system library", open_file("/usr/lib/os-release", O_RDONLY)},
        {"execve",
         [] {
             // A successful execve would replace the child before it wrote its report, and the
             // parent would get an empty text.
             char const *argv[] = {"/bin/true", nullptr};
             return (long)execve("/bin/true", const_cast<char **>(argv), environ);
         }},
        {"mount", [] { return (long)mount("none", "/mnt", "tmpfs", 0, nullptr); }},
        {"unshare a user namespace", [] { return (long)unshare(CLONE_NEWUSER); }},
        {"a packet socket", [] { return (long)socket(AF_PACKET, SOCK_RAW, 0); }},
        {"no new privileges",
         [] { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1 ? 0L : -1L; }},
        {"a thread, confined too",
         [open_shadow = open_file("/etc/shadow", O_RDONLY)] {
             long r = 0;
             // errno belongs to each thread, so the new thread judges its own and hands back only
             // 0 or -1. "ok" in this row therefore means that the read was refused. The join makes
             // r complete before it is returned.
             std::thread([&] { r = open_shadow() < 0 && errno == EACCES ? 0 : -1; }).join();
             return r;
         }},
    };
    // One line for each attempt, in the order of the list. The two blocks below extend the list
    // and this text together and must stay in step.
    std::string expected = "read /etc/shadow: EACCES\n"
                           "read a given file: ok\n"
                           "read another file: EACCES\n"
                           "write in the given directory: ok\n"
                           "write elsewhere: EACCES\n"
                           "read a system library: ok\n"
                           "execve: EPERM\n"
                           "mount: EPERM\n"
                           "unshare a user namespace: EPERM\n"
                           "a packet socket: EPERM\n"
                           "no new privileges: ok\n"
                           "a thread, confined too: ok\n";
    /* the sanitizers' leak check needs ptrace at exit, so their builds allow it */
    if (!Sandbox::allows_ptrace()) {
        attempts.push_back({"ptrace", [] { return ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }});
        expected += "ptrace: EPERM\n";
    }
    // Landlock rules for TCP ports exist from ABI 4 on. On an older kernel the connects would not
    // be confined, so they are not tried.
    if (Sandbox::landlock_abi() >= 4) {
        attempts.push_back(
            {"connect to the given port", [&] { return connect_tcp(allowed.port); }});
        attempts.push_back({"connect to another port", [&] { return connect_tcp(refused.port); }});
        expected += "connect to the given port: ok\nconnect to another port: EACCES\n";
    }

    // The rules are applied inside the forked child, since a process cannot leave a sandbox again
    // and the later tests need this one unconfined.
    EXPECT_EQ(in_child([&] { return Sandbox::apply(rules); }, attempts), expected);
}

TEST(Sandbox, rules_may_leave_reads_open_and_still_confine_writes)
{
    if (Sandbox::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    Temp_dir dir;
    ::Test::write_file(dir.path() + "/picture", "pixels");

    Sandbox::Rules rules = Sandbox::Rules::base();
    rules.any_read = rules.any_connect = true;
    // The calls and the files are restricted here by two separate steps. Their descriptions are
    // dropped by in_child, so a failure becomes visible only as an exception.
    auto enter = [&] { return Sandbox::restrict_calls(true) + ", " + Sandbox::confine(rules); };
    std::string const report = in_child(
        enter,
        {{"read", [&] { return (long)open((dir.path() + "/picture").c_str(), O_RDONLY); }},
         {"write",
          [&] { return (long)open((dir.path() + "/new").c_str(), O_WRONLY | O_CREAT, 0600); }},
         {"write /dev/null", [] { return (long)open("/dev/null", O_RDWR); }}});
    // Reading works without any path added to the rules, and so must opening /dev/null for
    // writing, while a new file in the test's own directory is refused.
    EXPECT_EQ(report, "read: ok\nwrite: EACCES\nwrite /dev/null: ok\n");
}

TEST(Sandbox, a_vnc_reader_keeps_only_the_descriptors_it_was_given)
{
    Tcp_listener listener;
    ASSERT_TRUE(listener.port);
    // Made before the sandbox closes, so the child inherits it through fork. It shows that connect
    // itself is refused, not just the making of new sockets.
    int const made_before = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int given[2];
    // The close-on-exec flag has no effect on fork, so the child holds both ends.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, given), 0);

    auto enter = [] {
        // This function reports a failure by returning its reason, and "" means success. in_child
        // notices only exceptions, so the reason is turned into one.
        std::string const why = Capture::Service::vnc_child_sandbox();
        if (!why.empty()) throw std::runtime_error(why);
        return why;
    };
    // /etc/passwd is readable by everyone, so EPERM there shows that opening as such is refused,
    // not this one path. The last row is the counterpart: a descriptor handed in must still carry
    // data.
    std::string const report = in_child(
        enter, {{"read /etc/passwd", [] { return (long)open("/etc/passwd", O_RDONLY); }},
                {"a TCP socket", [] { return (long)socket(AF_INET, SOCK_STREAM, 0); }},
                {"connect a socket made before",
                 [&] {
                     sockaddr_in a{};
                     a.sin_family      = AF_INET;
                     a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                     a.sin_port        = htons(listener.port);
                     return (long)connect(made_before, reinterpret_cast<sockaddr *>(&a), sizeof(a));
                 }},
                {"execve",
                 [] {
                     char const *argv[] = {"/bin/true", nullptr};
                     return (long)execve("/bin/true", const_cast<char **>(argv), environ);
                 }},
                {"fork", [] { return (long)fork(); }},
                {"send on a given socket", [&] { return (long)send(given[0], "x", 1, 0); }}});
    close(made_before);
    close(given[0]);
    close(given[1]);
    EXPECT_EQ(report, "read /etc/passwd: EPERM\n"
                      "a TCP socket: EPERM\n"
                      "connect a socket made before: EPERM\n"
                      "execve: EPERM\n"
                      "fork: EPERM\n"
                      "send on a given socket: ok\n");
}

namespace {

/* open `path` for reading on a thread of its own that enters `ruleset` first; errno kept */
long read_in_thread(Sandbox::Ruleset const &ruleset, std::string const &path)
{
    long fd   = -1;
    int error = 0;
    // Entering a ruleset binds the calling thread for good, so each read gets a thread that ends
    // with it. The variables are shared by reference and are read only after the join.
    std::thread([&] {
        ruleset.enter();
        fd    = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Taken before close() can change it, and on this thread, because the caller's errno is
        // another variable.
        error = errno;
        if (fd >= 0) close((int)fd);
    }).join();
    // Set again on the calling thread, where outcome() looks for it. The descriptor returned is
    // already closed: only its sign may be used.
    errno = error;
    return fd;
}

/* directories made just now leave a ruleset unsettled: let them age past a tick of file times */
void let_directories_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

} /* anonymous namespace */

TEST(Sandbox, one_ruleset_confines_each_thread_that_enters_it)
{
    if (Sandbox::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    Temp_dir dir;
    ::Test::write_file(dir / "given", "given");
    ::Test::write_file(dir / "other", "other");
    Sandbox::Rules rules = Sandbox::Rules::base();
    rules.read.push_back(dir / "given");
    // Made once in the test's process and inherited by the forked child, whose threads all enter
    // this same object.
    Sandbox::Ruleset const ruleset(rules);

    // Opens on the child's main thread, which never enters the ruleset.
    auto no_thread = [&](std::string path) {
        return [path] {
            long const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) close((int)fd);
            return fd;
        };
    };
    // The enter function does nothing here, so the child as a whole stays unconfined. The third
    // row shows that entering does not use the ruleset up, and the last that three confined
    // threads did not bind the thread that started them.
    std::string const report = in_child(
        [] { return std::string(); },
        {{"a thread reads the given file", [&] { return read_in_thread(ruleset, dir / "given"); }},
         {"another thread reads another file",
          [&] { return read_in_thread(ruleset, dir / "other"); }},
         {"a third the given file again", [&] { return read_in_thread(ruleset, dir / "given"); }},
         {"a thread that did not enter", no_thread(dir / "other")}});
    EXPECT_EQ(report, "a thread reads the given file: ok\n"
                      "another thread reads another file: EACCES\n"
                      "a third the given file again: ok\n"
                      "a thread that did not enter: ok\n");
}

TEST(Sandbox, a_ruleset_knows_when_its_paths_name_other_files)
{
    if (Sandbox::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    /* each case in a tree of its own: a/given, a/link -> c/target, a/missing (none), b/ */
    struct Case
    {
        char const *change;
        std::function<void(std::string const &)> make;
        // What names_same_files() must answer after the change: true while each path of the rules
        // still leads to the same file, whatever its contents.
        bool same;
    };
    // Saves as many editors do: a new file is written beside the old and renamed over it. The path
    // stays the same but names another inode, and a Landlock rule belongs to the inode it was made
    // for.
    auto save_anew = [](std::string const &path) {
        ::Test::write_file(path + ".new", "saved");
        ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
    };
    std::vector<Case> const cases = {
        {"nothing", [](std::string const &) {}, true},
        {"the file written in place",
         [](std::string const &t) {
             // Appending keeps the inode, so the rule still fits although size and time of the
             // file change.
             int const fd = open((t + "/a/given").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
             ASSERT_EQ(write(fd, "more", 4), 4);
             close(fd);
         },
         true},
        {"a file made elsewhere", [](std::string const &t) { ::Test::write_file(t + "/b/x", ""); },
         true},
        {"the file saved anew", [&](std::string const &t) { save_anew(t + "/a/given"); }, false},
        {"the file removed",
         [](std::string const &t) { ASSERT_EQ(unlink((t + "/a/given").c_str()), 0); }, false},
        {"the missing path made",
         [](std::string const &t) { ::Test::write_file(t + "/a/missing", ""); }, false},
        {"the link's target saved anew", [&](std::string const &t) { save_anew(t + "/c/target"); },
         false},
        {"the file's directory replaced",
         [](std::string const &t) {
             ASSERT_EQ(rename((t + "/a").c_str(), (t + "/old").c_str()), 0);
             ASSERT_EQ(mkdir((t + "/a").c_str(), 0700), 0);
             ::Test::write_file(t + "/a/given", "given");
         },
         false},
    };

    Temp_dir dir;
    // All the trees are made before the one wait below, so that the wait is paid once and not for
    // each case.
    for (size_t i = 0; i < cases.size(); i++) {
        std::string const t = dir / std::to_string(i);
        // The empty name comes first because it makes the tree's root, which the other directories
        // need.
        for (char const *sub : {"", "/a", "/b", "/c"}) ASSERT_EQ(mkdir((t + sub).c_str(), 0700), 0);
        ::Test::write_file(t + "/a/given", "given");
        ::Test::write_file(t + "/c/target", "target");
        ASSERT_EQ(symlink((t + "/c/target").c_str(), (t + "/a/link").c_str()), 0);
    }
    Sandbox::Rules rules;
    rules.read.push_back(dir / "0/a/given");
    // The answer must be no even though nothing was replaced: the directory was changed too
    // recently for its time to tell a further change apart.
    EXPECT_FALSE(Sandbox::Ruleset(rules).names_same_files()) << "made as its directory changed";

    let_directories_settle();
    for (size_t i = 0; i < cases.size(); i++) {
        std::string const t = dir / std::to_string(i);
        // A plain file, a link and a path with nothing behind it: the answer has to cover a link's
        // target and the later appearance of a missing file too.
        rules.read          = {t + "/a/given", t + "/a/link", t + "/a/missing"};
        Sandbox::Ruleset const ruleset(rules);
        // Must hold before the change is made, or a false afterwards would prove nothing about the
        // change.
        ASSERT_TRUE(ruleset.names_same_files()) << cases[i].change;
        cases[i].make(t);
        EXPECT_EQ(ruleset.names_same_files(), cases[i].same) << cases[i].change;
    }
}

namespace {

/* a source that opens one file of its own */
struct Source_of_a_file : Capture::Service::Source
{
    std::string const file;

    explicit Source_of_a_file(std::string file) : file(std::move(file)) {}

    std::unique_ptr<Target> target(Capture::Service::Pixels const &,
                                   Capture::Service::View_spec const &) override
    {
        // The tests ask this source only for its sandbox needs, never for a picture, so a call
        // that gets here is an error.
        throw Capture::Service::Capture_error("no screen here");
    }

    std::string description() const override { return "a file"; }

    // Adds to the rules it is given and leaves what is already in them.
    void sandbox_needs(Sandbox::Rules &rules) const override { rules.read.push_back(file); }
};

} /* anonymous namespace */

TEST(Sandbox, sessions_of_a_source_share_its_ruleset_until_its_files_change)
{
    if (Sandbox::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
    Temp_dir dir;
    ASSERT_EQ(mkdir((dir / "keys").c_str(), 0700), 0);
    std::string const key = dir / "keys/key";
    ::Test::write_file(key, "first");
    auto const source = std::make_shared<Source_of_a_file const>(key);
    // Same path, another object: it checks that sharing goes by the source itself and not by the
    // files it names.
    auto const other  = std::make_shared<Source_of_a_file const>(key);
    // Has to come after the key is written and before the first ruleset is made. An unsettled
    // ruleset would not count as current, and the second request for it would get a new one.
    let_directories_settle();

    Capture::Service::Session_rulesets rulesets;
    auto const first = rulesets.for_source(source);
    EXPECT_EQ(rulesets.for_source(source), first);
    EXPECT_NE(rulesets.for_source(other), first);

    /* an editor's save: a new file in its place, which the next session reads */
    ::Test::write_file(key + ".new", "second");
    ASSERT_EQ(rename((key + ".new").c_str(), key.c_str()), 0);
    // The same source object gets another ruleset now, because the path of its key leads to a new
    // file. The test still holds the first one and can enter it below.
    auto const after = rulesets.for_source(source);
    EXPECT_NE(after, first);
    // Shows why the old ruleset may not be handed out again: its rule belongs to the replaced
    // file, so the path, which now names the new file, is refused with it.
    std::string const report =
        in_child([] { return std::string(); },
                 {{"with the first", [&] { return read_in_thread(*first, key); }},
                  {"with the new", [&] { return read_in_thread(*after, key); }}});
    EXPECT_EQ(report, "with the first: EACCES\nwith the new: ok\n");
}

TEST(Sandbox, tarnic_capture_runs_confined_unless_told_not_to)
{
    Service_process confined;
    /* the socket listens before the sandbox closes: the line says it is in place */
    EXPECT_TRUE(confined.log_shows("tarnic-capture: sandbox: no new privileges, seccomp"))
        << confined.log();
    std::string const status = "/proc/" + std::to_string(confined.pid()) + "/status";
    EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");
    // In /proc, Seccomp is 0 for none, 1 for strict mode and 2 for a filter.
    EXPECT_EQ(status_field(status, "Seccomp"), "2");

    Service_process free({"--no-sandbox"});
    // A filter is inherited through fork and exec, so 0 can be seen here only if the test itself
    // runs without one.
    EXPECT_EQ(status_field("/proc/" + std::to_string(free.pid()) + "/status", "Seccomp"), "0");
    EXPECT_EQ(free.log().find("sandbox"), std::string::npos) << free.log();
}

TEST(Sandbox, the_embedded_service_confines_its_threads_not_the_host)
{
    Temp_dir dir;
    ::Test::Background host({std::string(TARNIC_BIN_DIR) + "/tarnic-vfs", "record", "/dev/capture",
                             "--frames", "100000", "--fps", "20", "-o", dir.path() + "/r.raw"},
                            dir.path() + "/host.log");
    // Holds one directory for each thread. The filter's state is kept for each thread, so it has
    // to be read there and not for the process as a whole.
    std::string const tasks = "/proc/" + std::to_string(host.pid()) + "/task";

    /* the service's thread and the session's are filtered; the host's own thread is not */
    unsigned filtered = 0;
    ASSERT_TRUE(eventually([&] {
        // Started afresh for each try, or the threads found in earlier tries would be added up.
        filtered = 0;
        for (auto const &task : std::filesystem::directory_iterator(tasks))
            if (status_field(task.path().string() + "/status", "Seccomp") == "2") filtered++;
        return filtered >= 2;
    })) << filtered
        << " filtered threads\n"
        << host.log();
    // The main thread's id equals the process id, which gives its directory here.
    std::string const main_thread = tasks + "/" + std::to_string(host.pid()) + "/status";
    EXPECT_EQ(status_field(main_thread, "Seccomp"), "0");
    EXPECT_EQ(status_field(main_thread, "NoNewPrivs"), "0");

    /* interrupted once it records (its frames go to a temporary file beside the target) */
    ASSERT_TRUE(eventually([&] {
        for (auto const &file : std::filesystem::directory_iterator(dir.path()))
            if (file.path().filename().string().rfind(".tarnic-vfs-", 0) == 0 &&
                file.file_size() > 0)
                return true;
        return false;
    })) << host.log();
    host.signal(SIGINT);
    // An interrupted recording is a regular end: the host must finish with status 0, not die of
    // the signal.
    EXPECT_EQ(host.wait(30), 0) << host.log();
}

namespace {

/* the system calls of a systemd filter's entries, groups expanded as systemd-analyze lists them */
std::set<std::string> filter_calls(std::istringstream entries)
{
    ::Test::Result const groups = ::Test::run({"systemd-analyze", "syscall-filter"});
    std::map<std::string, std::vector<std::string>> members;
    std::string group;
    std::istringstream listing(groups.out);
    for (std::string line; std::getline(listing, line);) {
        std::istringstream words(line);
        std::string word;
        // Skips blank lines and comments in the listing.
        if (!(words >> word) || word[0] == '#') continue;
        // The line's first character decides, not the word's: a group's heading starts in the
        // first column, while an indented "@" entry is a group nested in the current one and
        // belongs to its members.
        if (line[0] == '@')
            group = word;
        else if (!group.empty())
            members[group].push_back(word);
    }

    std::set<std::string> calls, seen;
    // A std::function because the lambda has to call itself to open up nested groups.
    std::function<void(std::string const &)> add = [&](std::string const &entry) {
        if (entry[0] != '@') {
            calls.insert(entry);
            return;
        }
        // Each group is opened once, which also ends the recursion if groups name each other.
        if (!seen.insert(entry).second) return;
        // An unknown group has no members and adds nothing. The lookup may insert into the map
        // during the recursion, which is fine because a std::map keeps references to its other
        // elements valid.
        for (std::string const &member : members[entry]) add(member);
    };
    for (std::string entry; entries >> entry;) add(entry);
    return calls;
}

/* the value of `key`= in a unit's text */
std::string unit_setting(std::string const &unit, std::string const &key)
{
    // The newline in front ties the key to the start of a line, so a longer name that ends in the
    // same letters does not match. The first such line is the one used.
    size_t const at = unit.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    // The 2 stands for the newline and the '=' around the key.
    size_t const start = at + key.size() + 2;
    // On a last line without a newline the count becomes huge, and substr stops at the end of the
    // text.
    return unit.substr(start, unit.find('\n', start) - start);
}

} /* anonymous namespace */

TEST(Sandbox, the_service_unit_allows_what_the_service_allows_and_refuses_alike)
{
    if (!::Test::have_program("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is missing";
    std::string const unit =
        ::Test::read_file(TARNIC_TEST_DATA "/../../packaging/systemd/tarnic-capture.service.in");

    std::set<std::string> const unit_calls =
        filter_calls(std::istringstream(unit_setting(unit, "SystemCallFilter")));
    // Checked in one direction only: the unit may allow more than the service's own filter does,
    // but a call missing from the unit would be refused to the service although its own filter
    // lets it through.
    for (std::string const &call : Sandbox::allowed_calls())
        EXPECT_TRUE(unit_calls.count(call)) << call << " is refused by the unit";

    /* the families the service's socket() takes, and refusals as errors, not kills */
    EXPECT_EQ(unit_setting(unit, "RestrictAddressFamilies"), "AF_UNIX AF_INET AF_INET6 AF_NETLINK");
    EXPECT_EQ(unit_setting(unit, "SystemCallErrorNumber"), "EPERM");
}
