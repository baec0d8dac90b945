// SPDX-License-Identifier: Apache-2.0
/*
 * Real X servers for the suites and the benchmarks: Xvfb, and Xvnc (TigerVNC)
 * on a loopback port. Each runs on a display number of its own choosing
 * (-displayfd), so that concurrent suites never collide, with -noreset (a
 * bare server resets its screen when its last client leaves, which would undo
 * what a test drew) and without TCP for X. The server ends with the object.
 *
 * display() is empty when the server did not come up; log() says why.
 * Needs no test framework.
 */
#pragma once

#include "support/process.h"

#include <memory>
#include <string>
#include <vector>

namespace Test {

/* `binary` with -displayfd and `args`, its files in a private directory */
class X_server
{
private:
    Temp_dir _dir{};
    std::unique_ptr<Background> _server{};
    std::string _display{};

protected:
    /* stop a server that came up but is of no use */
    void _give_up();

public:
    X_server() = default;
    X_server(std::string const &binary, std::vector<std::string> const &args);

    X_server(X_server const &)            = delete;
    X_server &operator=(X_server const &) = delete;

    /* (re)start it; whether it came up */
    bool start(std::string const &binary, std::vector<std::string> const &args);

    /* ":N", or empty */
    std::string const &display() const { return _display; }

    /* a private directory for the test's files */
    std::string const &dir() const { return _dir.path(); }

    std::string log() const { return _server ? _server->log() : std::string(); }

    pid_t pid() const { return _server ? _server->pid() : -1; }

    /* run an X client against this server (args[0] a path or a name on PATH); its exit status */
    int run(std::vector<std::string> args) const;

    /* SIGKILL; the server is gone when this returns */
    void kill_hard();
};

class Xvfb : public X_server
{
public:
    /* the screen of the capture tests, which draw on it */
    enum : unsigned { DEFAULT_W = 800, DEFAULT_H = 600 };

    /* a screen of w x h at 24 bits, with `extra` arguments, e.g. {"-extension", "DAMAGE"} */
    Xvfb(unsigned w, unsigned h, std::vector<std::string> const &extra = {});

    explicit Xvfb(std::vector<std::string> const &extra = {}) : Xvfb(DEFAULT_W, DEFAULT_H, extra) {}
};

/* the /usr/bin/Xvfb binary exists */
bool xvfb_installed();

/* how an Xvnc lets clients in */
struct Xvnc_security
{
    std::string types    = "None";
    std::string password = "";       /* for VncAuth, through a vncpasswd -f file */
    std::vector<std::string> more{}; /* further Xvnc arguments */
};

class Xvnc : public X_server
{
private:
    unsigned _port = 0;

public:
    enum : unsigned { DEFAULT_W = 800, DEFAULT_H = 600 };

    using Security = Xvnc_security;

    /*
     * w x h at 24 bits, -localhost on `port` or on a free one (tried a few times:
     * another program may take it first); up once it also accepts on the port
     */
    explicit Xvnc(Security const &security = Security(), unsigned port = 0, unsigned w = DEFAULT_W,
                  unsigned h = DEFAULT_H);

    bool running() const { return !display().empty(); }
    unsigned port() const { return _port; }
    std::string address() const { return "127.0.0.1::" + std::to_string(_port); }
    std::string source() const { return "vnc:" + address(); }
};

/* the /usr/bin/Xvnc binary exists */
bool xvnc_installed();

/* whether something accepts TCP connections on the loopback `port` */
bool port_listens(unsigned port);

} /* namespace Test */
