// SPDX-License-Identifier: Apache-2.0
#include "plugin/connection.h"

#include "platform/log.h"
#include "util/byte_count.h"

using Tarnic::Connection_base;
using Tarnic::Native_capability;

// Turns session and upgrade requests into argument texts and sends them to the environment under
// the id taken at construction. Byte counts print in the largest unit that divides them exactly:
// 1228800 becomes "1200K", while 1025 stays "1025".
void Tarnic::Number_of_bytes::print(Output &out) const
{
    Tarnic::print(out, byte_count_text(value).text);
}

/* a text as the environment takes it: its length plus the NUL, at most `limit` bytes */
static Tarnic::Text_buffer text_buffer(char const *text, unsigned long limit)
{
    // A text longer than `limit` - 1 characters is cut and passed without its NUL.
    unsigned long const size = Tarnic::strlen(text) + 1;
    return {text, size < limit ? size : limit};
}

Connection_base::Connection_base(Env &env)
    : _env(env),
      _id_space_element(_parent_client, env.id_space())
{}

Native_capability Connection_base::_session(char const *service, Session_label const &label,
                                            Ram_quota ram, Cap_quota caps, Affinity const &affinity,
                                            Session_args const &args)
{
    // The extra arguments stand last, so an overlong text loses those first; a label near its own
    // limit can push out the quotas too.
    String<160> const text("label=\"", label.text(), "\", ram_quota=", Number_of_bytes{ram.value},
                           ", cap_quota=", caps.value, ", ", args.text());

    if (text.size() == text.capacity()) warning("truncated arguments of ", service, " session");

    try {
        return _env.session(text_buffer(service, 64), id(), text_buffer(text.text(), 160),
                            affinity);
    } catch (...) {
        error(service, "-session creation failed (", text.text(), ")");
        // Rethrowing keeps the exception's type, by which callers can tell a refusal from other
        // failures.
        throw;
    }
}

void Connection_base::upgrade(Session::Resources const &resources)
{
    // Two 20-digit values make 10 + 20 + 12 + 20 = 62 characters, so 80 bytes hold the text uncut.
    String<80> const text("ram_quota=", Number_of_bytes{resources.ram_quota.value},
                          ", cap_quota=", resources.cap_quota.value);

    _env.upgrade(id(), text_buffer(text.text(), 160));
}
