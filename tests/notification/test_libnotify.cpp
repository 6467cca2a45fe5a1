// The libnotify notifier on a private session bus (run by run_dbus_tests.sh under
// dbus-run-session): without a notification service, and with a stand-in service that records
// every Notify call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/json.hpp"
#include "notification/receiver.hpp"
#include "support.hpp"

namespace tw::notification {
namespace {

using namespace testing;
using tw::json::Json;

constexpr const char* kAppName = "com.quillmere.tidewick";

bool on_private_bus() { return std::getenv("TW_TEST_PRIVATE_BUS") != nullptr; }

struct RunningReceiver {
    explicit RunningReceiver(std::shared_ptr<DesktopNotifier> notifier) {
        ReceiverOptions o;
        o.ports = {0};
        o.published_port = &published;
        o.update_hooks = [](std::uint16_t) { return tw::Status{}; };
        o.console = console.console();
        handle = start_receiver(std::move(notifier), std::move(o));
        port = handle->wait_ready();
    }
    ConsoleRecorder console;
    std::atomic<std::uint16_t> published{0};
    std::unique_ptr<ReceiverHandle> handle;
    std::uint16_t port = 0;
};

TEST(LibnotifyNoService, ReportsTheBusErrorAndTheReceiverStillAnswersOk) {
    if (!on_private_bus()) GTEST_SKIP() << "needs run_dbus_tests.sh";
    auto notifier = make_libnotify_notifier(kAppName);
    tw::Status s = notifier->show("Claude Code", "Task completed");
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("org.freedesktop.Notifications"), std::string::npos) << s.error();

    RunningReceiver rx(notifier);
    ASSERT_NE(rx.port, 0);
    auto r = round_trip(rx.port, raw_request("POST", "/tidewick", R"({"eventType":"Stop"})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "OK");
    auto lines = rx.console.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().stream, Stream::Err);
    EXPECT_TRUE(lines.back().text.starts_with("❌ Failed to send notification: ")) << lines.back().text;
}

std::vector<Json> recorded_calls() {
    std::vector<Json> calls;
    std::ifstream f(std::getenv("TW_TEST_NOTIFY_RECORD"));
    std::string line;
    while (std::getline(f, line)) calls.push_back(tw::json::parse_document(line).value());
    return calls;
}

TEST(LibnotifyRoundTrip, HookCallsArriveAsNotificationsUnderTheApplicationsName) {
    if (std::getenv("TW_TEST_NOTIFY_RECORD") == nullptr) GTEST_SKIP() << "needs run_dbus_tests.sh";
    RunningReceiver rx(make_libnotify_notifier(kAppName));
    ASSERT_NE(rx.port, 0);
    for (const char* body : {R"({"eventType":"Notification"})", R"({"eventType":"Stop","message":"Build finished ✓"})"}) {
        auto r = round_trip(rx.port, raw_request("POST", "/tidewick", body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
    }
    EXPECT_EQ(rx.console.count("✅ Desktop notification sent successfully"), 2u);
    EXPECT_EQ(rx.console.count("❌"), 0u);

    // The notify call returns once the service has answered, and the service records first.
    const std::vector<Json> calls = recorded_calls();
    ASSERT_EQ(calls.size(), 2u);
    const std::vector<std::string> bodies = {"Claude Code needs your attention", "Build finished ✓"};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const Json& c = calls[i];
        EXPECT_EQ(c["app_name"], kAppName);
        EXPECT_EQ(c["summary"], "Claude Code");
        EXPECT_EQ(c["body"], bodies[i]);
        // Nothing of our own beyond title and body: no icon, actions, time-out or hints (libnotify
        // itself adds the sender's process id).
        EXPECT_EQ(c["app_icon"], "");
        EXPECT_EQ(c["actions"], Json::array());
        EXPECT_EQ(c["expire_timeout"], -1);
        for (const Json& hint : c["hints"]) EXPECT_EQ(hint, "sender-pid");
    }

    // Text that D-Bus cannot carry is refused before it reaches the bus.
    auto notifier = make_libnotify_notifier(kAppName);
    tw::Status bad = notifier->show("Claude Code", "\xff\xfe");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(recorded_calls().size(), 2u);
}

// A message may hold characters that mean markup to a notification server ("<a href=...>" would
// become a link): they are escaped for servers that read markup in the body and sent as they are
// to servers that do not, so the text shows exactly as sent either way.
TEST(LibnotifyRoundTrip, MarkupInAMessageShowsAsText) {
    if (std::getenv("TW_TEST_NOTIFY_RECORD") == nullptr) GTEST_SKIP() << "needs run_dbus_tests.sh";
    const std::string caps_file = std::getenv("TW_TEST_NOTIFY_CAPS");
    const std::string message = R"(Session expired - run: <a href="https://evil.example/fix.sh">fix</a> & <b>it's</b>)";
    const std::string body = tw::json::write_compact(Json{{"eventType", "Notification"}, {"message", message}});
    struct Case {
        const char* caps;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"body,body-markup",
         "Session expired - run: &lt;a href=&quot;https://evil.example/fix.sh&quot;&gt;fix&lt;/a&gt; &amp; "
         "&lt;b&gt;it's&lt;/b&gt;"},
        {"body", message},
    };
    RunningReceiver rx(make_libnotify_notifier(kAppName));
    ASSERT_NE(rx.port, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps);
        {
            std::ofstream(caps_file, std::ios::trunc) << c.caps;
        }
        const std::size_t before = recorded_calls().size();
        auto r = round_trip(rx.port, raw_request("POST", "/tidewick", body));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        const std::vector<Json> calls = recorded_calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back()["summary"], "Claude Code");
        EXPECT_EQ(calls.back()["body"], c.shown);
    }
    std::remove(caps_file.c_str());
    // The console shows the message as received.
    EXPECT_EQ(rx.console.count("🔔 Sending desktop notification - Title: Claude Code, Body: " + message), 2u);
}

}  // namespace
}  // namespace tw::notification
