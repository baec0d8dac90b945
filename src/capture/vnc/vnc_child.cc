// SPDX-License-Identifier: Apache-2.0
#include "capture/vnc/vnc_child.h"

#include "capture/confinement/child_broker.h"
#include "capture/confinement/sandbox.h"
#include "capture/vnc/read_deadline.h"
#include "capture/vnc/vnc_auth.h"
#include "capture/vnc/vnc_connect.h"
#include "capture/vnc/vnc_failure.h"
#include "capture/vnc/vnc_limits.h"
#include "platform/fd_packet.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Capture::Service {

using Protocol::Rect;
using Tarnic::receive_packet;
using Tarnic::send_packet;

namespace {

using Packet = Vnc_child_packet;

/* wipes a packet that carried the password when it goes */
struct Wiped
{
    // A reference, so the packet must be declared before its Wiped and is cleared on returns and
    // exceptions alike.
    Packet &p;
    ~Wiped() { explicit_bzero(&p, sizeof(p)); }
};

/* a read of one packet of the other side, blocking: 1, 0 when gone, -1 */
int receive(int control, Packet &p) { return receive_packet(control, &p, sizeof(p)); }

bool send(int control, Packet const &p, int fd = -1)
{
    return send_packet(control, &p, sizeof(p), fd >= 0 ? &fd : nullptr, fd >= 0 ? 1 : 0);
}

// The all-zero rectangle passes at any screen size, as in a READY packet, which fills in no rects;
// other empty ones fail. Sums are taken in 64 bits so that they cannot wrap: x 1900 with w 30 ends
// at 1930 and fails on a screen 1920 wide.
bool within(Rect const &r, uint32_t w, uint32_t h)
{
    if (r.w == 0 && r.h == 0 && r.x == 0 && r.y == 0) return true;
    return r.x >= 0 && r.y >= 0 && r.w > 0 && r.h > 0 && (int64_t)r.x + r.w <= (int64_t)w &&
           (int64_t)r.y + r.h <= (int64_t)h;
}

/* the child's side of the screen: memory the service hands down, mapped to write */
class Granted_screen : public Vnc_screen_memory
{
private:
    int const _control;
    void *_base   = nullptr;
    size_t _bytes = 0;

    void _unmap()
    {
        if (_base) munmap(_base, _bytes);
        _base  = nullptr;
        _bytes = 0;
    }

public:
    explicit Granted_screen(int control) : _control(control) {}
    ~Granted_screen() { _unmap(); }

    // Asks the service for memory over the control socket and waits for its one reply. The old
    // mapping goes first, so pointers from an earlier call are dead even when this one is refused.
    uint32_t *provide(unsigned w, unsigned h, std::string &refusal) override
    {
        _unmap();
        Packet p{};
        p.type = Packet::SCREEN_WANTED;
        p.w    = w;
        p.h    = h;
        Tarnic::Unique_fd memfd;
        // A grant must come with a descriptor and a refusal without one; a mismatch is treated
        // like a lost connection.
        if (!send(_control, p) || receive_packet(_control, &p, sizeof(p), &memfd, 1) != 1 ||
            (p.type == Packet::SCREEN_GRANTED) != bool(memfd)) {
            refusal = "the service hung up";
            return nullptr;
        }
        if (p.type != Packet::SCREEN_GRANTED) {
            refusal = p.text_string();
            return nullptr;
        }
        // The same product the service gave the memfd, because a grant is for exactly the size
        // asked for.
        size_t const bytes = (size_t)w * h * 4;
        // MAP_SHARED makes the pixels written here visible in the service's own mapping; this
        // mapping outlives memfd, which closes on return.
        void *const base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memfd.get(), 0);
        if (base == MAP_FAILED) {
            refusal = "cannot map the screen's memory";
            return nullptr;
        }
        _base  = base;
        _bytes = bytes;
        return static_cast<uint32_t *>(base);
    }
};

/* the child's work once it is confined: a link, driven by the service's requests */
int serve(int control, int server)
{
    Packet start{};
    Wiped const wipe{start};
    if (receive(control, start) != 1 || start.type != Packet::START) {
        close(server);
        return 1;
    }
    std::string const name             = start.text_string();
    Vnc_password_reader const password = [&](Vnc_secret &secret) {
        std::string_view const bytes(start.secret, start.secret_len);
        // With this flag the secret field holds the reason why there is no password. It is thrown
        // when the server asks for one, so a bad password file does not stop a session that needs
        // none.
        if (start.flags & Packet::PASSWORD_UNUSABLE) throw Capture_error(std::string(bytes));
        secret.assign(bytes);
    };

    Granted_screen memory(control);
    Packet p{};
    try {
        Vnc_link link(server, name, start.flags & Packet::COMPRESSED, password, memory);
        // The password is not needed once the link stands, so it is cleared now and not at the end
        // of the session; wipe covers the ways out before this line.
        explicit_bzero(&start, sizeof(start));
        p.type = Packet::READY;
        p.w    = link.width();
        p.h    = link.height();
        if (!send(control, p)) return 0;
        for (;;) {
            // The service hanging up is the normal end, hence 0; a packet of another kind ends the
            // session too.
            if (receive(control, p) != 1 || p.type != Packet::REFRESH) return 0;
            Vnc_changes const c = link.refresh(p.rects[0]);
            // Cleared so that the request's area and flags do not travel back in the answer.
            p                   = Packet{};
            p.type              = Packet::ANSWER;
            p.w                 = link.width();
            p.h                 = link.height();
            p.flags             = c.everything ? (uint32_t)Packet::EVERYTHING : 0;
            for (unsigned i = 0; i < 3; i++) p.rects[i] = c.rects[i];
            if (!send(control, p)) return 0;
        }
    } catch (Capture_error const &e) {
        p      = Packet{};
        p.type = Packet::FAILED;
        p.set_text(e.what());
        send(control, p);
    }
    /* the service ends the session, and this process with it */
    while (receive(control, p) == 1) {}
    return 0;
}

} /* anonymous namespace */

// Hands the reason back as text instead of throwing, so that vnc_child_main() can send it up as
// the session's failure.
std::string vnc_child_sandbox()
{
    try {
        Sandbox::confine(Sandbox::Rules{});
        Read_deadline::start_watch(); /* a thread, in the Landlock domain, before the filter */
        Sandbox::restrict_parser_calls();
    } catch (Sandbox::Sandbox_error const &e) {
        return e.what();
    }
    return "";
}

namespace {

/*
 * A reader of a service that runs as root gives up root before it reads
 * anything: it becomes nobody, with no capability left. "" when done (or
 * not root), else why not.
 */
std::string drop_root()
{
    if (getuid() != 0 && geteuid() != 0) return "";
    uid_t uid = 65534;
    gid_t gid = 65534;
    if (passwd const *const nobody = getpwnam("nobody")) {
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        return std::string("cannot become nobody: ") + strerror(errno);

    /* the change of user took the permitted and effective sets; the inheritable one stays */
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capset, &header, none) != 0)
        return std::string("cannot clear its capabilities: ") + strerror(errno);
    return "";
}

} /* anonymous namespace */

int vnc_child_main(int control, int server, bool sandboxed)
{
    prctl(PR_SET_NAME, "tarnic-vnc");
    if (std::string const why = drop_root(); !why.empty()) {
        Packet p{};
        p.type = Packet::FAILED;
        p.set_text("the process that reads a VNC server " + why);
        send(control, p);
        return 1;
    }
    silence_libvncclient();
    /* libgcrypt reads its configuration on first use: have it done while files can be read */
    {
        Vnc_secret key;
        key.assign("warm-up");
        uint8_t const challenge[VNC_CHALLENGE_LEN]{};
        uint8_t response[VNC_CHALLENGE_LEN];
        vnc_auth_response(key, challenge, response);
    }
    std::string const refused = sandboxed ? vnc_child_sandbox() : "";
    if (!refused.empty()) {
        Packet p{};
        p.type = Packet::FAILED;
        p.set_text("the process that reads a VNC server cannot enter its sandbox: " + refused);
        send(control, p);
        return 1;
    }
    return serve(control, server);
}

/* the service's side */

struct Vnc_child_link::State
{
    std::string const server;
    Ram_budget *const budget;
    bool const compressed;
    std::unique_ptr<Child_broker::Child_process> child{};

    /* the screen's memory as granted, mapped to read */
    Tarnic::Unique_fd memfd{};
    // Null while no screen is granted; otherwise bytes, w and h describe this mapping. await()
    // relies on that to reject an answer that comes without a screen.
    void *base   = nullptr;
    size_t bytes = 0;
    uint32_t w = 0, h = 0;
    std::optional<Ram_charge> charge{};
    bool granted = false; /* in the current exchange */

    std::string refusal{}; /* why the service refused a screen, said instead of the child's line */
    std::string failure{}; /* once set, every refresh fails with it */

    State(std::string const &server, Ram_budget *budget, bool compressed)
        : server(server),
          budget(budget),
          compressed(compressed)
    {}

    ~State() { release(); }

    // Leaves the state as if no screen had been granted, so it can run again, as it does from
    // grant() and then the destructor.
    void release()
    {
        if (base) munmap(base, bytes);
        base  = nullptr;
        bytes = 0;
        w = h = 0;
        memfd.reset();
        charge.reset();
    }

    // Ends the session for good. The child is gone afterwards, so refresh() has to look at failure
    // before it touches child.
    [[noreturn]] void fail(std::string const &line)
    {
        failure = line;
        child.reset(); /* ended: it may be hanging or lying */
        throw Capture_error(failure);
    }

    [[noreturn]] void fail(Vnc_failure f, std::string const &detail = "")
    {
        fail(vnc_failure_text(f, server, detail));
    }

    /* refuse the child's screen with `line`; it fails, and the service says why */
    void refuse(std::string const &line)
    {
        // Kept here because the child will fail next with its own wording, or just end; await()
        // then reports this line instead.
        refusal = line;
        Packet p{};
        p.type = Packet::SCREEN_REFUSED;
        p.set_text(line);
        send(child->control(), p);
    }

    /* the child's new screen: charged, sized, sealed and mapped here, then handed down */
    void grant(uint32_t new_w, uint32_t new_h)
    {
        // Checked before anything is computed, charged or allocated from the child's numbers.
        if (new_w < 1 || new_h < 1 || new_w > Protocol::MAX_AREA || new_h > Protocol::MAX_AREA)
            fail(Vnc_failure::READER_LIED);
        release(); /* the old screen and its charge first, so that a new size is charged alone */
        granted                = true;
        std::string const size = std::to_string(new_w) + "x" + std::to_string(new_h);
        // Widened before multiplying; 1920 x 1080 is 2073600 pixels, and at 4 bytes each the
        // mapping takes 8294400 bytes.
        uint64_t const pixels  = (uint64_t)new_w * new_h;
        // Without a budget the screen is not charged. A refusal here returns to await() with base
        // still null, so a child that answers anyway fails the check there.
        if (budget) {
            std::optional<Ram_charge> c = budget->charge(vnc_screen_cost(pixels, compressed));
            if (!c) return refuse(vnc_failure_text(Vnc_failure::OVER_BUDGET, server, size));
            charge.emplace(std::move(*c));
        }
        std::string const no_memory =
            "no memory for the copy of the VNC server " + server + "'s screen of " + size;
        memfd =
            Tarnic::Unique_fd(memfd_create("tarnic-vnc-screen", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        // Sized first, since the seals forbid any later change of size. The child gets this
        // descriptor too: if it could shrink the file, the service would be killed by SIGBUS when
        // reading pages past the new end. F_SEAL_SEAL fixes this set of seals.
        if (!memfd || ftruncate(memfd.get(), (off_t)(pixels * 4)) != 0 ||
            fcntl(memfd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
            return refuse(no_memory);
        // Read-only on this side; writing is left unsealed because the child must map the same
        // memory to write.
        void *const mapped = mmap(nullptr, pixels * 4, PROT_READ, MAP_SHARED, memfd.get(), 0);
        if (mapped == MAP_FAILED) return refuse(no_memory);
        // Recorded once the mapping exists, so release() does not unmap something that was never
        // mapped.
        base  = mapped;
        bytes = pixels * 4;
        w     = new_w;
        h     = new_h;

        Packet p{};
        p.type = Packet::SCREEN_GRANTED;
        if (!send(child->control(), p, memfd.get())) fail(Vnc_failure::READER_ENDED);
        memfd.reset(); /* the mapping stays */
    }

    /*
     * The child's answer of kind `expected` within `bound`, granting the
     * screens it asks for meanwhile; what it says is checked against the
     * screen granted.
     */
    Packet await(Packet::Type expected, std::chrono::milliseconds bound)
    {
        using Clock         = std::chrono::steady_clock;
        // One deadline for the whole exchange, so granting screens does not win the child more
        // time.
        auto const deadline = Clock::now() + bound;
        // Starts false each time, so refresh() learns whether the screen was replaced during its
        // own exchange.
        granted             = false;
        /* a screen for each resize a message may bring, and the answer */
        for (unsigned n = 0; n < 1024; n++) {
            auto const left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pf{child->control(), POLLIN, 0};
            int ready = 0;
            // With no time left poll is skipped and ready stays 0, which counts as silence. Errors
            // other than EINTR go on to receive(), which reports the state of the socket.
            do ready = left.count() > 0 ? poll(&pf, 1, (int)left.count() + 1) : 0;
            while (ready < 0 && errno == EINTR);
            if (ready == 0) fail(Vnc_failure::READER_SILENT, std::to_string(bound.count()));

            Packet p{};
            int const got = receive(child->control(), p);
            // The end of the socket and most errors mean the child is gone; EPROTO is kept apart
            // and counts as a false packet below.
            if (got == 0 || (got < 0 && errno != EPROTO)) {
                if (!refusal.empty()) fail(refusal);
                fail(Vnc_failure::READER_ENDED);
            }
            if (got < 0) fail(Vnc_failure::READER_LIED);
            if (p.type == Packet::SCREEN_WANTED) {
                grant(p.w, p.h);
                continue;
            }
            if (p.type == Packet::FAILED) {
                if (!refusal.empty()) fail(refusal);
                // text_len is the child's word, and text_string() copies that many bytes, so it is
                // checked against the array first.
                if (p.text_len > Packet::MAX_TEXT || p.text_len == 0)
                    fail(Vnc_failure::READER_LIED);
                std::string line = p.text_string();
                for (char &c : line)
                    if (c < 0x20 || c > 0x7e) c = '?';
                fail(line);
            }
            // The size must be the one granted last, not merely a valid one, because callers index
            // the mapping by w and h. Flags other than EVERYTHING are refused as well.
            bool const fits =
                base && p.w == w && p.h == h && (p.flags & ~(uint32_t)Packet::EVERYTHING) == 0 &&
                within(p.rects[0], w, h) && within(p.rects[1], w, h) && within(p.rects[2], w, h);
            if (p.type != expected || !fits) fail(Vnc_failure::READER_LIED);
            return p;
        }
        fail(Vnc_failure::READER_LIED);
    }
};

Vnc_child_link::Vnc_child_link(Vnc_address const &address, std::string const &password_file,
                               bool compressed, Ram_budget *budget, bool sandboxed)
    : _s(std::make_unique<State>(address.text(), budget, compressed))
{
    // Connected here because the child's sandbox allows no connect; the child receives the
    // finished socket.
    Tarnic::Unique_fd server = vnc_connect(address);

    /* the password as the handshake would read it; the child needs it only if asked */
    Packet start{};
    Wiped const wipe{start};
    start.type  = Packet::START;
    start.flags = compressed ? (uint32_t)Packet::COMPRESSED : 0;
    start.set_text(_s->server);
    {
        Vnc_secret secret;
        std::string problem;
        try {
            read_vnc_password(password_file, secret);
        } catch (std::runtime_error const &e) {
            problem = e.what(); /* a password file gone bad since the start */
        }
        // Either the password or the reason it could not be read goes into the same field, cut to
        // its size; PASSWORD_UNUSABLE tells the child which. The view points into secret or
        // problem, so it is copied inside this block.
        std::string_view const bytes = problem.empty() ? secret.bytes() : problem;
        start.secret_len =
            (uint32_t)(bytes.size() < sizeof(start.secret) ? bytes.size() : sizeof(start.secret));
        memcpy(start.secret, bytes.data(), start.secret_len);
        if (!problem.empty()) start.flags |= Packet::PASSWORD_UNUSABLE;
    }

    try {
        _s->child = Child_broker::spawn(std::move(server), sandboxed);
    } catch (Child_broker::Spawn_error const &e) {
        vnc_fail(Vnc_failure::NO_READER, _s->server, e.what());
    }
    if (!send(_s->child->control(), start)) _s->fail(Vnc_failure::READER_ENDED);
    // Waits for the handshake and the first screen together; grant() runs inside, so width(),
    // height() and screen() are valid once the constructor returns.
    _s->await(Packet::READY, HANDSHAKE_BOUND + SETTLE_BOUND + ANSWER_LIMIT + READER_GRACE);
}

Vnc_child_link::~Vnc_child_link() = default;

unsigned Vnc_child_link::width() const { return _s->w; }

unsigned Vnc_child_link::height() const { return _s->h; }

// Points into the current mapping. A refresh() that brings a new screen, or fails while granting
// one, unmaps it, so fetch it again after each refresh.
uint32_t const *Vnc_child_link::screen() const { return static_cast<uint32_t const *>(_s->base); }

Vnc_changes Vnc_child_link::refresh(Rect const &area)
{
    // A failed session stays failed and repeats its line; child is null by then, so sending would
    // not be possible.
    if (!_s->failure.empty()) throw Capture_error(_s->failure);
    Packet p{};
    p.type     = Packet::REFRESH;
    p.rects[0] = area;
    if (!send(_s->child->control(), p)) _s->fail(Vnc_failure::READER_ENDED);
    p = _s->await(Packet::ANSWER, ANSWER_LIMIT + READER_GRACE);

    // A new screen starts as fresh memory with none of the old pixels, so it counts as changed
    // everywhere even when the child does not set EVERYTHING.
    Vnc_changes c{{p.rects[0], p.rects[1], p.rects[2]},
                  _s->granted || (p.flags & Packet::EVERYTHING) != 0,
                  _s->granted};
    return c;
}

} /* namespace Capture::Service */
