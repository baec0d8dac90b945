// SPDX-License-Identifier: Apache-2.0
/*
 * The vnc source against a bare libvncclient loop, for bench/compare.
 *
 * Ours: reads of the plug-in's capture file (one capture_at round trip to
 * the embedded service, whose vnc source asks Xvnc for what changed and
 * applies the answer, plus one copy of the 1228800-byte frame). The
 * reference: one libvncclient client on the same server that, per frame,
 * asks the same way (an incremental request for 640 x 480 and a
 * non-incremental one for a pixel, so that a static screen answers too),
 * applies messages until the update with that pixel has ended and copies
 * the frame out. A second reference is the floor of a read through a
 * service: the same loop asking on a thread of its own, reached by one
 * SEQPACKET round trip, and copying on the caller's. Both use raw encoding
 * in the buffer's pixel layout. With --floors the floors' vncbare, the same
 * loop written apart from the project, runs in the same rounds as the bare
 * loop.
 *
 * Two screens: a static one, and one that a free-running changer (a thread
 * with an X connection of its own) changes all the time, moving a 48 x 48
 * rectangle every millisecond whatever the clients do. Xvnc is started
 * here on a free loopback port with -localhost and no security, and with
 * -FrameRate 1000: at its default of 60 updates a second both sides would
 * measure that limit on the changing screen. Each round connects each side
 * afresh and alone, so that neither client's pending requests cost the
 * server anything while the other is measured; rounds alternate between
 * the sides, and each row is the median of the rounds, in frames a second.
 *
 *   build/bin/vnc_compare [--quick] [--pinned] [--cpus LIST] [--floors DIR]
 *
 * --pinned runs this process and vncbare on the list's first CPU, Xvnc on its second
 * and the changer on its third. Prints ROW lines (SKIP where Xvnc is
 * missing) and nothing else on stdout.
 */
#include "capture_compare.h"
#include "support/x_server.h"

#include <rfb/rfbclient.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace Capture_compare;

void quiet(char const *, ...) {}

/* the reference: libvncclient alone, asking and applying per frame */
struct Bare_client
{
    rfbClient *client = rfbGetClient(8, 3, 4);
    bool probe_came = false, answered = false;
    std::vector<char> dst = std::vector<char>(FRAME);

    static Bare_client &of(rfbClient *c)
    {
        return *static_cast<Bare_client *>(rfbClientGetClientData(c, nullptr));
    }

    static void on_rect(rfbClient *c, int x, int y, int, int)
    {
        if (x == 0 && y == 0) of(c).probe_came = true;
    }

    static void on_end(rfbClient *c)
    {
        if (of(c).probe_came) of(c).answered = true;
    }

    explicit Bare_client(unsigned port)
    {
        rfbClientLog = rfbClientErr = quiet;
        rfbClientSetClientData(client, nullptr, this);
        client->format.redShift           = 16;
        client->format.greenShift         = 8;
        client->format.blueShift          = 0;
        client->appData.encodingsString   = "copyrect raw";
        client->appData.useRemoteCursor   = TRUE;
        client->GotFrameBufferUpdate      = on_rect;
        client->FinishedFrameBufferUpdate = on_end;
        client->serverHost                = strdup("127.0.0.1");
        client->serverPort                = (int)port;
        if (!rfbInitClient(client, nullptr, nullptr)) fail("the bare client cannot connect");
        /* the first whole screen and what the server sends after the handshake */
        for (int i = 0; i < 50 && WaitForMessage(client, 20000) > 0; i++)
            HandleRFBServerMessage(client);
    }

    ~Bare_client()
    {
        free(client->frameBuffer);
        rfbClientCleanup(client);
    }

    void read()
    {
        ask();
        copy();
    }

    /* request, and apply what comes until the answer is there */
    void ask()
    {
        probe_came = answered = false;
        SendFramebufferUpdateRequest(client, 0, 0, 640, 480, TRUE);
        SendFramebufferUpdateRequest(client, 0, 0, 1, 1, FALSE);
        /*
         * The answer is the update with the requested pixel (servers send
         * others too), awaited at most as long as the vnc source does.
         */
        Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(50);
        while (!answered) {
            long long const left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0 || WaitForMessage(client, (unsigned)left) <= 0) break;
            if (!HandleRFBServerMessage(client)) fail("the bare client lost the server");
        }
    }

    void copy()
    {
        /* its frame buffer is the whole 800 x 600 screen: the region's rows out */
        for (unsigned row = 0; row < 480; row++)
            std::memcpy(dst.data() + (size_t)row * 640 * 4,
                        client->frameBuffer + (size_t)row * client->width * 4, 640 * 4);
    }
};

/*
 * The floor of a read through a service: the bare loop's asking and
 * applying on a thread of its own, reached by one SEQPACKET round trip, and
 * the copy on the caller's thread, as a read reaches the capture service's
 * session thread and then copies the frame
 */
class Bare_behind_round_trip
{
private:
    Bare_client _bare;
    int _fds[2]{-1, -1};
    std::thread _server{};

public:
    explicit Bare_behind_round_trip(unsigned port) : _bare(port)
    {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, _fds) != 0)
            fail("no socket pair");
        _server = std::thread([this] {
            char request[64];
            while (::read(_fds[1], request, sizeof(request)) == 8) {
                _bare.ask();
                if (write(_fds[1], request, 8) != 8) return;
            }
        });
    }

    ~Bare_behind_round_trip()
    {
        shutdown(_fds[0], SHUT_RDWR);
        _server.join();
        close(_fds[0]);
        close(_fds[1]);
    }

    Bare_behind_round_trip(Bare_behind_round_trip const &)            = delete;
    Bare_behind_round_trip &operator=(Bare_behind_round_trip const &) = delete;

    void read()
    {
        char packet[64]{};
        if (write(_fds[0], packet, 8) != 8 || ::read(_fds[0], packet, sizeof(packet)) != 8)
            fail("the round trip to the bare loop's thread failed");
        _bare.copy();
    }
};

/* moves the rectangle every millisecond while it lives, on a thread of its own */
class Changer
{
private:
    std::atomic<bool> _stop{false};
    std::thread _thread;

public:
    Changer(std::string const &display, Options const &options)
        : _thread([this, display, &options] {
              if (options.pinned) pin(0, options.cpu(2));
              Painter painter(display, 800, 600);
              for (Clock::time_point next = Clock::now(); !_stop;) {
                  painter.move();
                  next += std::chrono::milliseconds(1);
                  std::this_thread::sleep_until(next);
              }
          })
    {}

    ~Changer()
    {
        _stop = true;
        _thread.join();
    }

    Changer(Changer const &)            = delete;
    Changer &operator=(Changer const &) = delete;
};

/* frames a second of `frames` reads of a client made for them alone */
template <typename Client>
double rate_alone(unsigned frames, std::function<std::unique_ptr<Client>()> const &make)
{
    std::unique_ptr<Client> const client = make();
    return rate(
        frames, [] {}, [&] { client->read(); });
}

/* the rows of one screen: ours against the bare loop and against it behind a round trip */
struct Screen_rows
{
    Row bare, floor;

    template <typename Ours, typename Bare, typename Floor>
    void round(unsigned frames, Ours const &ours, Bare const &bare_client, Floor const &bare_floor,
               std::function<double()> const &vncbare)
    {
        bare.ours.push_back(rate_alone(frames, ours));
        floor.ours.push_back(bare.ours.back());
        bare.theirs.push_back(rate_alone(frames, bare_client));
        floor.theirs.push_back(rate_alone(frames, bare_floor));
        if (vncbare) bare.floor.push_back(vncbare());
    }
};

} /* namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    char const *const rows[] = {"vnc read, static screen", "vnc read, screen changed all the time"};
    if (access("/usr/bin/Xvnc", X_OK) != 0) {
        for (char const *row : rows) std::printf("SKIP\t%s\tXvnc is not installed\n", row);
        return 0;
    }

    /* -FrameRate: see above */
    Test::Xvnc const xvnc({"None", "", {"-FrameRate", "1000"}});
    if (!xvnc.running()) fail("Xvnc did not start");
    if (options.pinned) {
        pin(0, options.cpu(0));
        pin(xvnc.pid(), options.cpu(1));
    }
    Painter const background(xvnc.display(), 800, 600);

    std::function<std::unique_ptr<Reader>()> const ours = [&] {
        return std::make_unique<Reader>(xvnc.source());
    };
    std::function<std::unique_ptr<Bare_client>()> const bare = [&] {
        return std::make_unique<Bare_client>(xvnc.port());
    };
    std::function<std::unique_ptr<Bare_behind_round_trip>()> const bare_floor = [&] {
        return std::make_unique<Bare_behind_round_trip>(xvnc.port());
    };
    unsigned const rounds = options.quick ? 3 : 9, frames = options.quick ? 40 : 300;
    Screen_rows still{{rows[0], "bare libvncclient loop"},
                      {rows[0], "bare libvncclient loop behind a round trip to a thread"}};
    Screen_rows changing{
        {rows[1], "bare libvncclient loop, screen changed all the time"},
        {rows[1], "bare loop behind a round trip to a thread, screen changed all the time"}};
    std::function<double()> vncbare;
    if (!options.floors.empty()) {
        vncbare = [&] {
            return figure_before(floor_output(options,
                                              {"vncbare", "127.0.0.1", std::to_string(xvnc.port()),
                                               std::to_string(frames)},
                                              {}, options.pinned ? options.cpu(0) : -1),
                                 " frames/s");
        };
        still.bare.floor_name    = "vncbare";
        changing.bare.floor_name = "vncbare, screen changed all the time";
    }
    for (unsigned r = 0; r < rounds; r++) still.round(frames, ours, bare, bare_floor, vncbare);
    {
        Changer const changer(xvnc.display(), options);
        for (unsigned r = 0; r < rounds; r++)
            changing.round(frames, ours, bare, bare_floor, vncbare);
    }
    for (Screen_rows const *screen : {&still, &changing}) {
        screen->bare.print();
        screen->floor.print();
    }
    return 0;
}
