// SPDX-License-Identifier: Apache-2.0
/*
 * Command line of tarnic-vfs.
 *
 * parse() turns the arguments into an Options value or throws Usage_error
 * (the caller exits with status 2). Global options may stand before or after
 * the command; each command has its own options. The only file parse()
 * reads is the configuration of --config @FILE; the paths of the commands
 * are checked later, when they reach the VFS.
 *
 * Which capture service answers: the one --capture-socket or else
 * TARNIC_CAPTURE_SOCKET names (and no other); the embedded one when an
 * option of it is given; else the one at the default socket when something
 * listens there, or the embedded one (choose_service(), in the process
 * that runs the command).
 */
#pragma once

#include "host/image/image_file.h"
#include "host/record/record_format.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Host {

struct Usage_error : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

enum class Command { NONE, LS, STAT, READ, SNAPSHOT, RECORD, MOUNT, OUTPUTS };

enum class Service_choice {
    DEFAULT,  /* the default socket's service if one listens there, else the embedded one */
    SOCKET,   /* the service at capture_socket, without fallback */
    EMBEDDED, /* the embedded service */
};

/* seconds the mount keeps a file's session after its last close, without --linger */
constexpr unsigned default_linger = 5;

struct Options
{
    /* global options */
    std::string config;        /* the VFS configuration text (--config XML or @FILE's content) */
    std::string config_origin; /* where it came from, for error messages */
    std::string source;        /* --source of the embedded capture service, empty: default */
    std::string view;          /* --view of the embedded service, empty: default */
    std::string policy_file;   /* --policy of the embedded service */
    std::string vnc_password_file; /* --vnc-password-file of the embedded service */
    std::string capture_socket;    /* the tarnic-capture socket when service is SOCKET */
    Service_choice service = Service_choice::DEFAULT;
    std::string plugin_dir;     /* --plugin-dir, empty: the default directory */
    unsigned long long ram = 0; /* --ram, 0: the default budget */
    bool trace             = false;

    Command command = Command::NONE;
    bool help       = false; /* --help: of the command, or of everything without one */
    bool version    = false; /* --version */

    /* command arguments */
    std::string path;   /* ls, stat, read, snapshot, record */
    std::string output; /* read -o, snapshot OUT or -o, record -o; mount: the mount point */
    unsigned long frames = 1;
    bool frames_limited  = true;         /* record: false without --frames, which then has no end */
    double fps           = 0;            /* 0: as fast as the service delivers */
    bool quiet           = false;        /* record, snapshot: no progress line */
    std::optional<unsigned> png_level{}; /* snapshot --png-level; none: fast */
    std::optional<unsigned> jpeg_quality{};        /* snapshot --quality; none: the default */
    std::optional<Image_format> image_type{};      /* snapshot -t */
    Image_format image_format = Image_format::PNG; /* snapshot: by -t, else by the name */

    /* record options */
    std::optional<Record_format> record_type{};       /* -t */
    Record_format record_format = Record_format::RAW; /* by -t, else by the name */
    double duration             = 0;                  /* seconds; 0: no limit */
    std::string codec;                                /* --codec, empty: the container's */
    std::optional<unsigned> record_quality{};         /* --quality, none: the encoder's */
    std::string timestamps;                           /* --timestamps FILE of a raw recording */

    /* mount options */
    bool foreground = false;          /* -f: serve in front instead of in the background */
    bool stream     = false;          /* --stream: the capture file as a video stream */
    unsigned linger = default_linger; /* --linger: seconds a session is kept after the last close */
    std::vector<std::string> fuse_options; /* -o OPTIONS, passed on to FUSE as they are */
};

/* the configuration used without --config */
extern char const *const default_config;

/* the RAM budget used without --ram */
constexpr unsigned long long default_ram = 64ULL << 20;

/* the rate a container is recorded at without --fps */
constexpr double default_container_fps = 30;

/* throws Usage_error */
Options parse(std::vector<std::string> const &args);

/* "12", "36K", "8M", "1G": bytes; throws Usage_error naming the option */
unsigned long long parse_bytes(std::string const &option, std::string const &value);

/* "30s", "2m", "1h", "1.5" (seconds): seconds; throws Usage_error naming the option */
double parse_duration(std::string const &option, std::string const &value);

/*
 * Settle a DEFAULT choice: SOCKET with the default socket's path when a
 * service accepts a connection there, else EMBEDDED. Connects once.
 */
void choose_service(Options &options);

/* "the embedded capture service", "the capture service at PATH" */
std::string service_text(Options const &options);

/* help text of a command, or of the whole program for Command::NONE */
std::string help_text(Command command);

char const *command_name(Command command);

} /* namespace Host */
