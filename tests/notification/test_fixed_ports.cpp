// The receiver on its real candidate ports 58721..58725, with the process's real standard output
// and standard error. Each test runs in a network namespace of its own (a fresh loopback), so it
// neither sees nor disturbs a Tidewick, or anything else, that holds these ports on this machine.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "notification/commands.hpp"
#include "notification/receiver.hpp"
#include "support.hpp"

namespace tw::notification {
namespace {

using namespace testing;
using tw::json::Json;

// Set in the environment of the test's second run, inside the private namespace.
constexpr const char* kInsideVariable = "TW_TEST_PRIVATE_NETWORK";

// A new network namespace has only a loopback interface, and that one is down.
tw::Status bring_loopback_up() {
    // Interface flags are read and set by ioctl on a socket; this one is only the handle for those
    // calls and nothing is sent through it.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return tw::Error{tw::text::os_error(errno)};
    ifreq ifr{};
    // The request starts zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name keeps its
    // terminating null.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    tw::Status result;
    // SIOCSIFFLAGS takes the whole flag word, so the current flags are read first and IFF_UP is
    // added to them. Errors are turned into text before close(), which could change errno.
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        result = tw::Error{tw::text::os_error(errno)};
    } else {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) result = tw::Error{tw::text::os_error(errno)};
    }
    ::close(fd);
    return result;
}

// Only Inside lets a test body go on. Outside means the second run has already been started and
// its outcome recorded, and Unavailable leads to a skip.
struct Placement {
    enum class Where { Inside, Outside, Unavailable } where;
    std::string reason;  // Unavailable: why no namespace could be made
};

// Inside the private namespace: brings its loopback up and lets the test run. Outside: runs this
// same test again under `unshare` in a user and network namespace of its own, passes its output
// on and records its outcome here.
Placement private_network() {
    // The variable's presence alone marks the second run. Without this branch that run would start
    // a further unshare of itself, and so on. A loopback that stays down is recorded as a failure,
    // yet the body still runs.
    if (std::getenv(kInsideVariable) != nullptr) {
        tw::Status up = bring_loopback_up();
        if (!up.ok()) ADD_FAILURE() << "cannot bring the loopback interface up: " << up.error();
        return {Placement::Where::Inside, {}};
    }
    // The user namespace with a root mapping lets an ordinary user create the network namespace
    // and gives the rights to change its interface flags.
    const std::vector<std::string> unshare = {"--user", "--map-root-user", "--net"};
    tw::process::Options probe_options;
    probe_options.timeout = std::chrono::milliseconds(20'000);
    std::vector<std::string> probe_args = unshare;
    probe_args.emplace_back("true");
    // Running `true` under the same flags first separates two outcomes: a machine that refuses
    // namespaces gives a skip, while trouble after a successful probe counts as a test failure.
    auto probe = tw::process::run("unshare", probe_args, probe_options);
    if (!probe.ok()) return {Placement::Where::Unavailable, "cannot run unshare: " + probe.error()};
    if (!probe.value().success()) {
        // The trailing newline is cut so that the skip message ends cleanly. The cast is needed
        // because isspace is undefined for negative char values.
        std::string why = probe.value().err;
        while (!why.empty() && std::isspace(static_cast<unsigned char>(why.back()))) why.pop_back();
        return {Placement::Where::Unavailable,
                "no private network namespace here (unshare " + probe.value().status_text() + "): " + why};
    }

    // Suite and test name joined by a dot make an exact filter, so the second run executes this
    // one test and no other.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    std::vector<std::string> args = unshare;
    // The `--` ends unshare's own options. The link is resolved here because /proc/self would name
    // the unshare process by the time it is followed there. Colour is off so that the result line
    // searched for below holds no escape codes.
    args.insert(args.end(), {"--", fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name,
                             "--gtest_color=no"});
    tw::process::Options options;
    options.env[kInsideVariable] = "1";
    options.timeout = std::chrono::milliseconds(100'000);
    auto run = tw::process::run("unshare", args, options);
    if (!run.ok()) {
        ADD_FAILURE() << "cannot run the test in its private network namespace: " << run.error();
        return {Placement::Where::Outside, {}};
    }
    const tw::process::Output& out = run.value();
    // Written by length and not as a format string, so the second run's output passes through with
    // its percent signs and null bytes unchanged.
    std::fwrite(out.out.data(), 1, out.out.size(), stdout);
    std::fwrite(out.err.data(), 1, out.err.size(), stderr);
    std::fflush(stdout);
    EXPECT_TRUE(out.success()) << name << " failed in its private network namespace (" << out.status_text() << ")";
    // The exit status alone would not do: a gtest run also ends with 0 when its filter matches
    // nothing or the test is skipped. The OK line shows that the body ran and passed.
    EXPECT_NE(out.out.find("[       OK ] " + name), std::string::npos)
        << name << " did not run in its private network namespace";
    return {Placement::Where::Outside, {}};
}

// Opens every test below: the body runs only in the private namespace.
#define RUN_IN_PRIVATE_NETWORK()                                                      \
    do {                                                                              \
        const Placement placement = private_network();                                \
        if (placement.where == Placement::Where::Unavailable) GTEST_SKIP() << placement.reason; \
        if (placement.where == Placement::Where::Outside) return;                     \
    } while (false)

// The JSON body stands in single quotes, so the shell hands its double quotes to curl unchanged;
// for Stop it is {"eventType":"Stop"}. The tests compare whole documents, so this text must equal
// what the application writes, byte for byte.
std::string command_for(std::string_view event, std::uint16_t port) {
    return "curl -X POST http://127.0.0.1:" + std::to_string(port) +
           R"(/tidewick -H "Content-Type: application/json" -d '{"eventType":")" + std::string(event) + R"("}' -s)";
}

Json app_group(std::string_view event, std::uint16_t port) {
    return Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", command_for(event, port)}}})}};
}

struct Captured {
    std::string out;
    std::string err;
};

class FixedPorts : public ::testing::Test {
protected:
    // NOTIFICATION_PORT is shared by the whole process and keeps its value after the receiver
    // stops, which the tests rely on when they read it after run_receiver. It is therefore cleared
    // on both sides of each test.
    void SetUp() override { NOTIFICATION_PORT.store(0); }
    void TearDown() override { NOTIFICATION_PORT.store(0); }

    // Runs the production receiver setup (candidate ports, NOTIFICATION_PORT, update_hooks_port,
    // standard output and standard error) while `during` runs, and returns what it printed.
    Captured run_receiver(const std::function<void(std::uint16_t port)>& during) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        {
            // The inner scope ends the receiver's use before the captured text is fetched, so the
            // lines it prints up to its stop are included.
            auto receiver = start_receiver(notifier_);
            // Yields 0 when no candidate port could be bound; `during` is called in that case too.
            const std::uint16_t port = receiver->wait_ready();
            during(port);
            receiver->stop();
        }
        Captured c;
        c.out = ::testing::internal::GetCapturedStdout();
        c.err = ::testing::internal::GetCapturedStderr();
        return c;
    }

    TempHome home_;
    std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
};

TEST_F(FixedPorts, BusyFirstPortMovesTo58722AndRepointsTheHooks) {
    RUN_IN_PRIVATE_NETWORK();
    // A user's command that does not post to the receiver. It comes first in the list and has to
    // come through the re-pointing unchanged.
    const Json mine = Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", "echo mine"}}})}};
    home_.write_settings(tw::json::write_pretty(
        Json{{"env", {{"A", "1"}}},
             {"hooks", {{"Notification", Json::array({mine, app_group("Notification", 58721)})},
                        {"Stop", Json::array({app_group("Stop", 58721)})}}}}));
    PortHolder holder(58721);
    ASSERT_TRUE(holder.bound());

    std::uint16_t bound = 0;
    std::optional<tw::process::Output> hook_run;
    Captured printed = run_receiver([&](std::uint16_t port) {
        bound = port;
        // Claude Code runs the re-pointed hook command.
        Json doc = tw::json::parse_document(home_.read_settings()).value();
        // Index 1 is the application's group, after the user's. The command is read back from the
        // file while the receiver runs, so the text that gets executed is the one the update
        // wrote.
        const std::string command = doc["hooks"]["Notification"][1]["hooks"][0]["command"].get<std::string>();
        tw::process::Options opts;
        opts.timeout = std::chrono::milliseconds(20'000);
        auto run = tw::process::run("sh", {"-c", command}, opts);
        // A run that could not start only leaves hook_run empty. It is asserted after run_receiver
        // returns, because a failure message printed now would land in the captured output.
        if (run.ok()) hook_run = run.value();
    });

    EXPECT_EQ(bound, 58722);
    EXPECT_EQ(NOTIFICATION_PORT.load(), 58722);
    // Error 98 is EADDRINUSE on Linux. There is one such line because the next candidate, 58722,
    // is free and ends the search.
    EXPECT_EQ(printed.err, "⚠️  Port 58721 is busy: Address already in use (os error 98)\n");
    // The comparison stops before the client's port number, which the system picks. The order also
    // shows that the hooks are updated before the first request is logged.
    EXPECT_TRUE(printed.out.starts_with(
        "🚀 Notification server started on http://127.0.0.1:58722\n"
        "📡 Waiting for notifications from Claude Code...\n"
        "💡 Configure your Claude Code hooks to send notifications to: http://127.0.0.1:58722/tidewick\n"
        "⚙️  Port changed from 58721 to 58722, updating hooks configuration...\n"
        "✅ Updated Notification hook to use port 58722\n"
        "✅ Updated Stop hook to use port 58722\n"
        "💾 Claude hooks configuration updated\n"
        "\n"
        "📥 Received POST request from Some(127.0.0.1:"))
        << printed.out;
    EXPECT_NE(printed.out.find("📍 Request URL: /tidewick\n📦 Request body: {\"eventType\":\"Notification\"}\n"),
              std::string::npos);
    EXPECT_TRUE(printed.out.ends_with("✅ Desktop notification sent successfully\n")) << printed.out;

    EXPECT_EQ(tw::json::parse_document(home_.read_settings()).value(),
              (Json{{"env", {{"A", "1"}}},
                    {"hooks", {{"Notification", Json::array({mine, app_group("Notification", 58722)})},
                               {"Stop", Json::array({app_group("Stop", 58722)})}}}}));
    ASSERT_TRUE(hook_run);
    EXPECT_TRUE(hook_run->success());
    EXPECT_EQ(hook_run->out, "OK");
    EXPECT_EQ(notifier_->shown(), (std::vector<Shown>{{"Claude Code", "Claude Code needs your attention"}}));
}

TEST_F(FixedPorts, AllFiveBusyGivesUpWithThreeLines) {
    RUN_IN_PRIVATE_NETWORK();
    std::vector<std::unique_ptr<PortHolder>> holders;
    // The holders keep all five ports busy until the end of the test, so the receiver finds no
    // candidate free.
    for (std::uint16_t p = 58721; p <= 58725; ++p) {
        holders.push_back(std::make_unique<PortHolder>(p));
        ASSERT_TRUE(holders.back()->bound()) << "port " << p;
    }
    // Starting from 1 makes the 0 expected below meaningful: it can only come from the callback
    // having run with wait_ready's answer.
    std::uint16_t bound = 1;
    Captured printed = run_receiver([&](std::uint16_t port) { bound = port; });

    EXPECT_EQ(bound, 0);
    EXPECT_EQ(NOTIFICATION_PORT.load(), 0);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err,
              "⚠️  Port 58721 is busy: Address already in use (os error 98)\n"
              "⚠️  Port 58722 is busy: Address already in use (os error 98)\n"
              "⚠️  Port 58723 is busy: Address already in use (os error 98)\n"
              "⚠️  Port 58724 is busy: Address already in use (os error 98)\n"
              "⚠️  Port 58725 is busy: Address already in use (os error 98)\n"
              "❌ Failed to start notification server: All ports are in use\n"
              "   Tried ports: [58721, 58722, 58723, 58724, 58725]\n"
              "   Please close other applications using these ports and restart.\n");

    // Switching a hook on now fails: there is no port to point it at.
    auto r = setup_notification_hook(tw::CommandArgs{"setup_notification_hook", Json{{"enable", true}}, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Notification server not started yet");
}

TEST_F(FixedPorts, Binding58721LeavesEntriesForAnotherPortAlone) {
    RUN_IN_PRIVATE_NETWORK();
    // The entry names 58723 while the receiver gets its first choice, 58721. The text is already
    // in the written form, so a rewrite without changes would give the same bytes; only the inode
    // compared below would show it.
    const std::string content =
        tw::json::write_pretty(Json{{"hooks", {{"Notification", Json::array({app_group("Notification", 58723)})}}}});
    home_.write_settings(content);
    struct stat before {};
    ::stat(home_.settings().c_str(), &before);

    std::uint16_t bound = 0;
    std::optional<Response> reply;
    Captured printed = run_receiver([&](std::uint16_t port) {
        bound = port;
        reply = round_trip(port, raw_request("POST", "/tidewick", R"({"eventType":"Stop"})"));
    });

    EXPECT_EQ(bound, 58721);
    EXPECT_EQ(NOTIFICATION_PORT.load(), 58721);
    EXPECT_EQ(printed.err, "");
    // The request block follows the three start lines directly, so there was no port change
    // message and no hook update.
    EXPECT_TRUE(printed.out.starts_with(
        "🚀 Notification server started on http://127.0.0.1:58721\n"
        "📡 Waiting for notifications from Claude Code...\n"
        "💡 Configure your Claude Code hooks to send notifications to: http://127.0.0.1:58721/tidewick\n"
        "\n📥 Received POST request"))
        << printed.out;
    struct stat after {};
    ::stat(home_.settings().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(home_.read_settings(), content);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200u);
}

// Runs in a child process: starts the production receiver and makes one hook call.
[[noreturn]] void serve_one_hook_call_and_exit() {
    auto notifier = std::make_shared<RecordingNotifier>();
    start_notification_server(notifier);  // returns at once
    // The server binds on its own thread, so the port is polled for up to 500 times 10 ms, about 5
    // seconds. If it stays 0, the check of the port below fails and the child exits with 1.
    for (int i = 0; i < 500 && NOTIFICATION_PORT.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::uint16_t port = NOTIFICATION_PORT.load();
    auto r = round_trip(port, raw_request("POST", "/tidewick", R"({"eventType":"Notification"})"));
    const std::vector<Shown> expected{{"Claude Code", "Claude Code needs your attention"}};
    const bool ok = port == 58721 && r && r->status == 200 && notifier->shown() == expected;
    // _Exit neither flushes streams nor runs static destructors. The flush is therefore done by
    // hand, and the server thread, still running, does not see objects destroyed under it.
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1);
}

// The production entry point, in a child process of its own: it cannot be stopped.
TEST_F(FixedPorts, StartNotificationServerServesOnItsOwnThread) {
    RUN_IN_PRIVATE_NETWORK();
    // In this style the child is a fresh execution of the test binary and not a bare fork. It runs
    // the test again from the start, and the inherited environment variable sends it straight into
    // the body, in the same namespace.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serve_one_hook_call_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tw::notification
