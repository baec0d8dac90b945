// SPDX-License-Identifier: Apache-2.0
#include "support/capture_process.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Test;

namespace {

/* whether a seqpacket socket at `path` accepts a connection */
bool accepts(std::string const &path)
{
    sockaddr_un addr{};
    // The path must leave room for its NUL, which the zeroed struct supplies: with a sun_path of
    // 108 bytes, 107 characters fit and 108 are refused.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    int const fd  = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool const ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

} /* namespace */

std::string Test::capture_binary() { return bin_dir() + "/tarnic-capture"; }

Capture_process::Capture_process(std::vector<std::string> const &options,
                                 std::vector<std::string> const &extra_env)
{
    std::vector<std::string> args{capture_binary(), "--socket", _socket};
    args.insert(args.end(), options.begin(), options.end());
    Spawn_options spawn;
    spawn.extra_env = extra_env;
    try {
        // A spawn that throws ends up in error(), and the constructor still completes, so a caller
        // has to look there before it uses the process.
        _process = std::make_unique<Background>(args, _dir / "stderr", spawn);
    } catch (std::exception const &e) {
        _error = e.what();
        return;
    }
    // The wait also ends when the process has exited, so a service that dies at once is noticed
    // early. That is why running() is asked again below.
    bool const up = eventually([&] { return !_process->running() || accepts(_socket); });
    if (!up || !_process->running()) _error = "the service did not come up:\n" + log();
}

bool Capture_process::log_shows(std::string const &text) const
{
    return eventually([&] { return log().find(text) != std::string::npos; });
}

std::string Capture_process::stop()
{
    std::string why;
    // A process that ended earlier gets no signal and its status is not reported; only its log is
    // looked at.
    if (_process && _process->running()) {
        _process->signal(SIGTERM);
        int const status = _process->wait(10);
        if (status < 0) {
            kill_hard();
            why = "the service did not stop on SIGTERM:\n" + log();
        } else if (status != 0) {
            why = "the service ended with status " + std::to_string(status) + ":\n" + log();
        }
    }
    // Read after the end, so that reports written during shutdown are included. They are added to
    // a complaint about the status, not put in its place.
    std::string const text = log();
    if (text.find("Sanitizer") != std::string::npos ||
        text.find("runtime error:") != std::string::npos)
        why += "the service's log shows a sanitizer report:\n" + text;
    return why;
}

int Capture_process::terminate()
{
    // -1 means there was nothing to stop. Unlike stop(), this does not go on to SIGKILL when the
    // wait runs out.
    if (!_process || !_process->running()) return -1;
    _process->signal(SIGTERM);
    return _process->wait(60);
}

void Capture_process::kill_hard()
{
    if (!_process) return;
    _process->signal(SIGKILL);
    _process->wait(10);
}
