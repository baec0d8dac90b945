// SPDX-License-Identifier: Apache-2.0
#include "support/portal_desktop.h"

#include "support/headless_sway.h"

#include <systemd/sd-bus.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace Test {

namespace {

// Brings up a desktop session of its own: sway, a message bus, PipeWire with WirePlumber and, if
// the options ask for it, the screencast portal. The constructor starts sway and makes the
// directories, then _up() starts the services one by one and waits for each before the next,
// stopping at the first failure with the reason in _error. Programs started here share the
// variables of env(), which is how they find the same bus and sockets. _services keeps the start
// order, and teardown walks it backwards.
char const *const xdpw_binary       = "/usr/libexec/xdg-desktop-portal-wlr";
char const *const portal_binary     = "/usr/libexec/xdg-desktop-portal";
char const *const permission_binary = "/usr/libexec/xdg-permission-store";

/* what the desktop runs besides sway */
char const *const programs[] = {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                                "/usr/bin/pw-cli",      xdpw_binary,         portal_binary,
                                permission_binary};

/* a bus of the caller's own that lets its clients do anything and activates nothing */
std::string bus_config(std::string const &socket)
{
    // With no service directory listed, a call to a name that nobody owns fails instead of
    // launching something, so _up() must have every service running before another one needs it.
    return "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socket +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

bool name_has_owner(std::string const &address, std::string const &name)
{
    // Each probe opens a connection of its own, and any failure counts as "not owned". It can
    // therefore be polled from before the daemon has made its socket.
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0) return false;
    bool owned = false;
    // Being a bus client makes sd-bus send the Hello call, which the daemon demands before it
    // answers anything else.
    if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
        sd_bus_start(bus) >= 0) {
        sd_bus_message *reply = nullptr;
        int has               = 0;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                               name.c_str()) >= 0 &&
            sd_bus_message_read(reply, "b", &has) >= 0)
            owned = has;
        sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    return owned;
}

} /* anonymous namespace */

std::string Portal_desktop::skipped()
{
    if (!sway_installed()) return "sway, swaybg or grim is not installed";
    for (char const *program : programs)
        if (access(program, X_OK) != 0) return std::string(program) + " is not installed";
    // Readable is enough here, because the shim is preloaded into another program and not
    // executed.
    if (access(TARNIC_XDPW_SHIM, R_OK) != 0) return "the shim " TARNIC_XDPW_SHIM " is not built";
    if (geteuid() != 0) return "sway runs as another user, which needs root";
    return "";
}

Portal_desktop::Portal_desktop(Options options) : _options(options)
{
    _sway = std::make_unique<Headless_sway>(options.w, options.h);
    if (!_sway->error().empty()) {
        _error = _sway->error();
        return;
    }
    // Missing parents are made as well, so "config" comes into being along with the directory
    // below it.
    for (char const *dir : {"run", "home", "config/xdg-desktop-portal-wlr", "data", "state"})
        std::filesystem::create_directories(_path(dir));
    chmod(_path("run").c_str(), 0700);
    _up();
}

Portal_desktop::~Portal_desktop()
{
    /* the last started first: the portal before its backends, the bus last */
    while (!_services.empty()) _services.pop_back();
    // Sway goes after the services because the portal backend is a Wayland client of it.
    _sway.reset();
}

std::vector<std::string> Portal_desktop::env() const
{
    // The Wayland display is given as a full path, since sway's socket lies in sway's own runtime
    // directory and not in the XDG_RUNTIME_DIR named here.
    return {"PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "HOME=" + _path("home"),
            "XDG_RUNTIME_DIR=" + _path("run"),
            "XDG_CONFIG_HOME=" + _path("config"),
            "XDG_DATA_HOME=" + _path("data"),
            "XDG_STATE_HOME=" + _path("state"),
            "XDG_CURRENT_DESKTOP=sway",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + _path("run/bus"),
            "WAYLAND_DISPLAY=" + (_sway ? _sway->socket_path() : std::string())};
}

std::string Portal_desktop::log(std::string const &service) const
{
    return read_file(_path(service + ".log"));
}

bool Portal_desktop::_start(std::string const &name, std::vector<std::string> const &args,
                            std::vector<std::string> const &extra_env)
{
    // `env -i` starts from an empty environment, so the bus or display of the caller's session
    // cannot leak in. The extra variables follow those of env() and win where a name occurs twice.
    std::vector<std::string> command{"/usr/bin/env", "-i"};
    for (auto const &e : env()) command.push_back(e);
    for (auto const &e : extra_env) command.push_back(e);
    command.insert(command.end(), args.begin(), args.end());
    // An exception from starting the process becomes text in _error, so _up() can stop with a
    // plain return. spawn() comes through here too and can set _error long after construction.
    try {
        _services.push_back(std::make_unique<Background>(command, _path(name + ".log")));
    } catch (std::exception const &e) {
        _error = "cannot start " + name + ": " + e.what();
        return false;
    }
    return true;
}

bool Portal_desktop::_wait_for_name(std::string const &name, std::string const &service)
{
    std::string const address = "unix:path=" + _path("run/bus");
    // The probe is repeated because a started process takes a while to claim its name. On failure
    // the service's own log goes into the error, where the cause is most likely to show.
    if (eventually([&] { return name_has_owner(address, name); }, 10)) return true;
    _error = service + " did not come up:\n" + log(service);
    return false;
}

/* the services in the order they need each other */
void Portal_desktop::_up()
{
    write_file(_path("bus.conf"), bus_config(_path("run/bus")));
    // The bus owns the name org.freedesktop.DBus itself, so waiting for that name amounts to
    // waiting until the daemon answers.
    if (!_start("dbus", {"/usr/bin/dbus-daemon", "--config-file=" + _path("bus.conf"), "--nofork",
                         "--nopidfile"}) ||
        !_wait_for_name("org.freedesktop.DBus", "dbus"))
        return;

    if (!_start("pipewire", {"/usr/bin/pipewire"})) return;
    // The socket file is the sign of life here, as no bus name is waited for. Clients, WirePlumber
    // first, cannot connect before it exists.
    if (!eventually([&] { return access(_path("run/pipewire-0").c_str(), F_OK) == 0; }, 10)) {
        _error = "pipewire did not come up:\n" + log("pipewire");
        return;
    }
    if (!_start("wireplumber", {"/usr/bin/wireplumber"})) return;
    std::string clients;
    // WirePlumber counts as up when PipeWire lists it among its clients. Each attempt replaces
    // `clients`, so the search sees the latest listing.
    if (!eventually(
            [&] {
                return run({"/usr/bin/pw-cli", "ls", "Client"}, &clients) &&
                       clients.find("WirePlumber") != std::string::npos;
            },
            10)) {
        _error = "wireplumber did not come up:\n" + log("wireplumber");
        return;
    }
    if (_options.portal == Portal::NONE) return;

    if (!_start("permission-store", {permission_binary, "--replace"}) ||
        !_wait_for_name("org.freedesktop.impl.portal.PermissionStore", "permission-store"))
        return;

    std::string const xdpw_config = _path("config/xdg-desktop-portal-wlr/config");
    /* the user's choice: none (refused), the first output after 12 s, or no question */
    char const *const config =
        _options.portal == Portal::REFUSES
            ? "[screencast]\nchooser_type=dmenu\nchooser_cmd=/bin/true\n"
        : _options.portal == Portal::ASKS_SLOWLY
            ? "[screencast]\nchooser_type=dmenu\nchooser_cmd=sleep 12; head -n 1\nmax_fps=30\n"
            : "[screencast]\noutput_name=HEADLESS-1\nchooser_type=none\nmax_fps=30\n";
    // Has to be written before the backend starts and reads it. In the refusing case /bin/true
    // prints no choice; in the slow one `head -n 1` echoes the first line of the list it is given.
    write_file(xdpw_config, config);
    // The preload is passed as an extra variable so that it reaches this backend alone and no
    // other service.
    if (!_start("xdpw", {xdpw_binary, "-l", "INFO", "-c", xdpw_config},
                {std::string("LD_PRELOAD=") + TARNIC_XDPW_SHIM}) ||
        !_wait_for_name("org.freedesktop.impl.portal.desktop.wlr", "xdpw"))
        return;

    // Started last, when the permission store and the backend already own the names under which it
    // calls them.
    if (!_start("xdp", {portal_binary, "--replace", "--verbose"}) ||
        !_wait_for_name("org.freedesktop.portal.Desktop", "xdp"))
        return;
}

bool Portal_desktop::run(std::vector<std::string> const &args, std::string *out) const
{
    std::vector<std::string> command{"/usr/bin/env", "-i"};
    for (auto const &e : env()) command.push_back(e);
    command.insert(command.end(), args.begin(), args.end());
    Result const r = Test::run(command, "", 10);
    // The output is handed over even when the command failed, so a caller must go by the return
    // value.
    if (out) *out = r.out;
    return r.status == 0;
}

bool Portal_desktop::spawn(std::string const &name, std::vector<std::string> const &args)
{
    // The program joins _services as the newest entry, so the destructor ends it before the
    // session services it relies on.
    return _start(name, args);
}

bool Portal_desktop::show(Rgb_image const &picture, std::string const &name)
{
    Rgb_image shown;
    // Setting the background returns before the picture is on screen, hence the polling. The
    // comparison wants an exact match, so the picture should have the size of the output: a
    // smaller one is stretched and never compares equal.
    return _sway->background(name + ".png", png_of(picture)) &&
           eventually([&] { return _sway->grim(shown) && shown == picture; }, 10);
}

Portal_desktop::Changing::Changing(Portal_desktop &desktop)
    : _thread([this, &desktop] {
          // A new seed on every round gives a new picture. The thread uses `desktop` by reference,
          // so this object must be destroyed before the desktop is.
          for (unsigned seed = 1000; !_done; seed++)
              desktop.show(random_picture(desktop._options.w, desktop._options.h, seed),
                           "changing");
      })
{}

Portal_desktop::Changing::~Changing()
{
    // The flag must be set before the join, or the loop would never end. It is read between
    // pictures, so the join may last as long as the show() in progress.
    _done = true;
    _thread.join();
}

} /* namespace Test */
