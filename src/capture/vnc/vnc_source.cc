// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_source.h"

#include "capture/confinement/child_broker.h"
#include "capture/confinement/sandbox.h"
#include "capture/view/view_target.h"
#include "capture/vnc/vnc_child.h"
#include "capture/vnc/vnc_failure.h"
#include "capture/vnc/vnc_link.h"
#include "capture/vnc/vnc_password.h"

#include <cstdlib>
#include <optional>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/select.h>

namespace Capture::Service {

using Protocol::Rect;

namespace {

/*
 * The copy of a remote screen for a link in this process: charged to the
 * service's budget, and mapped on its own, so that pages the server never
 * paints are never touched and all of it goes back to the system when it
 * goes, whatever malloc keeps.
 */
class Local_screen : public Vnc_screen_memory
{
private:
    std::string const _server;
    Ram_budget *const _budget;
    bool const _compressed;
    void *_pixels = nullptr;
    size_t _bytes = 0;
    std::optional<Ram_charge> _charge{};

    void _reset()
    {
        if (_pixels) munmap(_pixels, _bytes);
        _pixels = nullptr;
        _bytes  = 0;
        _charge.reset();
    }

public:
    Local_screen(std::string const &server, Ram_budget *budget, bool compressed)
        : _server(server),
          _budget(budget),
          _compressed(compressed)
    {}
    ~Local_screen() { _reset(); }

    Local_screen(Local_screen const &)            = delete;
    Local_screen &operator=(Local_screen const &) = delete;

    uint32_t *provide(unsigned w, unsigned h, std::string &refusal) override
    {
        _reset(); /* the old screen and its charge first, so that a new size is charged alone */
        std::string const size = std::to_string(w) + "x" + std::to_string(h);
        uint64_t const pixels  = (uint64_t)w * h;
        if (_budget) {
            std::optional<Ram_charge> charge =
                _budget->charge(vnc_screen_cost(pixels, _compressed));
            if (!charge) {
                refusal = vnc_failure_text(Vnc_failure::OVER_BUDGET, _server, size);
                return nullptr;
            }
            _charge.emplace(std::move(*charge));
        }
        void *const p =
            mmap(nullptr, pixels * 4, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            refusal =
                "no memory for the copy of the VNC server " + _server + "'s screen of " + size;
            return nullptr;
        }
        _pixels = p;
        _bytes  = pixels * 4;
        return static_cast<uint32_t *>(p);
    }
};

/* a link in this process: its screen's memory, then the link */
class Local_remote : public Vnc_remote
{
private:
    Local_screen _memory;
    Vnc_link _link;

public:
    Local_remote(int fd, std::string const &server, bool compressed,
                 Vnc_password_reader const &password, Ram_budget *budget)
        : _memory(server, budget, compressed),
          _link(fd, server, compressed, password, _memory)
    {}

    unsigned width() const override { return _link.width(); }
    unsigned height() const override { return _link.height(); }
    uint32_t const *screen() const override { return _link.screen(); }
    Vnc_changes refresh(Rect const &area) override { return _link.refresh(area); }
};

/* whether this thread is confined: then the session's child confines itself too */
bool thread_confined() { return prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1; }

} /* anonymous namespace */

class Vnc_target : public View_target
{
private:
    std::unique_ptr<Vnc_remote> _remote{};

    Screen_size _screen_size() override { return {(int)_remote->width(), (int)_remote->height()}; }

    uint32_t const *_own_screen() override { return _remote->screen(); }

    /* bring the screen copy up to date in the canvas's area and copy what changed into it */
    Screen_changes _fill(Canvas const &canvas, bool whole) override
    {
        Vnc_changes const c = _remote->refresh(canvas.area);
        if (c.resized) _resized();
        unsigned const w = _remote->width(), h = _remote->height();

        Screen_changes result{};
        if (whole || c.everything) {
            result.rects[0] = Rect{0, 0, (int)w, (int)h};
        } else {
            unsigned used = 0;
            for (Rect const &r : c.rects)
                if (!r.empty()) result.rects[used++] = r;
        }
        for (Rect const &r : result.rects) _copy_from(_remote->screen(), w, canvas, r);
        return result;
    }

public:
    /* on `fd`, a socket connected to the server, in this process; or (-1) as the source says */
    Vnc_target(Vnc_source const &source, Pixels const &pixels, View_spec const &view, int fd)
        : View_target(pixels, view)
    {
        Vnc_address const &a    = source._address;
        std::string const &file = source._password_file;
        bool const compressed   = !a.loopback();
        if (fd < 0) {
            if (!Child_broker::running())
                throw Capture_error("no process to read the VNC server " + a.text() +
                                    " in: the program started no broker before its threads");
            _remote = std::make_unique<Vnc_child_link>(a, file, compressed, pixels.budget,
                                                       thread_confined());
            return;
        }
        /* libvncclient waits with select(), which cannot take a descriptor from FD_SETSIZE on */
        if (fd >= FD_SETSIZE) {
            close(fd);
            throw Capture_error("vnc source: too many descriptors open to read " + a.text() +
                                " in the service");
        }
        Vnc_password_reader const password = [&](Vnc_secret &secret) {
            try {
                read_vnc_password(file, secret);
            } catch (std::runtime_error const &e) {
                throw Capture_error(e.what()); /* a password file gone bad since the start */
            }
        };
        _remote = std::make_unique<Local_remote>(fd, a.text(), compressed, password, pixels.budget);
    }
};

Vnc_source::Vnc_source(std::string const &address, std::string const &password_file)
    : _address([&] {
          std::optional<Vnc_address> const a = parse_vnc_address(address);
          if (!a)
              throw Source_error("vnc source: '" + address +
                                 "' is no VNC address (HOST[:DISPLAY] or HOST::PORT, IPv6 in "
                                 "brackets)");
          return *a;
      }()),
      _password_file(password_file)
{
    if (!password_file.empty()) {
        std::string const problem = vnc_password_file_problem(password_file);
        if (!problem.empty()) throw Source_error(problem);
    }
    silence_libvncclient();
    Child_broker::start(vnc_child_main);
}

std::unique_ptr<Source::Target> Vnc_source::target(Pixels const &pixels, View_spec const &view)
{
    return std::make_unique<Vnc_target>(*this, pixels, view, -1);
}

std::unique_ptr<Source::Target> Vnc_source::target_on(int fd, Pixels const &pixels,
                                                      View_spec const &view)
{
    return std::make_unique<Vnc_target>(*this, pixels, view, fd);
}

void Vnc_source::sandbox_needs(Sandbox::Rules &rules) const
{
    rules.connect_ports.push_back(uint16_t(_address.port));
    if (!_password_file.empty()) rules.read.push_back(_password_file);
}

std::string Vnc_source::description() const
{
    std::string const password = !_password_file.empty() ? "password from " + _password_file
                                 : getenv(vnc_password_variable)
                                     ? std::string("password from ") + vnc_password_variable
                                     : std::string("no password");
    return "vnc " + _address.text() + " (" + password + ")";
}

} /* namespace Capture::Service */
