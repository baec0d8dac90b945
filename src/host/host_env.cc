#include "host/host_env.h"

#include "capture/args.h"
#include "capture/protocol.h"

#include "platform/log.h"

#include <cstring>
#include <string_view>

using Host::Host_env;
using Tarnic::Channel_packet;
using Tarnic::Socket_channel;
namespace Protocol = Capture::Protocol;

namespace {

std::string_view text_of(Tarnic::Text_buffer const &buf)
{
    if (!buf.start) return {};
    return std::string_view(buf.start, strnlen(buf.start, buf.size));
}

Socket_channel *channel_of(Tarnic::Native_capability const &cap)
{
    return static_cast<Socket_channel *>(cap.object());
}

} /* anonymous namespace */

Host_env::Host_env(Capture::Service::Connector &service, Budget budget, int call_timeout_ms)
    : _service(service),
      _budget(budget),
      _timeout_ms(call_timeout_ms)
{}

Host_env::~Host_env()
{
    std::map<unsigned long, Session_entry> left;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        left.swap(_sessions);
    }
    for (auto &[id, entry] : left) {
        Channel_packet answer;
        channel_of(entry.channel)->exchange(Protocol::CLOSE, nullptr, 0, answer);
        channel_of(entry.channel)->shutdown();
    }
}

void Host_env::_charge(unsigned long long ram, unsigned long long caps)
{
    std::lock_guard<std::mutex> guard(_mutex);
    if (ram > _budget.ram - _ram_used) throw Tarnic::Out_of_ram();
    if (caps > _budget.caps - _caps_used) throw Tarnic::Out_of_caps();
    _ram_used += ram;
    _caps_used += caps;
}

void Host_env::_refund(unsigned long long ram, unsigned long long caps)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _ram_used -= ram;
    _caps_used -= caps;
}

unsigned long long Host_env::ram_used()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _ram_used;
}

unsigned long long Host_env::caps_used()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _caps_used;
}

unsigned long Host_env::sessions()
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _sessions.size();
}

Tarnic::Native_capability Host_env::session(Tarnic::Text_buffer service_name, Id id,
                                            Tarnic::Text_buffer args, Tarnic::Affinity const &)
{
    std::string_view const name = text_of(service_name);
    if (name != "Capture") {
        Tarnic::warning("no service named \"", Tarnic::Cstring{name.data(), name.size()}, "\"");
        throw Tarnic::Denied();
    }

    std::string_view const text = text_of(args);
    auto const parsed           = Capture::Service::parse_session_args(text);
    if (!parsed) {
        Tarnic::warning("Capture session request with malformed arguments");
        throw Tarnic::Denied();
    }

    _charge(parsed->ram_quota, parsed->cap_quota);

    auto denied = [&](char const *why) {
        _refund(parsed->ram_quota, parsed->cap_quota);
        Tarnic::warning("Capture session ", why);
        return Tarnic::Denied();
    };

    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_sessions.count(id.value)) {
            _ram_used -= parsed->ram_quota;
            _caps_used -= parsed->cap_quota;
            Tarnic::warning("Capture session id ", id.value, " is in use already");
            throw Tarnic::Denied();
        }
    }

    int const fd = _service.connect();
    if (fd < 0) throw denied("refused: the capture service cannot be reached");

    Tarnic::Native_capability channel(new Socket_channel(fd, _timeout_ms));

    Channel_packet answer;
    long const kind =
        channel_of(channel)->exchange(Protocol::SESSION_REQUEST, text.data(), text.size(), answer);

    if (kind == Protocol::SESSION_REFUSED) {
        uint32_t reason = 0;
        if (answer.header.size >= sizeof(reason)) memcpy(&reason, answer.payload, sizeof(reason));
        Tarnic::warning("Capture session refused by the service: ",
                        Protocol::describe(Protocol::Refusal(reason)));
        throw denied("not created");
    }
    if (kind != Protocol::SESSION_ACCEPTED) {
        channel_of(channel)->shutdown();
        throw denied("refused: the capture service did not answer the request");
    }

    std::lock_guard<std::mutex> guard(_mutex);
    _sessions[id.value] = Session_entry{channel, parsed->ram_quota, parsed->cap_quota};
    return channel;
}

void Host_env::upgrade(Id id, Tarnic::Text_buffer args)
{
    std::string_view const text = text_of(args);
    auto const parsed           = Capture::Service::parse_upgrade_args(text);
    if (!parsed) {
        Tarnic::warning("malformed upgrade of Capture session ", id.value);
        return;
    }

    _charge(parsed->ram_quota, parsed->cap_quota);

    Tarnic::Native_capability channel;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        auto const it = _sessions.find(id.value);
        if (it != _sessions.end()) channel = it->second.channel;
    }
    if (!channel.valid()) {
        _refund(parsed->ram_quota, parsed->cap_quota);
        Tarnic::warning("upgrade of unknown Capture session ", id.value);
        return;
    }

    Channel_packet answer;
    long const kind =
        channel_of(channel)->exchange(Protocol::UPGRADE, text.data(), text.size(), answer);
    if (kind != Protocol::UPGRADED) {
        _refund(parsed->ram_quota, parsed->cap_quota);
        Tarnic::warning("the capture service did not take the upgrade of session ", id.value);
        return;
    }

    std::lock_guard<std::mutex> guard(_mutex);
    auto const it = _sessions.find(id.value);
    if (it != _sessions.end() && it->second.channel == channel) {
        it->second.ram += parsed->ram_quota;
        it->second.caps += parsed->cap_quota;
    } else {
        /* closed meanwhile: the close gave back what it knew of */
        _ram_used -= parsed->ram_quota;
        _caps_used -= parsed->cap_quota;
    }
}

void Host_env::close(Id id)
{
    Session_entry entry{};
    {
        std::lock_guard<std::mutex> guard(_mutex);
        auto const it = _sessions.find(id.value);
        if (it == _sessions.end()) return;
        entry = it->second;
        _sessions.erase(it);
    }

    Channel_packet answer;
    channel_of(entry.channel)->exchange(Protocol::CLOSE, nullptr, 0, answer);
    channel_of(entry.channel)->shutdown();

    _refund(entry.ram, entry.caps);
}
