// SPDX-License-Identifier: Apache-2.0
#include "capture/portal/portal_session.h"

#include "capture/portal/outside_text.h"
#include "capture/portal/restore_token.h"
#include "capture/view/source.h"

#include "platform/log.h"

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace Capture::Service {

namespace {

// Takes a screen cast from an unopened bus to a PipeWire descriptor, in steps the constructor runs
// in a fixed order. Each step stores what a later one needs: the bus and _sender, then _version
// and _cursor_mode, then _handle, then _node and _position, last _remote. CreateSession,
// SelectSources and Start go through _request_call, which sends the call and processes the bus
// itself until the Response signal comes; the property reads and OpenPipeWireRemote are answered
// directly. A step that cannot go on throws through _fail, and _close then gives up the session
// and the bus.
char const *const DESKTOP      = "org.freedesktop.portal.Desktop";
char const *const DESKTOP_PATH = "/org/freedesktop/portal/desktop";
char const *const SCREEN_CAST  = "org.freedesktop.portal.ScreenCast";

// Source types and cursor modes are bits of two separate masks, and the last value is a
// persist_mode, so equal numbers do not clash. AvailableSourceTypes 3, for one, means both
// monitors and windows.
enum : uint32_t {
    MONITOR               = 1,
    WINDOW                = 2,
    CURSOR_HIDDEN         = 1,
    CURSOR_EMBEDDED       = 2,
    PERSIST_UNTIL_REVOKED = 2
};

/* the first portal version that keeps a cast (persist_mode, restore_token) */
enum : uint32_t { PERSIST_VERSION = 4 };

struct Message_unref
{
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, Message_unref>;

// Frees the strings sd-bus puts into the error. A message built with error_text for _fail outlives
// them, since it is copied into the exception before unwinding reaches the guard.
struct Error_guard
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Error_guard() { sd_bus_error_free(&error); }
};

std::string error_text(sd_bus_error const &e)
{
    std::string text = outside_text(e.name ? e.name : "error");
    if (e.message && *e.message) text += ": " + outside_text(e.message);
    return text;
}

bool portal_missing(sd_bus_error const &e)
{
    return sd_bus_error_has_name(&e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(&e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

// A portal may refuse to read a property of an interface it lacks in several ways, InvalidArgs
// among them, so these error names all count as one answer.
bool interface_missing(sd_bus_error const &e)
{
    return sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_INTERFACE) ||
           sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_PROPERTY) ||
           sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_METHOD) ||
           sd_bus_error_has_name(&e, SD_BUS_ERROR_UNKNOWN_OBJECT) ||
           sd_bus_error_has_name(&e, SD_BUS_ERROR_INVALID_ARGS);
}

/*
 * Walk an a{sv}: fn(key, message) for each entry, with the message at the
 * variant; fn reads it (entering and leaving it) and answers true, or
 * answers false to have it skipped.
 */
template <typename FN>
void for_each_entry(sd_bus_message *m, FN const &fn)
{
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        char const *key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return;
        // An entry can be left only once it is read to its end. An fn that answers false must not
        // have moved the message, or the skip finds no variant.
        if (!fn(std::string(key), m) && sd_bus_message_skip(m, "v") < 0) return;
        if (sd_bus_message_exit_container(m) < 0) return;
    }
    sd_bus_message_exit_container(m);
}

/* a variant holding a string or an object path, read; false when it holds neither */
bool read_text(sd_bus_message *m, std::string &text)
{
    char type            = 0;
    char const *contents = nullptr;
    // Peeking does not move the message, so for_each_entry can still skip a variant of another
    // type after the false.
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents)
        return false;
    if (strcmp(contents, "s") != 0 && strcmp(contents, "o") != 0) return false;
    char const *value = nullptr;
    if (sd_bus_message_enter_container(m, 'v', contents) <= 0 ||
        sd_bus_message_read_basic(m, contents[0], &value) < 0)
        return false;
    text = value ? value : "";
    sd_bus_message_exit_container(m);
    return true;
}

/* the Response of a Request */
struct Answer
{
    bool arrived  = false;
    uint32_t code = 0;
    Message results{};

    static int on_response(sd_bus_message *m, void *data, sd_bus_error *)
    {
        auto &a       = *static_cast<Answer *>(data);
        uint32_t code = 0;
        // The first readable Response wins and a later one is ignored. One without a leading code
        // leaves arrived false, so the caller waits on until its deadline.
        if (a.arrived || sd_bus_message_read(m, "u", &code) < 0) return 0;
        a.code    = code;
        // sd-bus drops its own reference after the callback, so one is taken to keep the results.
        // Reading the code has moved the message to the a{sv}, where for_each_entry has to start.
        a.results = Message(sd_bus_message_ref(m));
        a.arrived = true;
        return 0;
    }
};

// Leaves the array open: the caller appends its own options and must close the container. The
// handle_token makes the portal put the Request at the path _request_call subscribed to.
void append_options_start(sd_bus_message *m, char const *token)
{
    sd_bus_message_open_container(m, 'a', "{sv}");
    sd_bus_message_append(m, "{sv}", "handle_token", "s", token);
}

} /* anonymous namespace */

Portal_session::Portal_session(Portal_request request) : _request(std::move(request))
{
    try {
        _connect();
        _check_portal();
        _create_session();
        _select_sources();
        _start();
        _open_remote();
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the session and
        // the bus are given up here.
        _close();
        throw;
    }
}

Portal_session::~Portal_session() { _close(); }

// Without a handle there is no session to close, as after a failed _connect or _check_portal, and
// only the bus is dropped. A failed Close is just logged, since this runs in the destructor and
// while another failure is on its way.
void Portal_session::_close()
{
    if (_bus && !_handle.empty()) {
        Error_guard e;
        /* a portal that ended a request has closed its session already */
        if (sd_bus_call_method(_bus, DESKTOP, _handle.c_str(), "org.freedesktop.portal.Session",
                               "Close", &e.error, nullptr, "") < 0 &&
            !sd_bus_error_has_name(&e.error, SD_BUS_ERROR_UNKNOWN_METHOD) &&
            !sd_bus_error_has_name(&e.error, SD_BUS_ERROR_UNKNOWN_OBJECT))
            Tarnic::warning(_request.prefix.c_str(), "closing the portal's session failed (",
                            error_text(e.error).c_str(), ")");
    }
    _handle.clear();
    if (_bus) sd_bus_flush_close_unref(_bus);
    _bus = nullptr;
}

void Portal_session::_connect()
{
    int const r = sd_bus_open_user(&_bus);
    if (r < 0) {
        _bus                      = nullptr;
        char const *const address = getenv("DBUS_SESSION_BUS_ADDRESS");
        _fail("no D-Bus session bus (" +
              (address && *address ? "DBUS_SESSION_BUS_ADDRESS " + outside_text(address)
                                   : std::string("DBUS_SESSION_BUS_ADDRESS is not set")) +
              ": " + strerror(-r) + ")");
    }
    // sd-bus counts in microseconds: 10000 ms become 10000000. The limit holds for calls that pass
    // none of their own: the property reads, OpenPipeWireRemote and Close.
    sd_bus_set_method_call_timeout(_bus, (uint64_t)STEP_TIMEOUT_MS * 1000);
    char const *unique = nullptr;
    if (sd_bus_get_unique_name(_bus, &unique) < 0 || !unique || unique[0] != ':')
        _fail("the session bus gave no name");
    // Skips the colon and replaces dots, which an object path cannot contain: ":1.42" becomes
    // "1_42". The portal builds its request paths from the same text, so a difference here would
    // leave the Response unheard.
    for (char const *c = unique + 1; *c; c++) _sender += *c == '.' ? '_' : *c;
}

void Portal_session::_fail(std::string const &why) { throw Capture_error(_request.prefix + why); }

/* the portal answers, has ScreenCast and casts what is asked for; then the steps */
void Portal_session::_check_portal()
{
    // One guard serves all three reads: a failed read throws, so no error is set when the next
    // begins.
    Error_guard e;
    uint32_t version = 0, types = 0, cursors = 0;
    auto get = [&](char const *property, uint32_t &value) {
        if (sd_bus_get_property_trivial(_bus, DESKTOP, DESKTOP_PATH, SCREEN_CAST, property,
                                        &e.error, 'u', &value) >= 0)
            return;
        if (portal_missing(e.error))
            _fail("no desktop portal on the session bus (" + error_text(e.error) + ")");
        if (interface_missing(e.error))
            _fail("the desktop portal has no ScreenCast (" + error_text(e.error) + ")");
        _fail("the desktop portal did not answer (" + error_text(e.error) + ")");
    };
    get("version", version);
    get("AvailableSourceTypes", types);
    get("AvailableCursorModes", cursors);
    if (_request.window && !(types & WINDOW))
        _fail(std::string("the desktop portal casts no windows (it casts ") +
              (types & MONITOR ? "monitors only)" : "neither monitors nor windows)"));
    if (!_request.window && !(types & MONITOR)) _fail("the desktop portal casts no monitors");
    _version     = version;
    _cursor_mode = CURSOR_HIDDEN;
    if (_request.cursor) {
        if (cursors & CURSOR_EMBEDDED)
            _cursor_mode = CURSOR_EMBEDDED;
        else
            Tarnic::warning(_request.prefix.c_str(),
                            "the desktop portal cannot embed the cursor; it is left out");
    }
}

// Subscribes, sends the call, then processes the bus on this thread until on_response fills answer
// or the time is up. The returned message is the caller's to unref; the steps below wrap it in a
// Message.
sd_bus_message *Portal_session::_request_call(
    char const *method, int timeout_ms,
    std::function<void(sd_bus_message *, char const *token)> const &append)
{
    std::string const token =
        "tarnic" + std::to_string(getpid()) + "_" + std::to_string(++_requests);
    std::string const path = "/org/freedesktop/portal/desktop/request/" + _sender + "/" + token;

    /* subscribed before the call, so that a quick Response cannot be missed */
    Answer answer;
    sd_bus_slot *slot = nullptr;
    if (sd_bus_match_signal(_bus, &slot, DESKTOP, path.c_str(), "org.freedesktop.portal.Request",
                            "Response", Answer::on_response, &answer) < 0)
        _fail(std::string("cannot subscribe to the answer of ") + method);
    // Declared after answer and so destroyed before it: the match is gone before the object
    // on_response writes to, also when _fail leaves early.
    std::unique_ptr<sd_bus_slot, sd_bus_slot *(*)(sd_bus_slot *)> const slot_guard(
        slot, sd_bus_slot_unref);

    sd_bus_message *raw = nullptr;
    if (sd_bus_message_new_method_call(_bus, &raw, DESKTOP, DESKTOP_PATH, SCREEN_CAST, method) < 0)
        _fail(std::string("cannot call ") + method);
    Message const call(raw);
    append(call.get(), token.c_str());

    Error_guard e;
    sd_bus_message *reply_raw = nullptr;
    // The reply only tells that the portal took the request; the outcome is in the Response. One
    // that arrives during this call is queued by sd-bus and reaches on_response through
    // sd_bus_process below.
    if (sd_bus_call(_bus, call.get(), (uint64_t)STEP_TIMEOUT_MS * 1000, &e.error, &reply_raw) < 0) {
        if (portal_missing(e.error))
            _fail("no desktop portal on the session bus (" + error_text(e.error) + ")");
        _fail(std::string("the desktop portal refused ") + method + " (" + error_text(e.error) +
              ")");
    }
    Message const reply(reply_raw);

    // Counted from the reply, so the call's own wait of up to STEP_TIMEOUT_MS comes on top of
    // timeout_ms.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!answer.arrived) {
        int const r = sd_bus_process(_bus, nullptr);
        if (r < 0) _fail(std::string("the session bus went away during ") + method);
        // Something was handled, perhaps the Response itself, and more may be queued, so the
        // condition is checked again before waiting.
        if (r > 0) continue;
        auto const left = std::chrono::duration_cast<std::chrono::microseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            _fail(std::string("the desktop portal did not answer ") + method + " within " +
                  std::to_string(timeout_ms / 1000) + " s");
        if (sd_bus_wait(_bus, (uint64_t)left.count()) < 0)
            _fail(std::string("the session bus went away during ") + method);
    }

    if (answer.code == 1) _fail(std::string("the user refused the screen cast (") + method + ")");
    if (answer.code != 0) {
        std::string reason;
        // The first entry that holds text becomes the reason, as "key: text"; entries of other
        // types are skipped. Code 2 goes unnumbered in the message, while a 3 would add "(response
        // 3)".
        for_each_entry(answer.results.get(), [&](std::string const &key, sd_bus_message *m) {
            std::string text;
            if (!read_text(m, text)) return false;
            if (reason.empty()) reason = key + ": " + outside_text(text);
            return true;
        });
        _fail(std::string("the desktop portal failed ") + method +
              (answer.code == 2 ? "" : " (response " + std::to_string(answer.code) + ")") +
              (reason.empty() ? "" : " (" + reason + ")"));
    }
    return answer.results.release();
}

void Portal_session::_create_session()
{
    std::string const token = "tarnic" + std::to_string(getpid());
    Message const results(_request_call(
        "CreateSession", STEP_TIMEOUT_MS, [&](sd_bus_message *m, char const *handle_token) {
            append_options_start(m, handle_token);
            sd_bus_message_append(m, "{sv}", "session_handle_token", "s", token.c_str());
            sd_bus_message_close_container(m);
        }));
    // The && keeps read_text away from other keys, so the message still stands at their variant
    // when they are skipped.
    for_each_entry(results.get(), [&](std::string const &key, sd_bus_message *m) {
        return key == "session_handle" && read_text(m, _handle);
    });
    if (_handle.empty()) _fail("the desktop portal made no session");
}

void Portal_session::_select_sources()
{
    std::string const token = read_restore_token(_request.token_file);
    // Below version 4 neither persist_mode nor restore_token is sent, whatever token was read.
    bool const persist      = _version >= PERSIST_VERSION;
    Message const results(_request_call(
        "SelectSources", PERSON_TIMEOUT_MS, [&](sd_bus_message *m, char const *handle_token) {
            sd_bus_message_append(m, "o", _handle.c_str());
            append_options_start(m, handle_token);
            sd_bus_message_append(m, "{sv}", "types", "u",
                                  (uint32_t)(_request.window ? WINDOW : MONITOR));
            // Asks for a single source, which fits _start: it uses the first stream only.
            sd_bus_message_append(m, "{sv}", "multiple", "b", 0);
            sd_bus_message_append(m, "{sv}", "cursor_mode", "u", _cursor_mode);
            if (persist) {
                sd_bus_message_append(m, "{sv}", "persist_mode", "u",
                                      (uint32_t)PERSIST_UNTIL_REVOKED);
                if (!token.empty())
                    sd_bus_message_append(m, "{sv}", "restore_token", "s", token.c_str());
            }
            sd_bus_message_close_container(m);
        }));
}

void Portal_session::_start()
{
    Message const results(
        _request_call("Start", PERSON_TIMEOUT_MS, [&](sd_bus_message *m, char const *handle_token) {
            sd_bus_message_append(m, "os", _handle.c_str(), "");
            append_options_start(m, handle_token);
            sd_bus_message_close_container(m);
        }));
    bool streams = false;
    std::string token;
    for_each_entry(results.get(), [&](std::string const &key, sd_bus_message *m) {
        if (key == "restore_token") return read_text(m, token);
        if (key != "streams" || streams) return false;
        /* the first stream's node: v a(ua{sv}) */
        if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") <= 0) return false;
        if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") > 0) {
            if (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
                // True only once a node id was read, so an empty list or an unreadable entry ends
                // in the _fail below.
                streams = sd_bus_message_read(m, "u", &_node) >= 0;
                // The properties are walked to their end because the struct cannot be left before
                // it. Without a position, _position keeps its initial value.
                for_each_entry(m, [&](std::string const &property, sd_bus_message *v) {
                    int32_t x = 0, y = 0;
                    if (property != "position" ||
                        sd_bus_message_enter_container(v, 'v', "(ii)") <= 0)
                        return false;
                    if (sd_bus_message_read(v, "(ii)", &x, &y) >= 0) _position = {x, y};
                    sd_bus_message_exit_container(v);
                    return true;
                });
                sd_bus_message_exit_container(m);
            }
            // Further streams are passed over, since sd-bus refuses to leave an array that still
            // has elements.
            while (sd_bus_message_skip(m, "(ua{sv})") > 0) {}
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        return true;
    });
    if (!streams) _fail("the desktop portal started a cast without a stream");

    if (token.empty() || _request.token_file.empty()) return;
    std::string why;
    // Only a warning, since the cast has started; what is lost is the token for a later one.
    if (!keep_restore_token(_request.token_file, token, why))
        Tarnic::warning(_request.prefix.c_str(),
                        "the portal's restore token is not kept: ", why.c_str());
}

void Portal_session::_open_remote()
{
    Error_guard e;
    sd_bus_message *raw = nullptr;
    // The reply itself carries the descriptor, so no Request is involved. The closing 0 is the
    // number of options in the a{sv}.
    if (sd_bus_call_method(_bus, DESKTOP, DESKTOP_PATH, SCREEN_CAST, "OpenPipeWireRemote", &e.error,
                           &raw, "oa{sv}", _handle.c_str(), 0) < 0)
        _fail("the desktop portal gave no PipeWire remote (" + error_text(e.error) + ")");
    Message const reply(raw);
    int fd = -1;
    if (sd_bus_message_read(reply.get(), "h", &fd) < 0 || fd < 0)
        _fail("the desktop portal gave no PipeWire remote");
    // The duplicate outlives reply, which closes its own descriptor when this function ends. The 3
    // keeps the number clear of the standard streams, and CLOEXEC keeps it from programs started
    // by exec.
    _remote.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3)); /* the message owns `fd` */
    if (!_remote) _fail("cannot keep the PipeWire remote (" + std::string(strerror(errno)) + ")");
}

} /* namespace Capture::Service */
