// SPDX-License-Identifier: Apache-2.0
#include "support/recording_env.h"

#include <cstring>

using namespace Tarnic;
using namespace Test;
using Tarnic::Native_capability;
using Tarnic::Region_map;

// Calls are recorded under a mutex and answered from queues that script methods fill and each
// matching call drains from the front. An empty queue means default behaviour: the region map
// forwards to its real mapper, a session gets the shared session object, upgrades and closes just
// return. Scripted functions and the real mapper run with the mutex released, so they may call
// back into the recorder. The query methods return copies, which later calls don't change.
void Recording_region_map::script_error(Attach_error error)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _errors.push_back(error);
}

Region_map::Attach_result Recording_region_map::attach(Dataspace_capability ds, Attr const &attr)
{
    std::optional<Attach_error> error;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (!_errors.empty()) {
            error = _errors.front();
            _errors.pop_front();
        }
    }
    // A scripted error never reaches the real mapper, so nothing is mapped then. The mapping runs
    // between two separate lock scopes, so concurrent attaches are recorded in the order they
    // finish.
    Attach_result const result =
        error ? Attach_result{false, {nullptr, 0}, *error} : _real.attach(ds, attr);

    std::lock_guard<std::mutex> guard(_mutex);
    // Failed attaches are recorded too, with ok false and a null start, so the list shows attempts
    // as well as mappings.
    _attaches.push_back({ds.object(), attr, result.ok, result.ok ? result.range.start : nullptr});
    return result;
}

void Recording_region_map::detach(void *start)
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Recorded before the real detach, so the entry already exists while the unmapping is
        // under way.
        _detaches.push_back(start);
    }
    _real.detach(start);
}

std::vector<Recording_region_map::Attach> Recording_region_map::attaches() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _attaches;
}

std::vector<void *> Recording_region_map::detaches() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _detaches;
}

std::string Recording_env::Request::text() const
{
    switch (kind) {
    case Kind::SESSION:
        return "session " + service + " #" + std::to_string(id) + " " + args;
    case Kind::UPGRADE:
        return "upgrade #" + std::to_string(id) + " " + args;
    case Kind::CLOSE:
        return "close #" + std::to_string(id);
    }
    return "?";
}

std::ostream &Test::operator<<(std::ostream &out, Recording_env::Request const &request)
{
    return out << request.text();
}

std::string Recording_env::_text(Text_buffer const &buffer)
{
    if (!buffer.start) return "";
    // The text ends at the first NUL or at the buffer size: "ab\0cd" with size 5 gives "ab", and a
    // buffer without NUL is not read past its size.
    return std::string(buffer.start, strnlen(buffer.start, buffer.size));
}

void Recording_env::script_session(Native_capability cap)
{
    std::lock_guard<std::mutex> guard(_mutex);
    // The empty thrower marks this entry as a plain answer; session() tests it to choose between
    // returning and calling.
    _session_script.push_back({cap, {}});
}

void Recording_env::script_session_thrower(Thrower thrower)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _session_script.push_back({Native_capability(), std::move(thrower)});
}

void Recording_env::script_close(Thrower fn)
{
    std::lock_guard<std::mutex> guard(_mutex);
    _close_script.push_back(std::move(fn));
}

std::vector<Recording_env::Request> Recording_env::requests() const
{
    std::lock_guard<std::mutex> guard(_mutex);
    return _requests;
}

std::vector<Recording_env::Request> Recording_env::requests(Request::Kind kind) const
{
    std::vector<Request> out;
    // Filters the copy made by the other overload. That one takes the mutex itself, so holding it
    // here would deadlock.
    for (Request const &r : requests())
        if (r.kind == kind) out.push_back(r);
    return out;
}

std::string Recording_env::journal() const
{
    std::string out;
    for (Request const &r : requests()) out += r.text() + "\n";
    return out;
}

void Recording_env::clear_requests()
{
    std::lock_guard<std::mutex> guard(_mutex);
    _requests.clear();
}

Native_capability Recording_env::session(Text_buffer service_name, Id id, Text_buffer args,
                                         Affinity const &affinity)
{
    Request request{Request::Kind::SESSION, id.value};
    request.service       = _text(service_name);
    request.service_size  = service_name.size;
    request.args          = _text(args);
    request.args_size     = args.size;
    request.affinity      = affinity;
    // Looked up at request time, because the id may have left the id space by the time a test
    // reads the record.
    request.id_registered = _id_space.contains(id);

    // Preset to the environment's own object; a scripted entry replaces the capability and the
    // thrower together.
    Session_answer answer{_session_object, {}};
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (!_session_script.empty()) {
            answer = _session_script.front();
            _session_script.pop_front();
        }
    }

    /* a thrower that returns leaves the request answered with an invalid capability */
    if (answer.thrower) {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            // Stored before the thrower runs, since an exception would skip any later recording;
            // the answer field stays null.
            _requests.push_back(request);
        }
        answer.thrower();
        return Native_capability();
    }

    request.answer = answer.cap.object();
    std::lock_guard<std::mutex> guard(_mutex);
    _requests.push_back(request);
    return answer.cap;
}

void Recording_env::upgrade(Id id, Text_buffer args)
{
    Request request{Request::Kind::UPGRADE, id.value};
    request.args          = _text(args);
    request.args_size     = args.size;
    request.id_registered = _id_space.contains(id);

    Thrower thrower;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        // Recording and taking the script entry share one lock scope, so concurrent upgrades use
        // up entries in the order they are recorded.
        _requests.push_back(request);
        if (!_upgrade_script.empty()) {
            thrower = std::move(_upgrade_script.front());
            _upgrade_script.pop_front();
        }
    }
    if (thrower) thrower();
}

void Recording_env::close(Id id)
{
    Request request{Request::Kind::CLOSE, id.value};
    request.id_registered = _id_space.contains(id);

    Thrower fn;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _requests.push_back(request);
        if (!_close_script.empty()) {
            fn = std::move(_close_script.front());
            _close_script.pop_front();
        }
    }
    // Runs unlocked and after recording, so the function can call requests() or journal() and
    // already find this close there.
    if (fn) fn();
}
