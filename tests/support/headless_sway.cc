// SPDX-License-Identifier: Apache-2.0
#include "support/headless_sway.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Test;

namespace {

// Runs a private sway as a child process and works it through swaymsg and grim. The constructor
// makes the runtime directory, writes the config, spawns sway and polls until a screenshot of the
// right size comes back; if sway cannot be brought up, _error says why. Client calls then go
// through run(), which points them at the sockets that _find_sockets() stored. _pid is -1 whenever
// there is no child left to signal or reap.
enum : unsigned { NOBODY = 65534 };

bool as_root() { return geteuid() == 0; }

} /* namespace */

bool Test::sway_installed()
{
    for (char const *tool : {"/usr/bin/sway", "/usr/bin/swaybg", "/usr/bin/swaymsg",
                             "/usr/bin/grim", "/usr/bin/setpriv"})
        if (access(tool, X_OK) != 0) return false;
    return true;
}

bool Test::within(int ms, std::function<bool()> const &done)
{
    // The condition is tested before the clock, so `done` runs at least once even with ms = 0. A
    // `done` that blocks can overrun the limit, because the time is looked at only between calls.
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> Headless_sway::_client_env() const
{
    // WAYLAND_DISPLAY is a bare name that clients resolve against XDG_RUNTIME_DIR, while SWAYSOCK
    // takes a full path; that is why _socket and _ipc are stored in different forms.
    return {"XDG_RUNTIME_DIR=" + _dir, "WAYLAND_DISPLAY=" + _socket, "SWAYSOCK=" + _ipc,
            "PATH=/usr/bin:/bin"};
}

void Headless_sway::_find_sockets()
{
    DIR *const d = opendir(_dir.c_str());
    if (!d) return;
    while (dirent const *e = readdir(d)) {
        std::string const name = e->d_name;
        // The dot test leaves out the lock file beside the socket: "wayland-1" is taken,
        // "wayland-1.lock" is not.
        if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) _socket = name;
        if (name.rfind("sway-ipc.", 0) == 0) _ipc = _dir + "/" + name;
    }
    closedir(d);
}

/* a file in the runtime directory, readable by sway */
bool Headless_sway::_write(std::string const &name, std::string const &bytes) const
{
    std::string const path = _dir + "/" + name;
    FILE *const f          = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool const ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose() comes first so that the file is closed even after a short write, and so that an
    // error in flushing counts as a failure.
    return fclose(f) == 0 && ok && (!as_root() || chown(path.c_str(), NOBODY, NOBODY) == 0);
}

Headless_sway::Headless_sway(unsigned w, unsigned h)
{
    char const *tmp     = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnic-sway-XXXXXX";
    // mkdtemp() replaces the XXXXXX in place, so afterwards `pattern` holds the real name.
    if (!mkdtemp(pattern.data())) {
        _error = "cannot make a runtime directory for sway";
        return;
    }
    _dir = pattern; /* from here on the destructor removes it */
    if ((as_root() && chown(_dir.c_str(), NOBODY, NOBODY) != 0) || chmod(_dir.c_str(), 0700) != 0) {
        _error = "cannot hand the runtime directory to sway";
        return;
    }
    _write("config", "xwayland disable\noutput HEADLESS-1 resolution " + std::to_string(w) + "x" +
                         std::to_string(h) + "\n");

    /* sway dies with the thread that started it, even when that is killed */
    std::vector<std::string> args{"/usr/bin/setpriv", "--pdeathsig=KILL"};
    if (as_root()) args.insert(args.end(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    // setpriv replaces itself with sway, so the pid from spawn() is sway's own and kill_hard()
    // reaches it directly.
    args.insert(args.end(), {"/usr/bin/sway", "-c", _dir + "/config"});
    Spawn_options options;
    options.env      = {"XDG_RUNTIME_DIR=" + _dir,   "HOME=" + _dir,
                        "PATH=/usr/bin:/bin",        "WLR_BACKENDS=headless",
                        "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
    options.err_file = _dir + "/sway.log";
    _pid             = spawn(args, options);
    if (_pid < 0) {
        _error = "cannot start sway";
        return;
    }

    /* up once both sockets are there and grim sees the output at its size */
    Rgb_image shot;
    bool const up = within(20000, [&] {
        // If sway has exited, this call reaps it. Returning true merely ends the polling early;
        // _pid = -1 marks the failure for the check below and keeps kill_hard() from signalling a
        // pid that may since belong to another process.
        if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
            _pid = -1;
            return true;
        }
        _find_sockets();
        // Both sockets must be known before grim has anything to connect to. A screenshot of
        // another size does not count as up, and polling goes on.
        return !_socket.empty() && !_ipc.empty() && grim(shot) && shot.w == w && shot.h == h;
    });
    if (!up || _pid < 0) _error = "sway did not come up:\n" + log();
}

Headless_sway::~Headless_sway()
{
    // Sway has to be gone before the directory is removed, or it could still create files there.
    // The error_code form of remove_all() reports a failure without throwing from the destructor.
    kill_hard();
    if (!_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(_dir, ignored);
    }
}

bool Headless_sway::run(std::vector<std::string> const &args) const
{
    Spawn_options options;
    options.env      = _client_env();
    options.err_file = _dir + "/clients.log";
    pid_t const pid  = spawn(args, options);
    if (pid < 0) return false;
    int const status = wait_for(pid, 10);
    if (status < 0) {
        // The killed client is also waited for, so it does not stay behind as a zombie.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    return status == 0;
}

bool Headless_sway::grim(Rgb_image &image, bool cursor, std::string const &output,
                         std::string const &scale) const
{
    std::string const path = _dir + "/grim.ppm";
    // Without this, a grim that wrote nothing could pass off the picture of an earlier call as the
    // new one.
    unlink(path.c_str());
    std::vector<std::string> args{"/usr/bin/grim", "-t", "ppm", path};
    // Options go in right behind the program name, which keeps the file last. With all three set
    // the command reads: grim -s 2 -o HEADLESS-1 -c -t ppm PATH.
    if (cursor) args.insert(args.begin() + 1, "-c");
    if (!output.empty()) args.insert(args.begin() + 1, {"-o", output});
    if (!scale.empty()) args.insert(args.begin() + 1, {"-s", scale});
    if (!run(args)) return false;

    FILE *const f = fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned w = 0, h = 0, max = 0;
    // fgetc() eats exactly the one whitespace byte that ends the header; skipping more could
    // swallow pixel bytes that look like whitespace. A maximum of 255 means one byte per channel,
    // so a 2 x 1 picture has 2 * 1 * 3 = 6 bytes.
    bool ok = fscanf(f, "P6 %u %u %u", &w, &h, &max) == 3 && max == 255 && fgetc(f) != EOF;
    if (ok) {
        image.w = w;
        image.h = h;
        image.rgb.resize((size_t)w * h * 3);
        ok = fread(image.rgb.data(), 1, image.rgb.size(), f) == image.rgb.size();
    }
    fclose(f);
    return ok;
}

bool Headless_sway::output(std::string const &name, std::vector<std::string> const &words) const
{
    std::vector<std::string> args{"/usr/bin/swaymsg", "output", name};
    args.insert(args.end(), words.begin(), words.end());
    return run(args);
}

bool Headless_sway::background(std::string const &name, std::string const &png,
                               std::string const &output) const
{
    // The file must be in place before sway is told of it. Success means that swaymsg exited with
    // 0; a caller that needs the picture on screen polls grim(), as Portal_desktop::show() does.
    return _write(name, png) &&
           run({"/usr/bin/swaymsg", "output", output, "bg", _dir + "/" + name, "stretch"});
}

void Headless_sway::kill_hard()
{
    // Makes a second call harmless, such as the destructor's after a test has already killed sway.
    if (_pid < 0) return;
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
    _pid = -1;
}
