// One Tidewick per user: the real program started a second time on the same display and session
// bus shows the running instance's window and ends, leaving the hook receiver's port and Claude
// Code's hooks to the first instance; where the session bus cannot serve, the lock file in the
// user's runtime directory (or cache directory) finds the first instance instead.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using tw::testing::Desktop;
using tw::testing::Started;
using tw::testing::TempHome;
using tw::testing::eventually;
using tw::testing::visible_windows;
namespace fs = std::filesystem;

TEST(SingleInstance, ASecondStartPresentsTheRunningWindowAndLeavesHooksAlone) {
    Desktop desktop;
    TempHome home;
    const auto env = tw::testing::desktop_environment(desktop, home);
    // Claude Code's settings with the application's hooks on the preferred port, in a layout our
    // writer would not produce: any rewrite shows in the bytes.
    const fs::path settings = home.home / ".claude/settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"hooks": {"Notification": [{"hooks": [{"type": "command", )"
                            << R"("command": "curl -X POST http://127.0.0.1:58721/tidewick -s"}]}]}, "big": 123456789012345678901234567890}
)";

    Started first(tw::testing::tidewick_path(), env);
    auto started = first.line_with("Notification server started on http://127.0.0.1:", 60s);
    ASSERT_TRUE(started) << first.output();
    // With 58721 held by something else on this machine the first instance moves the hooks to
    // its own port; that edit is finished once it says so.
    if (started->find(":58721") == std::string::npos) {
        ASSERT_TRUE(first.line_with("Updated Notification hook to use port", 30s)) << first.output();
    }
    std::string window;
    ASSERT_TRUE(eventually([&] {
        const auto shown = visible_windows(desktop);
        if (!shown || shown->size() != 1) return false;
        window = shown->front();
        return true;
    })) << first.output();
    const auto before = tw::files::read_all(settings);
    ASSERT_TRUE(before.ok());

    // The window is withdrawn from the screen, so that only the second start's request to show it
    // can bring it back.
    tw::process::Options x;
    x.env["DISPLAY"] = desktop.display();
    x.timeout = 10s;
    ASSERT_TRUE(tw::process::run("xdotool", {"windowunmap", "--sync", window}, x).ok());
    ASSERT_TRUE(eventually([&] {
        const auto shown = visible_windows(desktop);
        return shown && shown->empty();
    }));

    tw::process::Options second;
    second.env = env;
    second.timeout = 30s;
    auto ran = tw::process::run(tw::testing::tidewick_path(), {}, second);
    // (Without the single-instance check the second start stays with a window of its own and is
    // killed at the time-out, after it has moved the hooks to the next free port.)
    EXPECT_TRUE(ran.ok() && ran->success())
        << (ran.ok() ? ran->status_text() + "\n" + ran->out + ran->err : ran.error());
    if (ran.ok()) {
        EXPECT_NE(ran->out.find("tidewick is already running"), std::string::npos) << ran->out;
        // No hook receiver, no hook edit in the second process.
        EXPECT_EQ(ran->out.find("Notification server"), std::string::npos) << ran->out;
    }

    EXPECT_TRUE(eventually([&] { return visible_windows(desktop) == std::vector<std::string>{window}; }))
        << "the first instance's window was not shown again";
    EXPECT_TRUE(first.alive());
    const auto after = tw::files::read_all(settings);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *before);
}

// Two starts where the session bus cannot serve one of them or either: the lock file in the
// user's runtime directory (or, without one, in the user's cache directory) finds the first
// instance, and the second says that it runs and ends without binding a port or touching a hook.
// The first says how it keeps the one instance when its own bus fails. Without a runtime
// directory, a folder that another local user made first in /tmp under this user's name (anyone
// can create one there) does not turn the check off.
enum class TmpFolder {
    none,     // the runtime directory is set
    foreign,  // another user's (as root; otherwise one open to all)
    open,     // open to all
};

struct BusCase {
    const char* name;
    bool first_on_bus;
    bool second_on_bus;
    TmpFolder tmp = TmpFolder::none;
};

void PrintTo(const BusCase& c, std::ostream* os) { *os << c.name; }

// /tmp/com.quillmere.tidewick-<uid> as another user would leave it, for the test's life; whatever
// stood there before is moved aside and put back afterwards.
class FolderInTmp {
public:
    explicit FolderInTmp(TmpFolder kind)
        : path_("/tmp/com.quillmere.tidewick-" + std::to_string(::geteuid())),
          aside_(path_.string() + ".test-aside-" + std::to_string(::getpid())) {
        if (fs::exists(fs::symlink_status(path_))) fs::rename(path_, aside_);
        fs::create_directory(path_);
        fs::permissions(path_, fs::perms::all, fs::perm_options::replace);
        if (kind == TmpFolder::foreign && ::chown(path_.c_str(), 65534, 65534) == 0) {
            fs::permissions(path_, fs::perms::owner_all, fs::perm_options::replace);
        }
    }
    ~FolderInTmp() {
        std::error_code ec;
        fs::remove_all(path_, ec);
        if (fs::exists(fs::symlink_status(aside_, ec))) fs::rename(aside_, path_, ec);
    }
    FolderInTmp(const FolderInTmp&) = delete;
    FolderInTmp& operator=(const FolderInTmp&) = delete;

private:
    fs::path path_;
    fs::path aside_;
};

class WithoutASessionBus : public ::testing::TestWithParam<BusCase> {};

TEST_P(WithoutASessionBus, ASecondStartEndsAndLeavesHooksAlone) {
    const BusCase& c = GetParam();
    Desktop desktop;
    TempHome home;
    auto on_bus = tw::testing::desktop_environment(desktop, home);
    std::optional<FolderInTmp> tmp;
    fs::path lock_dir = home.runtime;
    if (c.tmp != TmpFolder::none) {
        tmp.emplace(c.tmp);
        on_bus["XDG_RUNTIME_DIR"] = std::nullopt;
        // The user's cache directory as a usual ~/.cache is, whatever the umask.
        fs::permissions(home.cache, fs::perms(0755), fs::perm_options::replace);
        lock_dir = home.cache;
    }
    auto off_bus = on_bus;
    off_bus["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/tidewick-test-bus";
    const fs::path settings = home.home / ".claude/settings.json";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << R"({"hooks": {"Stop": [{"hooks": [{"type": "command", )"
                            << R"("command": "curl -X POST http://127.0.0.1:58721/tidewick -s"}]}]}}
)";

    Started first(tw::testing::tidewick_path(), c.first_on_bus ? on_bus : off_bus);
    auto started = first.line_with("Notification server started on http://127.0.0.1:", 60s);
    ASSERT_TRUE(started) << first.output();
    if (started->find(":58721") == std::string::npos) {
        ASSERT_TRUE(first.line_with("Updated Stop hook to use port", 30s)) << first.output();
    }
    if (!c.first_on_bus) {
        const auto said = first.line_with("Single-instance check:", 1s);
        ASSERT_TRUE(said) << first.output();
        EXPECT_NE(said->find("failed to connect to the session bus"), std::string::npos) << *said;
        EXPECT_NE(said->find("one instance is kept by the lock file " +
                             (lock_dir / "com.quillmere.tidewick.lock").string() + " instead"),
                  std::string::npos)
            << *said;
    }
    const auto before = tw::files::read_all(settings);
    ASSERT_TRUE(before.ok());

    tw::process::Options second;
    second.env = c.second_on_bus ? on_bus : off_bus;
    second.timeout = 30s;
    auto ran = tw::process::run(tw::testing::tidewick_path(), {}, second);
    // (Without the lock the second start stays with a window of its own and is killed at the
    // time-out, after it has moved the hooks to the next free port.)
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_TRUE(ran->success()) << ran->status_text() + "\n" + ran->out + ran->err;
    EXPECT_NE(ran->out.find("tidewick is already running: process " + std::to_string(first.pid()) + " holds"),
              std::string::npos)
        << ran->out << ran->err;
    EXPECT_EQ(ran->out.find("Notification server"), std::string::npos) << ran->out;
    EXPECT_EQ(ran->out.find("Updated"), std::string::npos) << ran->out;

    EXPECT_TRUE(first.alive());
    const auto after = tw::files::read_all(settings);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *before);
}

INSTANTIATE_TEST_SUITE_P(Starts, WithoutASessionBus,
                         ::testing::Values(BusCase{"NoBusForEither", false, false},
                                           BusCase{"BusForTheFirstOnly", true, false},
                                           BusCase{"BusForTheSecondOnly", false, true},
                                           BusCase{"NoRuntimeDirAndAnotherUsersFolderInTmp", false, false,
                                                   TmpFolder::foreign},
                                           BusCase{"NoRuntimeDirAndAFolderInTmpOpenToAll", false, false,
                                                   TmpFolder::open}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
