// SPDX-License-Identifier: Apache-2.0
#include "support/x_server.h"

#include "support/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Test;

// The result of start() is dropped here, so a caller learns of a failure from an empty display().
X_server::X_server(std::string const &binary, std::vector<std::string> const &args)
{
    start(binary, args);
}

bool X_server::start(std::string const &binary, std::vector<std::string> const &args)
{
    kill_hard();
    _server.reset();
    // Clearing the name before anything can fail keeps a false return from leaving the earlier
    // server's display behind.
    _display.clear();

    int number_pipe[2];
    if (pipe2(number_pipe, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv{binary, "-displayfd", "3"};
    argv.insert(argv.end(), args.begin(), args.end());
    Spawn_options options;
    options.fd3 = number_pipe[1];
    _server     = std::make_unique<Background>(argv, _dir / "server.log", options);
    // The parent has to drop its own write end. Otherwise read() would not see the end of the pipe
    // when the server dies, and the loop would sit out the poll timeout.
    close(number_pipe[1]);

    /* the server writes its display number when it is ready, and ends the pipe if it fails */
    std::string number;
    for (;;) {
        pollfd p{number_pipe[0], POLLIN, 0};
        char c = 0;
        // The 20000 ms limit holds for each byte, not for the whole number. For "12" and a newline
        // the loop collects "12" and stops at the newline without storing it.
        if (poll(&p, 1, 20000) <= 0 || read(number_pipe[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    close(number_pipe[0]);
    // A number alone is not enough, since the server may have ended after writing it. With the
    // server still running, "12" becomes ":12".
    if (!number.empty() && _server->running()) _display = ":" + number;
    return !_display.empty();
}

int X_server::run(std::vector<std::string> args) const
{
    // The option goes right behind the program name, so {"xwd", "-root"} runs as xwd -display :12
    // -root. args must hold at least the program.
    args.insert(args.begin() + 1, {"-display", _display});
    // Without the Test:: qualifier the name would resolve to this member function.
    return Test::run(args).status;
}

void X_server::_give_up()
{
    kill_hard();
    // Xvnc::running() looks at display() alone, so this is what marks the server as not up.
    // _server stays set and log() can still be read.
    _display.clear();
}

void X_server::kill_hard()
{
    // The first start() comes here with no server yet.
    if (!_server) return;
    _server->signal(SIGKILL);
    _server->wait(10);
}

Xvfb::Xvfb(unsigned w, unsigned h, std::vector<std::string> const &extra)
{
    std::vector<std::string> args{
        "-screen",   "0",   std::to_string(w) + "x" + std::to_string(h) + "x24",
        "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    start("/usr/bin/Xvfb", args);
}

bool Test::xvfb_installed() { return access("/usr/bin/Xvfb", X_OK) == 0; }

Xvnc::Xvnc(Security const &security, unsigned port, unsigned w, unsigned h)
{
    std::vector<std::string> args{"-localhost",
                                  "-SecurityTypes",
                                  security.types,
                                  "-geometry",
                                  std::to_string(w) + "x" + std::to_string(h),
                                  "-depth",
                                  "24",
                                  "-nolisten",
                                  "tcp",
                                  "-noreset"};
    if (!security.password.empty()) {
        Result const obfuscated = Test::run({"/usr/bin/vncpasswd", "-f"}, security.password + "\n");
        // The constructor ends with nothing started: display() stays empty and port() is 0.
        if (obfuscated.status != 0) return;
        write_file(dir() + "/passwd", obfuscated.out);
        args.insert(args.end(), {"-PasswordFile", dir() + "/passwd"});
    }
    args.insert(args.end(), security.more.begin(), security.more.end());

    for (int attempt = 0; attempt < 3; attempt++) {
        // A requested port is tried again unchanged, while 0 picks a new free port for each
        // attempt.
        _port = port ? port : free_port();
        std::vector<std::string> with_port{"-rfbport", std::to_string(_port)};
        with_port.insert(with_port.end(), args.begin(), args.end());
        // start() only proves that the X side is ready. The VNC port is polled separately, by
        // connecting to it and closing again at once.
        if (start("/usr/bin/Xvnc", with_port) &&
            eventually([&] { return port_listens(_port); }, 10))
            return;
        // After the third failure display() is empty, but port() still gives the last port tried.
        _give_up();
    }
}

bool Test::xvnc_installed() { return access("/usr/bin/Xvnc", X_OK) == 0; }

bool Test::port_listens(unsigned port)
{
    int const fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family      = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port        = htons((uint16_t)port);
    bool const ok        = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}
