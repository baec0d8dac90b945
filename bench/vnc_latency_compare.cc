// SPDX-License-Identifier: Apache-2.0
/*
 * A healthy VNC session's capture time beside stalled and slow VNC servers
 * on the same tarnic-capture, for bench/compare.
 *
 * One tarnic-capture with a policy: the label "bench" reads a real Xvnc (a
 * static 800 x 600 screen), "stalled" a server that never sends its
 * version (each handshake holds its session until the handshake's bound),
 * "slow" a server that shakes hands and sends the first screen at once,
 * then each capture's answer a byte every 2 ms (the capture waits until the
 * answer's bound and fails its session). K stalled and K slow clients, each
 * on a thread of its own, open their capture files again and again (a slow
 * one reads until a read fails), so that the service always holds K of
 * each while the healthy session is read.
 *
 * Rows for K = 4 and 16: the healthy session's capture time (a read of its
 * file through the plug-in: the capture_at round trip and the copy) beside
 * them, as median, 99th percentile and worst, against the same session
 * alone for as long just before. The 99th percentile's and the worst's
 * reference is alone + 100 ms: a ratio of at least 1 is within that.
 *
 *   build/bin/vnc_latency_compare [--quick] [--pinned] [--cpus LIST]
 *
 * --pinned runs tarnic-capture on the list's first CPU, the healthy reader
 * on its second, Xvnc on its third, and the hostile clients and servers
 * on its fourth. Prints ROW lines (SKIP where Xvnc is missing) and nothing
 * else on stdout; a line a K with the figures and the verdict on stderr.
 */
#include "compare_support.h"

#include "support/capture_process.h"
#include "support/hostile_rfb_server.h"

#include "capture/service/wire/connector.h"

#include <memory>
#include <optional>
#include <utility>

namespace {

using namespace Capture_compare;
using Test::Hostile_rfb_server;
using Test::Rfb_peer;

constexpr double MARGIN_MS = 100;

/* capture times of the healthy session read for `seconds`, in ms, sorted */
std::vector<double> capture_times(Capture_file &healthy, double seconds)
{
    std::vector<double> times;
    for (Clock::time_point const begin = Clock::now(); seconds_since(begin) < seconds;) {
        Clock::time_point const start = Clock::now();
        healthy.read();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times;
}

double percentile(std::vector<double> const &sorted, unsigned p)
{
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * p / 100)];
}

/*
 * The first screen at once; then incremental requests are held, as a
 * server whose screen is still holds them, and every other answer comes a
 * byte every 2 ms
 */
void slow_server(Rfb_peer const &peer, unsigned)
{
    if (!peer.handshake(64, 64)) return;
    bool first = true;
    peer.serve(0x00406080, [&](std::string const &update, bool incremental) {
        if (incremental) return true;
        if (std::exchange(first, false)) return peer.send(update);
        for (char c : update) {
            if (!peer.send(std::string(1, c))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    });
}

/*
 * A stalled and a slow server, and K clients of each that open their
 * capture files again as soon as they failed, until this ends
 */
class Hostile_side
{
private:
    std::atomic<bool> _stop{false};
    std::optional<Hostile_rfb_server> _stalled{}, _slow{};
    std::vector<std::thread> _clients{};

    /* one session until it fails; whatever failed, it ends */
    static void _hold_one(Capture::Service::Connector &service, bool slow)
    {
        try {
            Capture_session session(service, slow ? "slow" : "stalled");
            if (session.open() && slow)
                while (session.try_read()) {}
        } catch (...) {}
    }

public:
    Hostile_side()
    {
        _stalled.emplace([](Rfb_peer const &peer, unsigned) { peer.hold(); }); /* no version */
        _slow.emplace(slow_server);
        if (!_stalled->listening() || !_slow->listening())
            fail("the hostile servers cannot listen");
    }

    ~Hostile_side() { stop(); }

    Hostile_side(Hostile_side const &)            = delete;
    Hostile_side &operator=(Hostile_side const &) = delete;

    /* a policy: `healthy` for the label "bench", these servers for "stalled" and "slow" */
    std::string policy(std::string const &healthy) const
    {
        return "<policy>\n  <rule label=\"bench\" source=\"" + healthy +
               "\"/>\n  <rule label=\"stalled\" source=\"" + _stalled->source() +
               "\"/>\n  <rule label=\"slow\" source=\"" + _slow->source() + "\"/>\n</policy>\n";
    }

    /* K clients of each; back when every one of them holds its session at its server */
    void start(Capture::Service::Connector &service, unsigned k)
    {
        for (unsigned i = 0; i < 2 * k; i++)
            _clients.emplace_back([this, &service, slow = i % 2 == 1] {
                while (!_stop) _hold_one(service, slow);
            });
        for (Clock::time_point const begin = Clock::now();
             _stalled->accepted() < k || _slow->accepted() < k;) {
            if (seconds_since(begin) > 10) fail("the hostile servers were not reached");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    /* the servers end first: their connections close, so the clients' waits end */
    void stop()
    {
        _stop = true;
        _stalled.reset();
        _slow.reset();
        for (std::thread &t : _clients) t.join();
        _clients.clear();
    }
};

std::string row_name(unsigned k, char const *what)
{
    return "vnc capture beside " + std::to_string(k) + " stalled and " + std::to_string(k) +
           " slow servers: " + what;
}

/* the rows of K, on one tarnic-capture of their own */
void measure(unsigned k, Test::Xvnc const &xvnc, Options const &options, double seconds)
{
    /* made on the hostile side's CPU, so that their threads stay there */
    if (options.pinned) pin(0, options.cpu(3));
    Hostile_side hostile;

    Test::Temp_dir const dir;
    std::string const policy = dir / "policy.xml";
    Test::write_file(policy, hostile.policy(xvnc.source()));
    Test::Capture_process process({"--policy", policy, "--max-sessions", "64"});
    if (!process.error().empty()) fail("tarnic-capture did not start");
    if (options.pinned) pin_all(process.pid(), options, 1);
    Capture::Service::Socket_connector service(process.socket_path());

    if (options.pinned) pin(0, options.cpu(1));
    Capture_file healthy(service);
    std::vector<double> const alone = capture_times(healthy, seconds);

    if (options.pinned) pin(0, options.cpu(3));
    hostile.start(service, k);
    if (options.pinned) pin(0, options.cpu(1));
    std::vector<double> const beside = capture_times(healthy, seconds);
    hostile.stop();

    row(row_name(k, "median"), percentile(beside, 50), "the session alone", percentile(alone, 50),
        "ms");
    row(row_name(k, "99th percentile"), percentile(beside, 99), "the session alone + 100 ms",
        percentile(alone, 99) + MARGIN_MS, "ms");
    row(row_name(k, "worst"), beside.back(), "the session alone + 100 ms", alone.back() + MARGIN_MS,
        "ms");
    std::fprintf(stderr,
                 "%s: K = %u: alone %zu captures, median %.3f ms, p99 %.3f, worst %.3f; beside "
                 "%zu, median %.3f, p99 %.3f, worst %.3f: %s\n",
                 program_invocation_short_name, k, alone.size(), percentile(alone, 50),
                 percentile(alone, 99), alone.back(), beside.size(), percentile(beside, 50),
                 percentile(beside, 99), beside.back(),
                 beside.back() <= alone.back() + MARGIN_MS ? "within alone + 100 ms"
                                                           : "NOT within alone + 100 ms");
}

} /* namespace */

int main(int argc, char **argv)
{
    Options const options = parse_options(argc, argv);
    signal(SIGPIPE, SIG_IGN);

    unsigned const ks[] = {4, 16};
    if (!Test::xvnc_installed()) {
        for (unsigned k : ks)
            for (char const *what : {"median", "99th percentile", "worst"})
                skip(row_name(k, what).c_str(), "Xvnc is not installed");
        return 0;
    }

    Test::Xvnc const xvnc;
    if (!xvnc.running()) fail("Xvnc did not start");
    Painter const painter(xvnc.display(), 800, 600);
    if (options.pinned) pin(xvnc.pid(), options.cpu(2));

    for (unsigned k : ks) measure(k, xvnc, options, options.quick ? 0.7 : 4);
    return 0;
}
