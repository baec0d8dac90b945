// SPDX-License-Identifier: Apache-2.0
/*
 * The service under a bounded storm of random and half-valid messages
 * (a fixed seed, so every run sends the same): it must keep answering, and
 * a well-behaved client must still be served afterwards. Under the
 * sanitizers the service's log is checked for reports (Service_process).
 */
#include "capture/fixture.h"

#include <random>

using namespace Test;

namespace {

std::string random_text(std::mt19937 &rng, size_t max_len)
{
    static char const alphabet[] = "label=\"x\", ram_quota=36K cap_quota=3 0123456789KMG_,\"";
    std::string text(std::uniform_int_distribution<size_t>(0, max_len)(rng), ' ');
    for (char &c : text) c = alphabet[rng() % (sizeof(alphabet) - 1)];
    return text;
}

std::string random_bytes(std::mt19937 &rng, size_t max_len)
{
    std::string bytes(std::uniform_int_distribution<size_t>(0, max_len)(rng), '\0');
    for (char &c : bytes) c = (char)rng();
    return bytes;
}

/* one message of a random kind: garbage, a framed packet of any kind, or a near-valid request */
void send_random(Raw_client &client, std::mt19937 &rng)
{
    switch (rng() % 6) {
    case 0: {
        std::string const bytes = random_bytes(rng, 600);
        client.send_raw(bytes.data(), bytes.size());
        break;
    }
    case 1:
        client.send((unsigned)(rng() % 40), random_bytes(rng, 200));
        break;
    case 2:
        client.send(Protocol::SESSION_REQUEST, random_text(rng, 170));
        break;
    case 3:
        client.send(Protocol::UPGRADE, random_text(rng, 60));
        break;
    case 4: {
        /* a call with a plausible function number, its arguments often of the right size */
        uint64_t const function = 2 + rng() % 5;
        size_t const exact      = function == 3 ? 32 : function == 5 ? 8 : 0;
        std::string payload(reinterpret_cast<char const *>(&function), 8);
        std::string args = random_bytes(rng, 48);
        if (rng() % 4) args.resize(exact);
        client.send(Protocol::CALL, payload + args);
        break;
    }
    default: {
        /* a well-formed buffer request of a random, sometimes invalid, size */
        unsigned const sizes[] = {0, 1, 7, 64, 640, 1024, 8193, 0xffffffffu};
        unsigned const w = sizes[rng() % 8], h = sizes[rng() % 8];
        uint64_t const function          = Protocol::Rpc_buffer::NUMBER;
        Protocol::Buffer_attr const attr = buffer_attr(w, h);
        std::string payload(reinterpret_cast<char const *>(&function), 8);
        payload.append(reinterpret_cast<char const *>(&attr), sizeof(attr));
        client.send(Protocol::CALL, payload);
        break;
    }
    }
}

} /* anonymous namespace */

TEST(Service, survives_random_messages)
{
    Service_process service;
    std::mt19937 rng(20240611);

    std::unique_ptr<Raw_client> client;
    auto reconnect = [&] {
        client = std::make_unique<Raw_client>(service.socket_path());
        /* half the connections start with a real session, so calls get past the first check */
        if (rng() % 2) client->open_session(client_args("random"));
    };

    unsigned answers = 0, replies = 0;
    for (int i = 0; i < 3000; i++) {
        if (i % 100 == 0) reconnect();
        send_random(*client, rng);

        Raw_client::Answer const a = client->receive(5000);
        if (a.fd >= 0) close(a.fd);
        if (a.result == Channel_io::Receive_result::OK) {
            answers++;
            replies += a.kind == Protocol::REPLY;
            continue;
        }
        /* refusals and floods end connections; anything else means the service hung */
        ASSERT_EQ(a.result, Channel_io::Receive_result::CLOSED) << "message " << i;
        reconnect();
    }
    /* the storm reached past the framing checks into the sessions */
    EXPECT_GT(answers, 1000u);
    EXPECT_GT(replies, 200u);

    Raw_client good(service.socket_path());
    ASSERT_TRUE(good.open_session(client_args("afterwards")));
    EXPECT_EQ(good.buffer_with_upgrades(64, 64).back(), 0);
    EXPECT_TRUE(good.capture_at(0, 0).has_value());
}
