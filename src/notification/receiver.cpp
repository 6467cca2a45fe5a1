/*
 * Runs the hook endpoint on one thread: it binds the first port that works, publishes it, has the
 * hook entries re-pointed if needed, then takes requests from the HTTP server one at a time. Each
 * request passes through a fixed chain of checks (path, method, browser headers, body, JSON, event
 * type), and the first that fails decides the reply. Console output traces the steps along the
 * way. A receiver started with a handle shares a mutex-guarded state with its thread, which
 * carries readiness and the bound port one way and the stop request the other. The detached
 * variant runs the same code with a null state.
 */
#include "notification/receiver.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/text.hpp"
#include "core/typed.hpp"
#include "notification/commands.hpp"

namespace tw::notification {

std::atomic<std::uint16_t> NOTIFICATION_PORT{0};

// The body of a hook call.
struct ClaudeNotification {
    std::string event_type;
    std::optional<std::string> message;
};

}  // namespace tw::notification

// Maps the JSON keys to the members, so "eventType" fills event_type. The specialization has to
// stand outside tw::notification and ahead of handle(), whose from_text call uses it.
template <>
struct tw::json::Record<tw::notification::ClaudeNotification> {
    static constexpr std::string_view name = "ClaudeNotification";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("eventType", &tw::notification::ClaudeNotification::event_type),
                        tw::json::field("message", &tw::notification::ClaudeNotification::message));
};

namespace tw::notification {

namespace {

// Binding any other port triggers the hook update in run_receiver. The console messages there
// spell this number out, and several texts spell out the path below, so a change here must be
// repeated in them.
constexpr std::uint16_t kPreferredPort = 58721;
constexpr std::string_view kPath = "/tidewick";
constexpr std::string_view kTitle = "Claude Code";

// The default notification body of each known event type.
std::optional<std::string_view> default_body(std::string_view event_type) {
    if (event_type == "Notification") return std::string_view("Claude Code needs your attention");
    if (event_type == "Stop") return std::string_view("Task completed");
    return std::nullopt;
}

// Every reply that handle() sends is built here, so the error replies carry the CORS header too.
http::Reply plain_reply(unsigned status, std::string body) {
    http::Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=UTF-8"}, {"Access-Control-Allow-Origin", "*"}};
    r.body = std::move(body);
    return r;
}

// One request, from its head to its reply.
void handle(http::Request& req, DesktopNotifier* notifier, const Console& console) {
    const std::string& method = req.method();
    const std::string& target = req.target();
    console.out("");
    console.out("📥 Received " + method + " request from " +
                (req.peer() ? "Some(" + *req.peer() + ")" : std::string("None")));
    console.out("📍 Request URL: " + target);

    // The comparison is exact on the target as received, so "/tidewick?x=1" also gets 404. It
    // comes before the method checks, so a preflight for another path is a 404 as well.
    if (target != kPath) {
        console.out("⚠️  Invalid path: " + target + ". Expected /tidewick");
        req.respond(plain_reply(404, "Invalid path. Expected /tidewick"));
        return;
    }
    // Must stay ahead of the Origin check, because a browser's preflight carries Origin itself and
    // would otherwise get 403.
    if (method == "OPTIONS") {
        console.out("✅ Handling CORS preflight (OPTIONS) request");
        http::Reply r = plain_reply(200, "OK");
        r.headers.emplace_back("Access-Control-Allow-Methods", "POST, OPTIONS");
        r.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
        req.respond(r);
        return;
    }
    if (method != "POST") {
        console.out("⚠️  Method not allowed: " + method);
        req.respond(plain_reply(405, "Method not allowed"));
        return;
    }

    // Browsers name the page behind a request (Origin, and Sec-Fetch-Site in newer ones); the hook
    // command (curl) sends neither. Without this check any web page could post a hook call as
    // text/plain, which needs no preflight, and show a notification with a text of its choosing.
    for (const char* field : {"Origin", "Sec-Fetch-Site"}) {
        // The mere presence of the field refuses the request, even with an empty value. The body
        // is still unread here, so the server closes the connection after the reply.
        if (const std::optional<std::string> value = req.header(field)) {
            console.err("⚠️  Refused a request sent by a web page (" + std::string(field) + ": " + *value + ")");
            req.respond(plain_reply(403, "Requests from web pages are not accepted"));
            return;
        }
    }

    // Blocks the only serving thread, so later requests stay queued until this body is complete,
    // fails or times out.
    http::BodyRead read = req.read_body();
    if (read.outcome == http::BodyRead::Outcome::TooLarge) {
        console.err("❌ Failed to read request body: " + read.error);
        req.respond(plain_reply(413, "Request body too large"));
        return;
    }
    if (read.outcome == http::BodyRead::Outcome::Failed) {
        console.err("❌ Failed to read request body: " + read.error);
        req.respond(plain_reply(400, "Error reading body"));
        return;
    }
    const std::string& body = read.body;
    // The body arrives as raw bytes; checking it here keeps invalid text away from the console and
    // the JSON parser.
    if (!tw::text::is_valid_utf8(body)) {
        console.err("❌ Failed to read request body: stream did not contain valid UTF-8");
        req.respond(plain_reply(400, "Error reading body"));
        return;
    }
    console.out("📦 Request body: " + body);

    Result<ClaudeNotification> parsed = tw::json::from_text<ClaudeNotification>(body);
    if (!parsed.ok()) {
        console.err("❌ Failed to parse notification JSON: " + parsed.error());
        console.err("   Raw content: " + body);
        req.respond(plain_reply(400, "Invalid JSON"));
        return;
    }
    const ClaudeNotification& n = parsed.value();
    console.out("✅ Parsed notification - Event: " + n.event_type + ", Message: " +
                (n.message ? "Some(" + tw::text::debug_quoted(*n.message) + ")" : std::string("None")));

    // Also serves as the check for known event types, so an unknown type is refused even when it
    // brings its own message. With "Stop" and no message the text is "Task completed"; with "Stop"
    // and "Done" it is "Done".
    const std::optional<std::string_view> fallback = default_body(n.event_type);
    if (!fallback) {
        console.err("⚠️  Unknown event type: " + n.event_type);
        req.respond(plain_reply(400, "Unknown event type"));
        return;
    }
    const std::string text = n.message ? *n.message : std::string(*fallback);
    console.out("🔔 Sending desktop notification - Title: " + std::string(kTitle) + ", Body: " + text);

    // Starts as an error so that a null notifier takes the failure path below without a case of
    // its own.
    tw::Status shown = tw::Error{"no notification service"};
    if (notifier != nullptr) {
        // An exception becomes a failed status here; if it escaped to run_receiver's loop, the
        // request would be dropped without a reply.
        try {
            shown = notifier->show(std::string(kTitle), text);
        } catch (const std::exception& e) {
            shown = tw::Error{e.what()};
        }
    }
    if (!shown.ok()) {
        console.err("❌ Failed to send notification: " + shown.error());
    } else {
        console.out("✅ Desktop notification sent successfully");
    }
    // The caller gets 200 whether or not the notification was shown; a failure appears on the
    // console only.
    req.respond(plain_reply(200, "OK"));
}

// Formats the ports for the failure message: 58721 and 58722 give "[58721, 58722]", an empty list
// gives "[]".
std::string port_list(const std::vector<std::uint16_t>& ports) {
    std::string s = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) s += ", ";
        s += std::to_string(ports[i]);
    }
    return s + "]";
}

}  // namespace

// The mutex guards ready, port, stop_requested and server. The thread member is set by
// start_receiver and joined by stop() without the lock.
struct ReceiverHandle::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false;
    std::uint16_t port = 0;
    bool stop_requested = false;
    // Points at a local variable of run_receiver, so it may be used only while holding the mutex.
    http::Server* server = nullptr;  // set while serving
    std::thread thread;
};

namespace {

void signal_ready(ReceiverHandle::State* state, std::uint16_t port, http::Server* server) {
    if (state == nullptr) return;
    {
        std::lock_guard lock(state->mutex);
        state->ready = true;
        state->port = port;
        state->server = server;
        // Covers a stop() that came before the server was published: it found no server to close,
        // so the close happens here and the serving loop ends at once.
        if (server != nullptr && state->stop_requested) server->close();
    }
    state->cv.notify_all();
}

// Binds, announces, re-points the hooks if needed, then serves until the stream of requests ends.
void run_receiver(const std::shared_ptr<DesktopNotifier>& notifier, const ReceiverOptions& options,
                  ReceiverHandle::State* state) {
    const Console& console = options.console;
    http::Server server(options.limits);

    std::uint16_t bound = 0;
    for (std::uint16_t port : options.ports) {
        // One server object tries the ports in turn, which works because listen() may be called
        // again after a failure. If 58721 is taken and 58722 is free, bound becomes 58722.
        tw::Status listening = server.listen("127.0.0.1", port);
        if (!listening.ok()) {
            console.err("⚠️  Port " + std::to_string(port) + " is busy: " + listening.error());
            continue;
        }
        bound = server.local_port();
        break;
    }
    if (bound == 0) {
        console.err("❌ Failed to start notification server: All ports are in use");
        console.err("   Tried ports: " + port_list(options.ports));
        console.err("   Please close other applications using these ports and restart.");
        signal_ready(state, 0, nullptr);
        return;
    }

    // Stored before the hook update, so a reader can see the port while the entries are still
    // being re-pointed; wait_ready() returns only afterwards. When no port could be bound, the
    // published value is left untouched.
    options.published_port->store(bound);
    const std::string port_text = std::to_string(bound);
    console.out("🚀 Notification server started on http://127.0.0.1:" + port_text);
    console.out("📡 Waiting for notifications from Claude Code...");
    console.out("💡 Configure your Claude Code hooks to send notifications to: http://127.0.0.1:" + port_text +
                "/tidewick");
    if (bound != kPreferredPort && !options.keep_hooks.empty()) {
        console.err("⚠️  Port changed from 58721 to " + port_text + ", hooks configuration left as it is: " +
                    options.keep_hooks);
    } else if (bound != kPreferredPort) {
        console.out("⚙️  Port changed from 58721 to " + port_text + ", updating hooks configuration...");
        tw::Status updated = tw::Error{"no hook updater"};
        // An exception that left this thread's function would end the process, so a throwing
        // updater is reported like a failed one and serving goes on.
        try {
            updated = options.update_hooks ? options.update_hooks(bound) : update_hooks_port(bound);
        } catch (const std::exception& e) {
            updated = tw::Error{e.what()};
        }
        if (!updated.ok()) console.err("⚠️  Failed to update hooks: " + updated.error());
    }
    signal_ready(state, bound, &server);

    // The request lives for one pass of the loop, so it is gone before the server is destroyed, as
    // the server requires.
    while (std::optional<http::Request> request = server.next()) {
        try {
            handle(*request, notifier.get(), console);
        } catch (const std::exception&) {
            // Nothing a single request does may end the loop; the request is dropped and its
            // connection closed.
        }
    }

    // Withdraws the pointer before the local server is destroyed. Taking the mutex also waits out
    // a stop() that is still inside close().
    if (state != nullptr) {
        std::lock_guard lock(state->mutex);
        state->server = nullptr;
    }
}

}  // namespace

void start_notification_server(std::shared_ptr<DesktopNotifier> notifier, std::string keep_hooks) {
    ReceiverOptions options;
    options.keep_hooks = std::move(keep_hooks);
    std::thread([notifier = std::move(notifier), options = std::move(options)] {
        run_receiver(notifier, options, nullptr);
    }).detach();
}

ReceiverHandle::ReceiverHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

ReceiverHandle::~ReceiverHandle() { stop(); }

std::uint16_t ReceiverHandle::wait_ready() {
    std::unique_lock lock(state_->mutex);
    // The flag is never cleared, so later calls return the same port at once.
    state_->cv.wait(lock, [&] { return state_->ready; });
    return state_->port;
}

// Can be called repeatedly, as the destructor does after an explicit stop: the second call finds
// no server and no joinable thread. It must not run on the receiver's own thread, for instance
// from the notifier, since a thread cannot join itself.
void ReceiverHandle::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop_requested = true;
        if (state_->server != nullptr) state_->server->close();
    }
    // Joins after the lock is released, because run_receiver needs the mutex to announce itself
    // and to finish.
    if (state_->thread.joinable()) state_->thread.join();
}

std::unique_ptr<ReceiverHandle> start_receiver(std::shared_ptr<DesktopNotifier> notifier, ReceiverOptions options) {
    auto state = std::make_shared<ReceiverHandle::State>();
    // The thread gets a plain pointer because the state owns the thread; the handle's destructor
    // joins it before letting go of the state.
    state->thread = std::thread([notifier = std::move(notifier), options = std::move(options), raw = state.get()] {
        run_receiver(notifier, options, raw);
    });
    return std::make_unique<ReceiverHandle>(std::move(state));
}

}  // namespace tw::notification
