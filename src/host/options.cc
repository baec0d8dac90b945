// SPDX-License-Identifier: Apache-2.0
/*
 * Command line of tarnic-vfs.
 */
#include "host/options.h"

#include "host/config_check.h"
#include "host/image/jpeg.h"
#include "host/image/png.h"

#include "platform/escape.h"

#include "capture/service/serving/policy.h"
#include "capture/service/wire/connector.h"
#include "capture/service/wire/socket_path.h"
#include "capture/source_registry.h"
#include "capture/view/source.h"
#include "platform/unix_socket.h"
#include "util/number_text.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

using namespace Host;

// Turns the argument list into an Options value for one command, or throws Usage_error with a
// message that points to --help. parse() walks the arguments once: plain words become the command
// and then its positional arguments, while options are looked up in a table whose apply functions
// write into a Parse_state. Checks that involve several options wait until the walk is over,
// because global options may stand on either side of the command. The service choice can leave
// parse() as DEFAULT, and choose_service() has to settle it before service_text() can tell which
// service is meant. Help texts are kept in tables keyed by command.
char const *const Host::default_config = "<vfs><dir name=\"dev\"><capture/></dir></vfs>";

namespace {

// Ties the word typed on the command line to its enum value. The table below is searched both
// ways: by name in parse(), by value in command_name().
struct Command_name
{
    char const *name;
    Command command;
};

Command_name const command_names[] = {
    {"ls", Command::LS},           {"stat", Command::STAT},
    {"read", Command::READ},       {"snapshot", Command::SNAPSHOT},
    {"record", Command::RECORD},   {"mount", Command::MOUNT},
    {"outputs", Command::OUTPUTS},
};

/* before and after the forms of source */
char const *const program_help[] = {
    "usage: tarnic-vfs [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Builds a VFS from a configuration, loads the plug-ins it names (libvfs_TYPE.so)\n"
    "and runs one command on it. Without --config the VFS is\n"
    "  <vfs><dir name=\"dev\"><capture/></dir></vfs>\n"
    "so the screen is the file /dev/capture.\n"
    "\n"
    "Commands:\n"
    "  ls [PATH]                        list a directory (default /)\n"
    "  stat PATH                        show the status record of PATH\n"
    "  read PATH [--frames N] [-o FILE] write the bytes of N reads (default 1)\n"
    "  snapshot [PATH] OUT|-o OUT [-t FORMAT] [--frames N] [--png-level N]\n"
    "           [--quality N] [--quiet]\n"
    "                                   write a frame as a PNG, PPM or JPEG picture, by\n"
    "                                   OUT's extension or -t (default /dev/capture;\n"
    "                                   OUT - : a PNG on stdout)\n"
    "  record [PATH] -o FILE [-t FORMAT] [--duration TIME] [--frames N] [--fps F]\n"
    "         [--codec NAME] [--quality N] [--timestamps FILE] [--quiet]\n"
    "                                   record the screen to an mkv, mp4 or webm video,\n"
    "                                   or raw bgr0 640x480 frames, until TIME, N frames\n"
    "                                   or Ctrl-C\n"
    "  mount MOUNTPOINT [--stream] [--linger SECONDS] [-o OPTIONS] [-f]\n"
    "                                   show the VFS read-only in Linux (FUSE); returns once\n"
    "                                   mounted and serves in the background (-f: in front)\n"
    "  outputs                          list the outputs of the embedded service's source:\n"
    "                                   name, position, size in physical pixels, scale,\n"
    "                                   transform, one a line\n"
    "\n"
    "Options:\n"
    "  --config XML|@FILE        the VFS configuration, as text or read from FILE\n"
    "  --source SOURCE           picture source of the embedded capture service:\n"
    "                            ",
    /* the forms of source, from the table of sources */
    "  --view VIEW               how the embedded service fills the 640x480 from the\n"
    "                            screen: crop:X,Y (default crop:0,0), the 640x480 at\n"
    "                            (X, Y), fit, the whole screen scaled down to fit, or\n"
    "                            region:X,Y,WxH (or \"X,Y WxH\", as slurp prints it), the\n"
    "                            W x H rectangle at (X, Y) shown like a screen under fit\n"
    "  --policy FILE             the embedded service's rules: a source and a view for\n"
    "                            each capture label (see tarnic-capture --help), instead\n"
    "                            of --source and --view\n"
    "  --vnc-password-file FILE  the VNC password of the embedded service: FILE's first\n"
    "                            line (FILE private to the user; else TARNIC_VNC_PASSWORD)\n"
    "  --capture-socket PATH     use the tarnic-capture service listening at PATH,\n"
    "                            and no other (else $TARNIC_CAPTURE_SOCKET, likewise)\n"
    "                            Without either, the service at the default socket\n"
    "                            ($XDG_RUNTIME_DIR/tarnic/capture.sock, else\n"
    "                            /tmp/tarnic-UID/capture.sock) answers when one\n"
    "                            listens there, else the embedded one; --source,\n"
    "                            --view, --policy and --vnc-password-file ask for the\n"
    "                            embedded one\n"
    "  --plugin-dir DIR          where plug-ins are loaded from\n"
    "  --ram BYTES               RAM budget of the component (K, M, G suffixes; default 64M)\n"
    "  --trace                   print every remote call of the capture session and\n"
    "                            every log line to stderr\n"
    "  -h, --help                this text; COMMAND --help for one command\n"
    "  --version                 the version, and the git revision of the build\n"
    "\n"
    "Pixels: 640x480, 4 bytes a pixel, 32-bit little-endian XRGB (bytes B, G, R, unused),\n"
    "rows packed; 1228800 bytes a frame. The view fills them from the screen: crop:0,0,\n"
    "the top-left 640x480, unless --view or --policy choose another; stat shows a\n"
    "capture file's view. Exit status: 0 done, 1 failed, 2 bad usage.\n"};

// One command's help, found by enum value in help_text().
struct Command_help
{
    Command command;
    char const *text;
};

Command_help const command_help[] = {
    {Command::LS, "usage: tarnic-vfs ls [PATH]\n"
                  "\n"
                  "Lists the directory PATH (default /), merged from every file system\n"
                  "mounted there, one entry a line: type (dir, file, link), the flags\n"
                  "r, w, x (or -), and the name. For a file, its own line.\n"},
    {Command::STAT, "usage: tarnic-vfs stat PATH\n"
                    "\n"
                    "Shows the status record of PATH: type, size, flags, node number,\n"
                    "the identity of the file system that answered, and the capture\n"
                    "service that answers the capture files' sessions. The capture file\n"
                    "reports size 0: it has no stored content, every read captures anew.\n"
                    "For a capture file of the embedded service, also its view: that of\n"
                    "--view, or of the --policy rule that serves the file's label.\n"},
    {Command::READ, "usage: tarnic-vfs read PATH [--frames N] [-o FILE]\n"
                    "\n"
                    "Opens PATH and reads it N times (default 1) with a buffer of one\n"
                    "frame (1228800 bytes), writing the bytes of every read to FILE or,\n"
                    "without -o, to stdout. Each read of the capture file is a new frame.\n"},
    {Command::SNAPSHOT,
     "usage: tarnic-vfs snapshot [PATH] OUT [-t FORMAT] [--frames N] [--png-level N]\n"
     "                           [--quality N] [--quiet]\n"
     "       tarnic-vfs snapshot [PATH] -o OUT [...]\n"
     "\n"
     "Reads one frame from PATH (default /dev/capture) and writes it to OUT as\n"
     "an 8-bit RGB picture of 640x480 pixels, in the format OUT's extension\n"
     "names: .png (PNG), .ppm (binary PPM), .jpg or .jpeg (JPEG); a name\n"
     "without an extension is a PNG, and OUT - writes a PNG to stdout. The\n"
     "frame is read as 32-bit little-endian XRGB (bytes B, G, R, unused).\n"
     "An existing OUT is replaced only where the user may write to it.\n"
     "\n"
     "  -o, --output OUT    OUT as an option, like read and record\n"
     "  -t, --type FORMAT   png, ppm or jpeg, whatever the name says\n"
     "  --frames N          N consecutive reads of the open file, written to\n"
     "                      OUT-1.EXT ... OUT-N.EXT (OUT without its extension);\n"
     "                      a failure names its picture and keeps those before it\n"
     "  --png-level N       PNGs are written fast, a few times larger than they\n"
     "                      could be; 0 to 9 (zlib's levels) makes them small,\n"
     "                      9 smallest, at up to ten times the time\n"
     "  --quality N         JPEG quality, 1 to 100 (default 90)\n"
     "  --quiet             no progress line (shown for --frames on a terminal)\n"},
    {Command::RECORD,
     "usage: tarnic-vfs record [PATH] -o FILE [-t FORMAT] [--duration TIME]\n"
     "                         [--frames N] [--fps F] [--codec NAME] [--quality N]\n"
     "                         [--timestamps FILE] [--quiet]\n"
     "\n"
     "Records PATH (default /dev/capture) to FILE as the format its extension\n"
     "names: .mkv (Matroska) or .mp4 with H.264 video, .webm with VP9, or raw\n"
     "frames for .raw and a name without an extension. Every frame has the time\n"
     "its read returned, so the video plays in the time it was recorded; a screen\n"
     "that does not change is written again once a second (variable frame rate).\n"
     "Runs until TIME or N frames, or else until SIGINT (Ctrl-C) or SIGTERM. A\n"
     "signal, a full disk and a failed read all end the file so that it plays to\n"
     "its last frame. Exit status 0 when done or stopped by a signal, 1 on an\n"
     "error (a full disk, a failed read: the file holds what came before).\n"
     "\n"
     "  -o, --output FILE   where to; - is stdout: raw frames, or with -t mkv a\n"
     "                      live Matroska stream (record -t mkv -o - | ffplay -)\n"
     "  -t, --type FORMAT   mkv, mp4, webm or raw, whatever the name says\n"
     "  --duration TIME     stop after TIME: 30s, 2m, 1h, or plain seconds\n"
     "  --frames N          stop after N frames\n"
     "  --fps F             read F frames a second (containers: 30 by default;\n"
     "                      raw frames: as fast as they come by default)\n"
     "  --codec NAME        any video encoder of libavcodec, e.g. ffv1 for lossless\n"
     "                      Matroska; the default is libx264, else the first H.264\n"
     "                      encoder, and libvpx-vp9 for webm\n"
     "  --quality N         the encoder's constant quality, lower is better: crf\n"
     "                      of libx264 (0-51, default 23) and libvpx-vp9 (0-63,\n"
     "                      default 32), the fixed quantiser of other encoders\n"
     "  --timestamps FILE   raw frames: each frame's time in milliseconds, one a\n"
     "                      line, as mkvmerge's \"timestamp format v2\"\n"
     "  --quiet             no progress line, and no line when a signal stops it\n"
     "\n"
     "On a terminal, stderr shows the elapsed time, frames, frames a second and\n"
     "bytes written, about once a second. Raw frames are bgr0 pixels, 640x480,\n"
     "one after the other, without time stamps:\n"
     "  ffplay -f rawvideo -pixel_format bgr0 -video_size 640x480 -framerate F FILE\n"},
    {Command::MOUNT,
     "usage: tarnic-vfs mount MOUNTPOINT [--stream] [--linger SECONDS] [-f]\n"
     "\n"
     "Shows the VFS tree read-only at MOUNTPOINT, an empty directory, through\n"
     "FUSE. Returns once the mount is usable and serves it in the background\n"
     "until it is unmounted (fusermount3 -u MOUNTPOINT) or gets SIGINT or SIGTERM.\n"
     "\n"
     "A file behaves like /dev/fb0: it has the size of one frame (1228800 bytes\n"
     "for a file whose VFS size is 0, such as the capture file), and every read\n"
     "from offset 0 takes a fresh frame, so\n"
     "  cat MOUNTPOINT/dev/capture > frame.raw\n"
     "gives one whole frame; reads further on stay inside that frame.\n"
     "\n"
     "  --stream            the capture file is a stream of frames instead (size 0):\n"
     "                      reading on gives frame after frame, each one whole:\n"
     "                        ffmpeg -re -f rawvideo -pixel_format bgr0 \\\n"
     "                               -video_size 640x480 -framerate 25 \\\n"
     "                               -i MOUNTPOINT/dev/capture -frames:v 50 \\\n"
     "                               -pix_fmt yuv420p out.mp4\n"
     "                      (-re: read at the frame rate, so the video lasts as\n"
     "                      long as the screen was recorded)\n"
     "  --linger SECONDS    keep a file's capture session this long after its last\n"
     "                      close, so that the next open is quick (default 5; 0: close\n"
     "                      it with the last reader)\n"
     "  -o OPTIONS          FUSE mount options, passed on: allow_other (every user\n"
     "                      may read the tree; needs user_allow_other in\n"
     "                      /etc/fuse.conf unless root), ro (always so), ...\n"
     "  -f, --foreground    serve in front, not in the background\n"},
    {Command::OUTPUTS, "usage: tarnic-vfs outputs [--source SOURCE]\n"
                       "\n"
                       "Lists the outputs that the embedded service's source can show, one a\n"
                       "line: name, position, size in physical pixels (upright), scale and\n"
                       "transform, e.g.\n"
                       "  HEADLESS-1 0,0 1920x1080 scale=2 transform=normal\n"
                       "x11 lists its RandR monitors, wayland the compositor's outputs, vnc and\n"
                       "the others their one screen. A name is what output=NAME takes.\n"},
};

// Being noreturn matters to the callers: they dereference an optional right after the check that
// calls this, and the NONE case of the switch in parse() relies on it to not run on into LS.
[[noreturn]] void usage(std::string const &what)
{
    throw Usage_error(what + " (see tarnic-vfs --help)");
}

unsigned long parse_count(std::string const &option, std::string const &value)
{
    std::optional<uint64_t> const n = Tarnic::parse_decimal(value);
    if (!n || *n < 1 || *n > 1000000000)
        usage(option + " needs a number from 1 to 1000000000, not '" + value + "'");
    return (unsigned long)*n;
}

unsigned parse_png_level(std::string const &value)
{
    std::optional<uint64_t> const n = Tarnic::parse_decimal(value);
    if (!n || *n > max_png_level)
        usage("--png-level needs a number from 0 to " + std::to_string(max_png_level) + ", not '" +
              value + "'");
    return (unsigned)*n;
}

unsigned parse_quality(std::string const &value)
{
    std::optional<uint64_t> const n = Tarnic::parse_decimal(value);
    if (!n || *n < 1 || *n > max_jpeg_quality)
        usage("--quality needs a number from 1 to " + std::to_string(max_jpeg_quality) + ", not '" +
              value + "'");
    return (unsigned)*n;
}

// Serves -t. The result later takes precedence over whatever OUT's extension says.
Image_format parse_image_type(std::string const &value)
{
    std::optional<Image_format> const format = format_named(value);
    if (!format) usage("unknown picture format '" + value + "' (" + image_format_names + ")");
    return *format;
}

unsigned parse_seconds(std::string const &option, std::string const &value)
{
    std::optional<uint64_t> const n = Tarnic::parse_decimal(value);
    if (!n || *n > 86400)
        usage(option + " needs a number of seconds up to 86400, not '" + value + "'");
    return (unsigned)*n;
}

double parse_rate(std::string const &option, std::string const &value)
{
    char *end = nullptr;
    // strtod() sets errno on overflow or underflow but does not clear it on success, so an old
    // error would otherwise make a good number look bad.
    errno     = 0;
    double f  = std::strtod(value.c_str(), &end);
    // *end is the first character strtod() did not consume, so "25fps" is refused because of the
    // 'f'. The isfinite() test is needed for "nan", which strtod() accepts and which compares
    // false with both limits. Zero is refused because Options uses an fps of 0 for "no rate
    // given".
    if (value.empty() || *end || errno || !std::isfinite(f) || f <= 0 || f > 1000)
        usage(option + " needs a rate above 0 and at most 1000, not '" + value + "'");
    return f;
}

/* at most MAX_CONFIG_BYTES: a larger file (or an endless one such as /dev/zero) is refused */
std::string read_config_file(std::string const &file, std::string const &origin)
{
    /* a plain read, so that a pipe (--config @<(...)) works and a failure names its cause */
    auto cannot = [&](int error) {
        usage("cannot read the configuration file '" + Tarnic::escaped(file) +
              "': " + std::strerror(error));
    };
    int const fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) cannot(errno);

    std::string text(MAX_CONFIG_BYTES + 1, '\0');
    size_t used = 0;
    while (used < text.size()) {
        ssize_t const n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int const error = errno;
            ::close(fd);
            cannot(error);
        }
        if (n == 0) break;
        used += (size_t)n;
    }
    ::close(fd);
    if (used > MAX_CONFIG_BYTES) usage(config_too_large(origin));
    text.resize(used);
    return text;
}

/* what parse() gathers besides the Options themselves */
struct Parse_state
{
    Options o{};
    bool frames_given = false;
    std::optional<std::string> output_option{}; /* -o, of snapshot */
};

using Commands = unsigned;

// Builds a set with one bit for each command, at the position of its enum value. READ is 3,
// SNAPSHOT 4 and RECORD 5, so the three together give 8 + 16 + 32 = 56. NONE is 0 and gets bit 0,
// which lets option_of() treat "no command yet" like a command.
constexpr Commands only(std::initializer_list<Command> commands)
{
    Commands set = 0;
    for (Command c : commands) set |= 1u << (unsigned)c;
    return set;
}

/* a global option, given before or after the command */
constexpr Commands every_command = ~0u;

/*
 * One option of the command line: how it is written, the commands it serves,
 * and what it does. One that takes a value has it in the next argument or,
 * in its long form, after '=' (--frames=3); a short form is only ever written
 * alone. Error messages name the option by its short form where it has one.
 */
struct Option
{
    char const *short_name; /* "-o", or nullptr */
    char const *long_name;  /* "--output", or nullptr */
    // A bit set made by only(), or every_command. Since only() is never given NONE in the table,
    // an option with its own commands is unknown until the command has been read.
    Commands commands;
    // Also decides whether '=' is understood: --trace=1 does not match --trace and ends as an
    // unknown option.
    bool takes_value;
    // A plain function pointer, so the lambdas in the table cannot capture; what they need comes
    // through the arguments. The name is the one for error messages, and the value is empty for an
    // option that takes none. Bad values are reported by throwing Usage_error from here.
    void (*apply)(Parse_state &, std::string const &name, std::string const &value);
};

// A leading '@' selects a file: "@vfs.xml" reads vfs.xml and gives the origin "configuration file
// 'vfs.xml'". Other text is taken as the configuration itself.
void set_config(Parse_state &s, std::string const &, std::string const &value)
{
    if (!value.empty() && value[0] == '@') {
        // Set before the file is read, because read_config_file() puts the origin into its message
        // about a file that is too large.
        s.o.config_origin = "configuration file '" + value.substr(1) + "'";
        s.o.config        = read_config_file(value.substr(1), s.o.config_origin);
    } else {
        s.o.config        = value;
        // Set even when the text is empty. parse() uses the default configuration only if the
        // origin is empty too, so an explicit empty --config is kept as given.
        s.o.config_origin = "--config";
    }
}

void set_source(Parse_state &s, std::string const &, std::string const &value)
{
    s.o.source = value;
    if (!Capture::Service::known_source(s.o.source))
        usage("unknown source '" + s.o.source + "' (" + Capture::Service::source_kinds() + ")");
}

// Only tests that the view can be parsed. Options keeps the text, not the parsed result.
void set_view(Parse_state &s, std::string const &, std::string const &value)
{
    s.o.view = value;
    if (!Capture::Service::parse_view(value))
        usage("unknown view '" + value + "' (" + Capture::Service::view_kinds + ")");
}

void set_policy(Parse_state &s, std::string const &, std::string const &value)
{
    s.o.policy_file = value;
    // An empty policy_file stands for "no --policy" in parse(), so an empty value would be ignored
    // silently if it were let through.
    if (value.empty()) usage("--policy needs a file");
}

void set_capture_socket(Parse_state &s, std::string const &, std::string const &value)
{
    s.o.capture_socket = value;
    // As with --policy, empty means "not given" later on: parse() would go on to the environment
    // or the default socket although a particular service was asked for.
    if (s.o.capture_socket.empty())
        usage("--capture-socket needs the path of a tarnic-capture socket");
}

Option const options[] = {
    {"-h", "--help", every_command, false,
     [](Parse_state &s, std::string const &, std::string const &) { s.o.help = true; }},
    {nullptr, "--version", every_command, false,
     [](Parse_state &s, std::string const &, std::string const &) { s.o.version = true; }},
    {nullptr, "--config", every_command, true, set_config},
    {nullptr, "--source", every_command, true, set_source},
    {nullptr, "--view", every_command, true, set_view},
    {nullptr, "--policy", every_command, true, set_policy},
    {nullptr, "--vnc-password-file", every_command, true,
     [](Parse_state &s, std::string const &, std::string const &value) {
         s.o.vnc_password_file = value;
     }},
    {nullptr, "--capture-socket", every_command, true, set_capture_socket},
    {nullptr, "--plugin-dir", every_command, true,
     [](Parse_state &s, std::string const &, std::string const &value) { s.o.plugin_dir = value; }},
    {nullptr, "--ram", every_command, true,
     [](Parse_state &s, std::string const &name, std::string const &value) {
         s.o.ram = parse_bytes(name, value);
     }},
    {nullptr, "--trace", every_command, false,
     [](Parse_state &s, std::string const &, std::string const &) { s.o.trace = true; }},
    {nullptr, "--frames", only({Command::READ, Command::RECORD, Command::SNAPSHOT}), true,
     [](Parse_state &s, std::string const &name, std::string const &value) {
         s.o.frames     = parse_count(name, value);
         s.frames_given = true;
     }},
    {"-t", "--type", only({Command::SNAPSHOT}), true,
     [](Parse_state &s, std::string const &, std::string const &value) {
         s.o.image_type = parse_image_type(value);
     }},
    {"-t", "--type", only({Command::RECORD}), true,
     [](Parse_state &s, std::string const &, std::string const &value) {
         s.o.record_type = record_format_named(value);
         if (!s.o.record_type)
             usage("unknown recording format '" + value + "' (" + record_format_names + ")");
     }},
    {nullptr, "--quality", only({Command::SNAPSHOT}), true,
     [](Parse_state &s, std::string const &, std::string const &value) {
         s.o.jpeg_quality = parse_quality(value);
     }},
    {nullptr, "--quality", only({Command::RECORD}), true,
     [](Parse_state &s, std::string const &name, std::string const &value) {
         std::optional<uint64_t> const n = Tarnic::parse_decimal(value);
         if (!n || *n > 100) usage(name + " needs a number from 0 to 100, not '" + value + "'");
         s.o.record_quality = (unsigned)*n;
     }},
    {nullptr, "--codec", only({Command::RECORD}), true,
     [](Parse_state &s, std::string const &name, std::string const &value) {
         if (value.empty())
             usage(name + " needs the name of an encoder (ffmpeg -encoders lists them)");
         s.o.codec = value;
     }},
    {nullptr, "--duration", only({Command::RECORD}), true,
     [](Parse_state &s, std::string const &name, std::string const &value) {
         s.o.duration = parse_duration(name, value);
     }},
    {nullptr, "--timestamps", only({Command::RECORD}), true,
     [](Parse_state &s, std::string const &name, std::string const &value) {
         if (value.empty()) usage(name + " needs a file");
         s.o.timestamps = value;
     }},
    {nullptr, "--quiet", only({Command::RECORD, Command::SNAPSHOT}), false,
     [](Parse_state &s, std::string const &, std::string const &) { s.o.quiet = true; }},
    {nullptr, "--png-level", only({Command::SNAPSHOT}), true,
     [](Parse_state &s, std::string const &, std::string const &value) {
         s.o.png_level = parse_png_level(value);
     }},
    {nullptr, "--fps", only({Command::RECORD}), true,
     [](Parse_state &s, std::string const &name, std::string const &value) {
         s.o.fps = parse_rate(name, value);
     }},
    {"-o", "--output", only({Command::READ, Command::RECORD}), true,
     [](Parse_state &s, std::string const &, std::string const &value) { s.o.output = value; }},
    {"-o", "--output", only({Command::SNAPSHOT}), true,
     [](Parse_state &s, std::string const &, std::string const &value) {
         s.output_option = value;
     }},
    {"-o", nullptr, only({Command::MOUNT}), true,
     [](Parse_state &s, std::string const &, std::string const &value) {
         if (value.empty()) usage("-o needs FUSE options such as allow_other");
         s.o.fuse_options.push_back(value);
     }},
    {"-f", "--foreground", only({Command::MOUNT}), false,
     [](Parse_state &s, std::string const &, std::string const &) { s.o.foreground = true; }},
    {nullptr, "--stream", only({Command::MOUNT}), false,
     [](Parse_state &s, std::string const &, std::string const &) { s.o.stream = true; }},
    {nullptr, "--linger", only({Command::MOUNT}), true,
     [](Parse_state &s, std::string const &name, std::string const &value) {
         s.o.linger = parse_seconds(name, value);
     }},
};

/* whether `arg` spells `option`; `value` receives what follows '=' in the long form */
bool spells(Option const &option, std::string const &arg, std::optional<std::string> &value)
{
    // Clears what an earlier call may have left, so that a value is present after a match only if
    // this argument carried one after '='.
    value.reset();
    if (option.short_name && arg == option.short_name) return true;
    if (!option.long_name) return false;

    std::string const n(option.long_name);
    if (arg == n) return true;
    // For "--frames=3" the name has 8 characters, arg[8] is '=' and the value is "3".
    // "--framesize" has the same start but an 'i' at that place and does not match. The size test
    // comes first so that the index stays inside the text.
    if (option.takes_value && arg.size() > n.size() && arg.compare(0, n.size(), n) == 0 &&
        arg[n.size()] == '=') {
        value = arg.substr(n.size() + 1);
        return true;
    }
    return false;
}

// An option that exists but does not serve the command is treated as if it did not exist: "ls
// --fps 5" is an unknown option for ls. The pointer returned refers to the static table, so it
// stays valid.
Option const *option_of(std::string const &arg, Command command, std::optional<std::string> &value)
{
    for (Option const &option : options)
        if ((option.commands & only({command})) && spells(option, arg, value)) return &option;
    return nullptr;
}

/* a policy file that does not load is bad usage, told before anything starts */
void check_policy(std::string const &file)
{
    // The parsed policy is thrown away, as this is a check and Options carries just the file name.
    // A Policy_error from reading or parsing becomes a Usage_error; other exceptions pass through.
    try {
        Capture::Service::parse_policy(Capture::Service::read_policy_file(file));
    } catch (Capture::Service::Policy_error const &e) {
        usage("the policy " + file + ": " + e.what());
    }
}

} /* namespace */

void Host::choose_service(Options &options)
{
    if (options.service != Service_choice::DEFAULT) return;
    std::string const path = Capture::Service::default_socket_path();
    if (Tarnic::connect_to(path)) {
        options.capture_socket = path;
        options.service        = Service_choice::SOCKET;
    } else {
        options.service = Service_choice::EMBEDDED;
    }
}

// A choice that is still DEFAULT is described as the embedded service, so this is meaningful only
// after choose_service().
std::string Host::service_text(Options const &options)
{
    if (options.service == Service_choice::SOCKET)
        return "the capture service at " + options.capture_socket;
    return "the embedded capture service";
}

char const *Host::command_name(Command command)
{
    for (Command_name const &c : command_names)
        if (c.command == command) return c.name;
    // An empty string and not nullptr, so that callers can append the result to a std::string
    // without a test.
    return "";
}

std::string Host::help_text(Command command)
{
    for (Command_help const &h : command_help)
        if (h.command == command) return h.text;
    return program_help[0] + Capture::Service::source_help(28) + program_help[1];
}

double Host::parse_duration(std::string const &option, std::string const &value)
{
    std::string number = value;
    double unit        = 1;
    if (!number.empty()) {
        switch (number.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        default:
            unit = 0;
            break;
        }
        if (unit > 0)
            number.pop_back();
        else
            unit = 1;
    }
    char *end      = nullptr;
    errno          = 0;
    double const f = std::strtod(number.c_str(), &end);
    /* plain digits and a point: no signs, exponents or hexadecimal */
    bool const plain =
        !number.empty() && number.find_first_not_of("0123456789.") == std::string::npos;
    if (!plain || *end || errno || !std::isfinite(f) || f <= 0 || f * unit > 366 * 86400.0)
        usage(option + " needs a time such as 30s, 2m, 1h or 90 (seconds), not '" + value + "'");
    return f * unit;
}

unsigned long long Host::parse_bytes(std::string const &option, std::string const &value)
{
    /* the service's notation, with the unit letter in either case */
    std::string text = value;
    if (!text.empty() && (text.back() == 'k' || text.back() == 'm' || text.back() == 'g'))
        text.back() = (char)(text.back() - 'a' + 'A');

    std::optional<uint64_t> const n = Tarnic::parse_byte_count(text);
    if (!n || *n == 0)
        usage(option + " needs a byte count such as 65536, 512K or 64M, not '" + value + "'");
    return *n;
}

Options Host::parse(std::vector<std::string> const &args)
{
    Parse_state s;
    Options &o = s.o;
    std::vector<std::string> positional;
    bool only_positional = false;

    for (std::size_t i = 0; i < args.size(); i++) {
        std::string const &arg = args[i];

        if (only_positional || arg.empty() || arg[0] != '-' || arg == "-") {
            if (o.command == Command::NONE) {
                for (Command_name const &c : command_names)
                    if (arg == c.name) o.command = c.command;
                if (o.command == Command::NONE) usage("unknown command '" + arg + "'");
            } else {
                positional.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            only_positional = true;
            continue;
        }

        std::optional<std::string> inline_value;
        Option const *option = option_of(arg, o.command, inline_value);
        if (!option)
            usage("unknown option '" + arg + "'" +
                  (o.command == Command::NONE ? std::string()
                                              : std::string(" for ") + command_name(o.command)));

        std::string const name = option->short_name ? option->short_name : option->long_name;
        std::string value;
        if (inline_value)
            value = *inline_value;
        else if (option->takes_value) {
            if (i + 1 >= args.size()) usage(name + " needs a value");
            value = args[++i];
        }
        option->apply(s, name, value);
    }

    if (o.help || o.version) return o;

    /* the environment may name the service; options for the embedded one keep that one */
    bool const embedded_asked = !o.source.empty() || !o.view.empty() || !o.policy_file.empty() ||
                                !o.vnc_password_file.empty();
    if (o.capture_socket.empty() && !embedded_asked)
        o.capture_socket = Capture::Service::socket_from_environment();

    if (!o.vnc_password_file.empty() && !o.capture_socket.empty())
        usage("--vnc-password-file belongs to the embedded service; with --capture-socket give "
              "it to tarnic-capture");
    if (!o.source.empty() && !o.capture_socket.empty())
        usage("--source selects the picture of the embedded service; with --capture-socket the "
              "external service has its own");
    if ((!o.view.empty() || !o.policy_file.empty()) && !o.capture_socket.empty())
        usage("--view and --policy belong to the embedded service; with --capture-socket give "
              "them to tarnic-capture");
    if (!o.policy_file.empty() && (!o.source.empty() || !o.view.empty()))
        usage("--policy gives every rule its source and view; --source and --view are for the "
              "service without one");
    if (!o.policy_file.empty()) check_policy(o.policy_file);
    o.service = !o.capture_socket.empty() ? Service_choice::SOCKET
                : embedded_asked          ? Service_choice::EMBEDDED
                                          : Service_choice::DEFAULT;

    auto at_most = [&](std::size_t n) {
        if (positional.size() > n)
            usage(std::string("too many arguments for ") + command_name(o.command) + ": '" +
                  positional[n] + "'");
    };
    auto need = [&](bool ok, char const *what) {
        if (!ok) usage(std::string(command_name(o.command)) + " needs " + what);
    };

    switch (o.command) {
    case Command::NONE:
        usage("no command given");
    case Command::LS:
        at_most(1);
        o.path = positional.empty() ? "/" : positional[0];
        break;
    case Command::STAT:
        at_most(1);
        need(positional.size() == 1, "a PATH");
        o.path = positional[0];
        break;
    case Command::READ:
        at_most(1);
        need(positional.size() == 1, "a PATH");
        o.path = positional[0];
        break;
    case Command::SNAPSHOT:
        if (s.output_option) {
            at_most(1);
            o.path   = positional.empty() ? "/dev/capture" : positional[0];
            o.output = *s.output_option;
            need(!o.output.empty(), "an output file OUT");
        } else {
            at_most(2);
            need(!positional.empty(), "an output file OUT");
            o.path   = positional.size() == 2 ? positional[0] : "/dev/capture";
            o.output = positional.back();
        }
        if (std::optional<Image_format> const format =
                o.image_type ? o.image_type : format_of_name(o.output))
            o.image_format = *format;
        else
            usage("cannot tell the picture format of '" + o.output + "' by its name: snapshot " +
                  "writes " + image_format_names + " (.png, .ppm, .jpg, .jpeg; or -t FORMAT)");
        if (o.png_level && o.image_format != Image_format::PNG)
            usage("--png-level is for PNG pictures");
        if (o.jpeg_quality && o.image_format != Image_format::JPEG)
            usage("--quality is for JPEG pictures");
        break;
    case Command::RECORD:
        at_most(1);
        o.path = positional.empty() ? "/dev/capture" : positional[0];
        need(!o.output.empty(), "-o FILE");
        o.frames_limited = s.frames_given;
        if (std::optional<Record_format> const format =
                o.record_type ? o.record_type : record_format_of_name(o.output))
            o.record_format = *format;
        else
            usage("record writes " + std::string(record_format_names) + ", not " +
                  extension_of_name(o.output).substr(1) + " (or name the format with -t)");
        if (o.record_format == Record_format::RAW && (!o.codec.empty() || o.record_quality))
            usage("--codec and --quality are for videos (mkv, mp4, webm), not raw frames");
        if (o.record_format != Record_format::RAW && !o.timestamps.empty())
            usage("--timestamps is for raw frames: a video has its own time stamps");
        if (o.record_format != Record_format::RAW && o.fps == 0) o.fps = default_container_fps;
        break;
    case Command::MOUNT:
        at_most(1);
        need(positional.size() == 1, "a MOUNTPOINT");
        o.output = positional[0];
        break;
    case Command::OUTPUTS:
        at_most(0);
        break;
    }

    if (o.config.empty() && o.config_origin.empty()) {
        o.config        = default_config;
        o.config_origin = "the default configuration";
    }
    return o;
}
