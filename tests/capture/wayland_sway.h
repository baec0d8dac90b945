// SPDX-License-Identifier: Apache-2.0
/*
 * A real headless sway for the wayland tests and benchmarks.
 *
 * Headless_sway starts sway with the headless backend and the pixman
 * renderer, one output HEADLESS-1 of the size asked for, no Xwayland and
 * no input devices. Sway refuses to run as root, so it runs as the
 * unprivileged uid 65534 with a private XDG_RUNTIME_DIR owned by that uid
 * (mode 0700); root, which the tests run as, reaches the sockets in it all
 * the same. swaymsg and grim run as root against those sockets.
 *
 * Every wait is bounded; a child that overstays is killed. The destructor
 * stops sway and removes the directory; a test killed before that takes
 * sway with it. Needs no test framework.
 */
#pragma once

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Wayland_test {

enum : unsigned { NOBODY = 65534 };

inline bool sway_installed()
{
    for (char const *tool : {"/usr/bin/sway", "/usr/bin/swaybg", "/usr/bin/swaymsg",
                             "/usr/bin/grim", "/usr/bin/setpriv"})
        if (access(tool, X_OK) != 0) return false;
    return true;
}

/* wait up to `ms` for `done` */
inline bool within(int ms, std::function<bool()> const &done)
{
    auto const end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/* an RGB picture, rows packed, as grim's PPM gives it */
struct Rgb_image
{
    unsigned w = 0, h = 0;
    std::vector<unsigned char> rgb{};

    /* the pixel as XRGB, black outside */
    uint32_t xrgb(long long x, long long y) const
    {
        if (x < 0 || y < 0 || x >= w || y >= h) return 0;
        unsigned char const *p = &rgb[((size_t)y * w + (size_t)x) * 3];
        return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
    }

    /* the region at (x, y) of w x h as XRGB, rows packed */
    std::vector<uint32_t> region(int x, int y, unsigned rw, unsigned rh) const
    {
        std::vector<uint32_t> px((size_t)rw * rh);
        for (unsigned r = 0; r < rh; r++)
            for (unsigned c = 0; c < rw; c++)
                px[(size_t)r * rw + c] = xrgb((long long)x + c, (long long)y + r);
        return px;
    }

    bool operator==(Rgb_image const &o) const { return w == o.w && h == o.h && rgb == o.rgb; }
};

class Headless_sway
{
private:
    std::string _dir{};
    pid_t _pid = -1;
    std::string _socket{}; /* the name of the wayland socket in _dir */
    std::string _ipc{};    /* the path of sway's IPC socket */
    std::string _error{};

    /* run a program with exactly `env`; its pid, stderr into `log` */
    static pid_t _spawn(std::vector<std::string> const &args, std::vector<std::string> env,
                        std::string const &log)
    {
        std::vector<char *> argv, envp;
        for (auto const &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (auto &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        pid_t pid       = -1;
        int const error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return error ? -1 : pid;
    }

    std::vector<std::string> _client_env() const
    {
        return {"XDG_RUNTIME_DIR=" + _dir, "WAYLAND_DISPLAY=" + _socket, "SWAYSOCK=" + _ipc,
                "PATH=/usr/bin:/bin"};
    }

    void _find_sockets()
    {
        DIR *const d = opendir(_dir.c_str());
        if (!d) return;
        while (dirent const *e = readdir(d)) {
            std::string const name = e->d_name;
            if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos)
                _socket = name;
            if (name.rfind("sway-ipc.", 0) == 0) _ipc = _dir + "/" + name;
        }
        closedir(d);
    }

    bool _write(std::string const &name, std::string const &bytes) const
    {
        std::string const path = _dir + "/" + name;
        FILE *const f          = fopen(path.c_str(), "wb");
        if (!f) return false;
        bool const ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok && chown(path.c_str(), NOBODY, NOBODY) == 0;
    }

public:
    Headless_sway(unsigned w = 1024, unsigned h = 768)
    {
        char tmpl[]   = "/tmp/tarnic-sway-XXXXXX";
        char *const p = mkdtemp(tmpl);
        if (!p || chown(p, NOBODY, NOBODY) != 0 || chmod(p, 0700) != 0) {
            _error = "cannot make a runtime directory for sway";
            return;
        }
        _dir = p;
        _write("config", "xwayland disable\noutput HEADLESS-1 resolution " + std::to_string(w) +
                             "x" + std::to_string(h) + "\n");

        /* sway dies with the thread that started it, even when that is killed */
        _pid = _spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       "--pdeathsig=KILL", "/usr/bin/sway", "-c", _dir + "/config"},
                      {"XDG_RUNTIME_DIR=" + _dir, "HOME=" + _dir, "PATH=/usr/bin:/bin",
                       "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"},
                      _dir + "/sway.log");
        if (_pid < 0) {
            _error = "cannot start sway";
            return;
        }

        /* up once both sockets are there and grim sees the output at its size */
        Rgb_image shot;
        bool const up = within(20000, [&] {
            if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = -1;
                return true;
            }
            _find_sockets();
            return !_socket.empty() && !_ipc.empty() && grim(shot) && shot.w == w && shot.h == h;
        });
        if (!up || _pid < 0) _error = "sway did not come up:\n" + log();
    }

    ~Headless_sway()
    {
        kill_hard();
        if (!_dir.empty()) {
            std::string const cmd        = "rm -rf '" + _dir + "'";
            [[maybe_unused]] int const r = system(cmd.c_str());
        }
    }

    Headless_sway(Headless_sway const &)            = delete;
    Headless_sway &operator=(Headless_sway const &) = delete;

    /* empty when sway runs, else why not */
    std::string const &error() const { return _error; }

    std::string const &runtime_dir() const { return _dir; }
    std::string const &socket_name() const { return _socket; }
    std::string socket_path() const { return _dir + "/" + _socket; }

    std::string log() const
    {
        std::string text;
        if (FILE *const f = fopen((_dir + "/sway.log").c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) text.append(buf, n);
            fclose(f);
        }
        return text;
    }

    /* run a client of this sway for at most 10 s; true when it exits with 0 */
    bool run(std::vector<std::string> const &args) const
    {
        pid_t const pid = _spawn(args, _client_env(), _dir + "/clients.log");
        if (pid < 0) return false;
        int status = 0;
        if (!within(10000, [&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    /* the whole output as `grim -t ppm` sees it; with `cursor`, as `grim -c` does */
    bool grim(Rgb_image &image, bool cursor = false) const
    {
        std::string const path = _dir + "/grim.ppm";
        unlink(path.c_str());
        std::vector<std::string> args{"/usr/bin/grim", "-t", "ppm", path};
        if (cursor) args.insert(args.begin() + 1, "-c");
        if (!run(args)) return false;

        FILE *const f = fopen(path.c_str(), "rb");
        if (!f) return false;
        unsigned w = 0, h = 0, max = 0;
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

    /* put the PNG `bytes` on the output, stretched, as its background */
    bool background(std::string const &name, std::string const &png) const
    {
        return _write(name, png) && run({"/usr/bin/swaymsg", "output", "HEADLESS-1", "bg",
                                         _dir + "/" + name, "stretch"});
    }

    /* SIGKILL; sway is gone when this returns */
    void kill_hard()
    {
        if (_pid < 0) return;
        kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }
};

/*
 * A PNG of an RGB picture, uncompressed (stored deflate blocks), so that it
 * needs no library.
 */
inline std::string png_of(Rgb_image const &image)
{
    auto crc32 = [](std::string const &bytes) {
        uint32_t c = 0xffffffff;
        for (unsigned char b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >> 1) : c >> 1;
        }
        return ~c;
    };
    auto be32 = [](uint32_t v) {
        return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
    };
    auto chunk = [&](char const *type, std::string const &data) {
        std::string const body = type + data;
        return be32((uint32_t)data.size()) + body + be32(crc32(body));
    };

    /* the scanlines, each with filter type 0 */
    std::string raw;
    for (unsigned y = 0; y < image.h; y++) {
        raw += '\0';
        raw.append(reinterpret_cast<char const *>(&image.rgb[(size_t)y * image.w * 3]),
                   (size_t)image.w * 3);
    }

    std::string z = "\x78\x01";
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        size_t const n  = std::min<size_t>(65535, raw.size() - at);
        bool const last = at + n >= raw.size();
        z += (char)(last ? 1 : 0);
        z += (char)(n & 0xff);
        z += (char)(n >> 8);
        z += (char)(~n & 0xff);
        z += (char)((~n >> 8) & 0xff);
        z.append(raw, at, n);
        if (last) break;
    }
    z += be32(b << 16 | a);

    std::string const header = be32(image.w) + be32(image.h) + std::string("\x08\x02\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", z) +
           chunk("IEND", "");
}

/* a picture of random pixels */
inline Rgb_image random_picture(unsigned w, unsigned h, unsigned seed)
{
    Rgb_image image{w, h, std::vector<unsigned char>((size_t)w * h * 3)};
    uint64_t s = seed * 0x9e3779b97f4a7c15ull + 1;
    for (unsigned char &c : image.rgb) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        c = (unsigned char)(s >> 24);
    }
    return image;
}

} /* namespace Wayland_test */
