// SPDX-License-Identifier: Apache-2.0
/*
 * libFuzzer target for the capture service's request parser and message
 * handling.
 *
 * The service runs embedded, with the test-card source, for the whole run;
 * every input is one connection to it. The input is a list of packets, each
 * a record
 *
 *   op     byte: bits 0-2 what is sent: 0 a session request, 1 an upgrade,
 *          2 a call, 3 a close, 4 a packet of the kind in the next byte,
 *          5 the payload as raw bytes without framing;
 *          bit 3: a sealed memfd goes along, bit 4: an unsealed one does,
 *          bit 5: the connection's own socket does
 *   length byte, then that many payload bytes (fewer at the end of the input)
 *
 * Buffer calls are kept to small areas (1 MiB of pixels at most) so that a
 * run tests handling rather than memory bandwidth. Before sending, the text
 * parsers see each payload directly. Every packet must be answered, or the
 * connection closed by the service, within ANSWER_TIMEOUT_MS; the answer
 * names the packet's sequence number (0 for one without a readable header;
 * raw bytes name whatever number they hold).
 * Once the connection's session has ended, the service's RAM budget must be
 * back to nothing. A stall, a wrong answer, a crash or a sanitizer report is
 * a finding.
 */

#include "capture/embedded.h"
#include "capture/service/wire/args.h"
#include "capture/vocabulary/protocol.h"
#include "util/number_text.h"

#include "platform/log.h"

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace Capture::Service;
namespace Protocol = Capture::Protocol;
using Tarnic::Channel_io;
using Tarnic::Channel_packet;

namespace {

enum : int { ANSWER_TIMEOUT_MS = 20000 };
enum : uint64_t { MAX_PIXELS = 256 * 1024 };

void check(bool condition)
{
    if (!condition) __builtin_trap();
}

struct Null_sink : Tarnic::Log::Sink
{
    void line(Tarnic::Log::Type, char const *) override {}
};

Embedded_service *service;

int make_memfd(bool sealed)
{
    int const fd = memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    check(fd >= 0);
    check(ftruncate(fd, 4096) == 0);
    if (sealed) check(fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) == 0);
    return fd;
}

void parse_directly(std::string const &payload)
{
    std::optional<std::string_view> const text =
        payload_text(payload.data(), payload.size(), Protocol::MAX_ARGS - 1);
    if (!text) return;
    check(text->data() == payload.data() && text->size() <= payload.size());
    if (auto const args = parse_session_args(*text))
        check(args->label.find('"') == std::string::npos);
    (void)parse_upgrade_args(*text);
    (void)Tarnic::parse_byte_count(*text);
    (void)Tarnic::parse_decimal(*text);
}

/* keep a buffer call's area small, leaving the cases the service refuses as they are */
void tame_buffer_call(std::string &payload)
{
    uint64_t function = 0;
    if (payload.size() != Protocol::Rpc_buffer::CALL_SIZE) return;
    memcpy(&function, payload.data(), sizeof(function));
    if (function != Protocol::Rpc_buffer::NUMBER) return;

    Protocol::Buffer_attr attr{};
    memcpy(&attr, payload.data() + 8, sizeof(attr));
    if (attr.px.w > Protocol::MAX_AREA || attr.px.h > Protocol::MAX_AREA) return;
    if ((uint64_t)attr.px.w * attr.px.h <= MAX_PIXELS) return;
    attr.px.h = (uint32_t)(MAX_PIXELS / attr.px.w);
    if (attr.viewport.h > attr.px.h) attr.viewport.h = attr.px.h;
    memcpy(payload.data() + 8, &attr, sizeof(attr));
}

/* false when the service ended the connection; raw packets name their own number */
bool expect_answer(int fd, unsigned seq, bool raw)
{
    Channel_packet answer;
    switch (Channel_io::receive(fd, answer, ANSWER_TIMEOUT_MS)) {
    case Channel_io::Receive_result::OK:
        check(raw || answer.header.seq == seq || answer.header.seq == 0);
        return true;
    case Channel_io::Receive_result::CLOSED:
        return false;
    case Channel_io::Receive_result::TIMEOUT:
    case Channel_io::Receive_result::MALFORMED:
    case Channel_io::Receive_result::FAILED:
        break;
    }
    __builtin_trap();
}

} /* anonymous namespace */

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static Null_sink sink;
    Tarnic::Log::log().sink(&sink);
    signal(SIGPIPE, SIG_IGN);
    service = new Embedded_service(Service_config());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const *data, size_t size)
{
    Tarnic::Unique_fd connection = service->connect();
    check(connection.valid());
    int const fd = connection.get();

    unsigned seq = 0;
    for (size_t at = 0; at + 2 <= size;) {
        unsigned const op = data[at++];
        unsigned kind     = 0;
        switch (op & 7) {
        case 0:
            kind = Protocol::SESSION_REQUEST;
            break;
        case 1:
            kind = Protocol::UPGRADE;
            break;
        case 2:
            kind = Protocol::CALL;
            break;
        case 3:
            kind = Protocol::CLOSE;
            break;
        case 4:
            kind = data[at++];
            break;
        default:
            kind = 0;
            break;
        }
        if (at >= size) break;
        size_t const length = data[at] < size - at - 1 ? data[at] : size - at - 1;
        std::string payload(reinterpret_cast<char const *>(data) + at + 1, length);
        at += 1 + length;

        parse_directly(payload);

        bool sent      = false;
        bool const raw = (op & 7) >= 5;
        seq++;
        if (raw) {
            if (payload.empty()) break; /* an empty packet ends the connection */
            sent =
                ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) == (ssize_t)payload.size();
        } else {
            tame_buffer_call(payload);
            int fds[3];
            unsigned num_fds = 0;
            if (op & 8) fds[num_fds++] = make_memfd(true);
            if (op & 16) fds[num_fds++] = make_memfd(false);
            if (op & 32) fds[num_fds++] = dup(fd);
            sent = Channel_io::send(fd, kind, seq, payload.data(), payload.size(), fds, num_fds,
                                    ANSWER_TIMEOUT_MS);
            for (unsigned i = 0; i < num_fds; i++) ::close(fds[i]);
        }
        if (!sent || !expect_answer(fd, seq, raw)) break;
    }
    /* the session ends with the connection; wait for it, so that the next input has room */
    connection.reset();
    for (int i = 0; i < 2000 && service->server().sessions(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    /* a session that has ended has given all its RAM back to the service's budget */
    if (!service->server().sessions()) check(service->server().ram_used() == 0);
    return 0;
}
