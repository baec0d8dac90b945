// SPDX-License-Identifier: Apache-2.0
/*
 * Real processes for the suites that run programs.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>

using namespace Test;

// Starts programs, feeds and watches them, and reduces each ending to one status number. spawn()
// is the base: it sets up the environment, the standard descriptors and a process group of the
// child's own. run() adds pipes and a deadline to it, Background a log file and a lifetime bound
// to an object, while run_in_terminal() forks by itself to get a pseudo-terminal. A child can be
// reaped only once, so the code that reaps it has to keep the status, as Background does in
// _status. The rest are helpers for files, temporary directories and the build's programs.
extern char **environ;

namespace {

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. The -1 is
// left for a state that is no ending.
int decoded_status(int raw)
{
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the exec;
// the null at the end is what exec stops at.
std::vector<char *> pointers(std::vector<std::string> const &strings)
{
    std::vector<char *> out;
    for (std::string const &s : strings) out.push_back(const_cast<char *>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

/* the child of forkpty: the program, or 127 with a line saying why not */
[[noreturn]] void exec_child(std::vector<std::string> const &args)
{
    std::vector<char *> const argv = pointers(args);
    // An ignored signal stays ignored across exec, and run() makes this process ignore SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    execvp(argv[0], argv.data());
    dprintf(2, "cannot run %s: %s\n", argv[0], strerror(errno));
    // _exit() rather than exit(), so that the forked copy neither runs the suite's exit handlers
    // nor flushes its buffered output a second time.
    _exit(127);
}

} /* namespace */

pid_t Test::spawn(std::vector<std::string> const &args, Spawn_options const &options)
{
    /* an extra variable replaces one of the same name */
    auto name_of  = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
    auto replaced = [&](std::string_view e) {
        for (std::string const &x : options.extra_env)
            if (name_of(x) == name_of(e)) return true;
        return false;
    };
    std::vector<std::string> env;
    // A list in options.env stands in for the inherited environment as a whole; only inherited
    // variables are checked against the extras.
    if (options.env)
        env = *options.env;
    else
        for (char **e = environ; *e; e++)
            if (!replaced(*e)) env.emplace_back(*e);
    env.insert(env.end(), options.extra_env.begin(), options.extra_env.end());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // An open descriptor wins over a file name, and with neither the target is /dev/null. The
    // flags to create and truncate are added only for a named file.
    auto give = [&](int fd, std::string const &file, int flags, int target) {
        if (fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, fd, target);
        else
            posix_spawn_file_actions_addopen(
                &actions, target, file.empty() ? "/dev/null" : file.c_str(),
                file.empty() ? flags : flags | O_CREAT | O_TRUNC, 0600);
    };
    give(options.in, "", O_RDONLY, 0);
    give(options.out, options.out_file, O_WRONLY, 1);
    give(options.err, options.err_file, O_WRONLY, 2);
    if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd3, 3);
    // Closes what else the child would inherit. A stray copy of a pipe's write end would keep its
    // reader from seeing the end of the data.
    posix_spawn_file_actions_addclosefrom_np(&actions, options.fd3 >= 0 ? 4 : 3);

    /* its own group, so that the whole of it can be stopped; SIGPIPE as a program expects it */
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group numbered like the child, which is why kill(-pid) elsewhere reaches
    // the child and its descendants in that group.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the group and the signal set above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    std::vector<char *> const argv = pointers(args), envp = pointers(env);
    pid_t pid       = -1;
    // posix_spawnp() returns its error instead of setting errno, so the value is put into errno
    // below, after the clean-up calls that might change it.
    int const error = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (error) {
        errno = error;
        return -1;
    }
    return pid;
}

// Polls without blocking and returns -1 if the time runs out; the child is then still to be reaped
// by someone.
int Test::wait_for(pid_t pid, int timeout_s)
{
    int raw = 0, status = -1;
    eventually(
        [&] {
            if (waitpid(pid, &raw, WNOHANG) != pid) return false;
            status = decoded_status(raw);
            return true;
        },
        timeout_s);
    return status;
}

// Asks first and forces later, signalling the process itself and not its group. A program that
// dies of the SIGTERM gives 143, that is 128 + 15.
int Test::stop(pid_t pid, int timeout_s)
{
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int const status = wait_for(pid, timeout_s);
    if (status >= 0) return status;
    kill(pid, SIGKILL);
    int raw = 0;
    waitpid(pid, &raw, 0);
    return decoded_status(raw);
}

std::string Result::shown() const
{
    // Long output is cut but its full size is told: 5000 bytes appear as "(5000 bytes)" with the
    // first 2000 and "...". The error text is shown whole.
    std::ostringstream s;
    s << "status " << status << (timed_out ? " (timed out)" : "") << "\n--- stdout (" << out.size()
      << " bytes)\n"
      << (out.size() > 2000 ? out.substr(0, 2000) + "..." : out) << "\n--- stderr\n"
      << err;
    return s.str();
}

Result Test::run(std::vector<std::string> const &args, std::string const &input, int timeout_s)
{
    /* a program that ends before it read its input must not end the suite */
    ::signal(SIGPIPE, SIG_IGN);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
        throw std::runtime_error("pipe failed");

    Spawn_options io;
    io.in                 = in[0];
    io.out                = out[1];
    io.err                = err[1];
    pid_t const pid       = spawn(args, io);
    // Saved at once, because the close() calls may overwrite errno before the message is made.
    int const spawn_error = errno;
    // The parent must drop the child's ends: while it held a write end itself, its reads would
    // never come to an end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        Result failed;
        failed.status = 127;
        failed.err    = "cannot run " + args[0] + ": " + strerror(spawn_error) + "\n";
        return failed;
    }

    Result result;
    std::size_t written = 0;
    int in_fd           = in[1];
    // Closing the pipe at once gives a program that reads its input an immediate end of file.
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    // With blocking descriptors, a large input could fill its pipe while the program waits for its
    // own output to be read, and both sides would hang.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(err[0], F_SETFL, O_NONBLOCK);
    if (in_fd >= 0) fcntl(in_fd, F_SETFL, O_NONBLOCK);

    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool out_open = true, err_open = true;
    char buf[65536];
    // Runs until both outputs reach their end, not until the program exits, so a descendant that
    // keeps them open can hold the loop up to the deadline.
    while (out_open || err_open) {
        pollfd fds[3];
        int n = 0;
        if (out_open) fds[n++] = {out[0], POLLIN, 0};
        if (err_open) fds[n++] = {err[0], POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};

        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            // The whole group is killed, since a surviving descendant could go on working after
            // the test.
            kill(-pid, SIGKILL);
            break;
        }
        poll(fds, n, (int)std::min<long long>(left.count(), 200));

        for (int i = 0; i < n; i++) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in_fd) {
                ssize_t const w = write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += (std::size_t)w;
                // The program closed its input early, which is no failure: the rest counts as
                // written, so that the pipe is closed below and no longer polled.
                if (w < 0 && errno != EAGAIN) written = input.size();
                if (written == input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            // After a hang-up the pipe may still hold data; read() delivers that first and returns
            // 0 only when it is used up.
            ssize_t const r = read(fds[i].fd, buf, sizeof(buf));
            if (r > 0) {
                (fds[i].fd == out[0] ? result.out : result.err).append(buf, (std::size_t)r);
            } else if (r == 0 || errno != EAGAIN) {
                if (fds[i].fd == out[0])
                    out_open = false;
                else
                    err_open = false;
            }
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out[0]);
    close(err[0]);

    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = decoded_status(raw);
    kill(-pid, SIGKILL); /* whatever the program left in its group */
    return result;
}

Result Test::shell(std::string const &command_line, int timeout_s)
{
    return run({"/bin/sh", "-c", command_line}, "", timeout_s);
}

Result Test::run_in_terminal(std::vector<std::string> const &args, int timeout_s)
{
    int master      = -1;
    // The child's three standard descriptors are all the terminal, so everything it writes arrives
    // in result.out and result.err stays empty.
    pid_t const pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) exec_child(args);

    Result result;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    char buf[4096];
    for (;;) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fd{master, POLLIN, 0};
        poll(&fd, 1, (int)std::min<long long>(left.count(), 200));
        if (!fd.revents) continue;
        ssize_t const r = read(master, buf, sizeof(buf));
        if (r <= 0) break; /* EIO once the child closed the terminal */
        result.out.append(buf, (std::size_t)r);
    }
    // Closed before the wait, as this hangs up the terminal and so sends SIGHUP to a session that
    // still runs on it.
    close(master);

    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = decoded_status(raw);
    return result;
}

Background::Background(std::vector<std::string> const &args, std::string const &log_file,
                       Spawn_options options)
    : _err_file(log_file)
{
    int const log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error("cannot create " + log_file);
    // Both outputs share one open file and thus one offset, so their texts follow each other
    // instead of overwriting.
    options.out = options.err = log;
    _pid                      = spawn(args, options);
    // The child has its own duplicates by now.
    close(log);
    if (_pid < 0) throw std::runtime_error("cannot run " + args[0]);
}

Background::~Background()
{
    if (_pid > 0 && _status < 0) {
        // The group gets SIGTERM and five seconds, then SIGKILL; the last waitpid() keeps a killed
        // child from staying a zombie.
        kill(-_pid, SIGTERM);
        if (wait(5) < 0) {
            kill(-_pid, SIGKILL);
            int raw = 0;
            waitpid(_pid, &raw, 0);
        }
    }
    // Also done when the program ended by itself, for processes it may have left in its group.
    if (_pid > 0) kill(-_pid, SIGKILL);
}

// This is where a finished child is reaped, and its status is kept because a second waitpid()
// could not fetch it. A negative _status means that no ending has been seen.
bool Background::running()
{
    if (_status >= 0) return false;
    int raw = 0;
    if (waitpid(_pid, &raw, WNOHANG) == _pid) {
        _status = decoded_status(raw);
        return false;
    }
    return true;
}

void Background::signal(int signal)
{
    // Asking running() first keeps the signal from going to a number that was already reaped and
    // may belong to another process.
    if (running()) kill(_pid, signal);
}

// Gives the status, or a negative number if the program still runs after the timeout.
int Background::wait(int timeout_s)
{
    eventually([&] { return !running(); }, timeout_s);
    return _status;
}

void Background::pause()
{
    if (!running()) return;
    kill(_pid, SIGSTOP);
    int raw = 0;
    // SIGSTOP takes effect some time after kill() returns. WUNTRACED makes the wait end at the
    // stop, so the caller finds the process halted.
    waitpid(_pid, &raw, WUNTRACED);
}

std::string Background::log() const { return read_file(_err_file); }

Temp_dir::Temp_dir()
{
    char const *tmp     = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnic-test-XXXXXX";
    // mkdtemp() writes the chosen name over the X's in place and makes the directory with mode
    // 0700.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    _path = pattern;
}

Temp_dir::~Temp_dir()
{
    // The error code form is used because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

// A file that cannot be opened reads as "", just like an empty one.
std::string Test::read_file(std::string const &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void Test::write_file(std::string const &path, std::string const &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool Test::have_program(std::string const &name)
{
    // command -v is built into the shell, hence the detour through shell().
    return shell("command -v " + name + " >/dev/null 2>&1", 10).status == 0;
}

std::string Test::bin_dir()
{
    // Goes by the running executable and not the working directory: /b/bin/suite gives /b/bin.
    std::error_code error;
    std::filesystem::path const self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string(".") : self.parent_path().string();
}

std::string Test::copy_for_other_users(std::string const &dir,
                                       std::vector<std::string> const &programs)
{
    namespace fs = std::filesystem;
    // Keeps bin and lib side by side, as they are in the build.
    fs::path const top(dir), bin = top / "bin", lib = top / "lib";
    std::error_code error;
    fs::create_directories(bin, error);
    fs::create_directories(lib, error);
    for (std::string const &program : programs)
        fs::copy_file(fs::path(bin_dir()) / program, bin / program,
                      fs::copy_options::overwrite_existing, error);
    /* the shared libraries, plug-ins and source modules, links kept */
    for (fs::directory_entry const &e :
         fs::directory_iterator(fs::path(bin_dir()).parent_path() / "lib", error))
        if (!error && e.path().filename() != "static")
            fs::copy(e.path(), lib / e.path().filename(),
                     fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks |
                         fs::copy_options::recursive,
                     error);
    // Other users need to read and enter all three directories, while one made by Temp_dir starts
    // out open to its owner alone.
    for (fs::path const &p : {top, bin, lib})
        if (!error) fs::permissions(p, fs::perms(0755), error);
    if (error)
        throw std::runtime_error("cannot copy the build into " + dir + ": " + error.message());
    return bin.string();
}
