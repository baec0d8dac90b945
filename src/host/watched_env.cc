/*
 * The component's environment as the plug-ins see it.
 */
#include "host/watched_env.h"

using namespace Host;

std::string Host::label_of(Tarnic::Text_buffer args)
{
    std::string text;
    // Stops at the NUL or at size, whichever comes first; a null start gives an empty text.
    for (unsigned long i = 0; args.start && i < args.size && args.start[i]; i++)
        text += args.start[i];

    std::string::size_type const start = text.find("label=\"");
    if (start == std::string::npos) return {};
    // In ram=1, label="fs" start is 7 and end is 16, which leaves 2 characters. Without a closing
    // quote the rest of the text is the label.
    std::string::size_type const end = text.find('"', start + 7);
    return text.substr(start + 7, end == std::string::npos ? std::string::npos : end - start - 7);
}

Tarnic::Native_capability Watched_env::session(Tarnic::Text_buffer service_name, Id id,
                                               Tarnic::Text_buffer args,
                                               Tarnic::Affinity const &affinity)
{
    try {
        return _env.session(service_name, id, args, affinity);
    } catch (Tarnic::Denied const &) {
        // Worded before locking, so the callback never runs with _mutex held.
        std::string reason = _why_denied(label_of(args));
        std::lock_guard<std::mutex> guard(_mutex);
        _refusal.swap(reason);
        throw;
    }
}

std::string Watched_env::take_refusal()
{
    std::lock_guard<std::mutex> guard(_mutex);
    std::string reason;
    // The swap also empties the stored reason, so a refusal is handed out once.
    reason.swap(_refusal);
    return reason;
}
