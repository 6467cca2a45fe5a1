// One Tidewick per user: the real program started a second time on the same display and session
// bus shows the running instance's window and ends, leaving the hook receiver's port and Claude
// Code's hooks to the first instance; where the session bus cannot serve, the lock file in the
// user's runtime directory (or in a directory of the program's own in the cache directory) finds
// the first instance instead, and where neither can serve no start takes the hooks.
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
// user's runtime directory (or, without one, in a directory of the program's own in the user's
// cache directory) finds the first instance, and the second says that it runs and ends without
// binding a port or touching a hook. The first says how it keeps the one instance when its own bus
// fails. Without a runtime directory, neither a folder that another local user made first in /tmp
// under this user's name (anyone can create one there) nor a cache directory that the group or
// everyone may write in (a umask of 002 makes ~/.cache 0775) or that is a link turns the check off.
enum class TmpFolder {
    none,     // nothing made there
    foreign,  // another user's (as root; otherwise one open to all)
    open,     // open to all
};

enum class CacheFolder {
    usual,     // $XDG_CACHE_HOME, 0755
    group,     // ~/.cache, 0775
    open,      // ~/.cache, 0777
    linked,    // ~/.cache, a link to a 0775 folder elsewhere
};

struct BusCase {
    const char* name;
    bool first_on_bus;
    bool second_on_bus;
    bool runtime_dir = true;
    TmpFolder tmp = TmpFolder::none;
    CacheFolder cache = CacheFolder::usual;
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

// `dir`, made when missing, with exactly `mode`.
void set_mode(const fs::path& dir, unsigned mode) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(mode), fs::perm_options::replace);
}

class WithoutASessionBus : public ::testing::TestWithParam<BusCase> {};

TEST_P(WithoutASessionBus, ASecondStartEndsAndLeavesHooksAlone) {
    const BusCase& c = GetParam();
    Desktop desktop;
    TempHome home;
    auto on_bus = tw::testing::desktop_environment(desktop, home);
    std::optional<FolderInTmp> tmp;
    if (c.tmp != TmpFolder::none) tmp.emplace(c.tmp);
    fs::path lock_dir = home.runtime;
    if (!c.runtime_dir) {
        on_bus["XDG_RUNTIME_DIR"] = std::nullopt;
        fs::path cache = home.cache;
        if (c.cache != CacheFolder::usual) {
            on_bus["XDG_CACHE_HOME"] = std::nullopt;
            cache = home.home / ".cache";
        }
        switch (c.cache) {
            case CacheFolder::usual: set_mode(cache, 0755); break;
            case CacheFolder::group: set_mode(cache, 0775); break;
            case CacheFolder::open: set_mode(cache, 0777); break;
            case CacheFolder::linked:
                set_mode(home.root / "elsewhere", 0775);
                fs::create_directory_symlink(home.root / "elsewhere", cache);
                break;
        }
        lock_dir = cache / "com.quillmere.tidewick/single-instance";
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
        // (Checked softly: what the second start then does is the point.)
        const auto said = first.line_with("Single-instance check:", 1s);
        EXPECT_TRUE(said) << first.output();
        if (said) {
            EXPECT_NE(said->find("failed to connect to the session bus"), std::string::npos) << *said;
            EXPECT_NE(said->find("one instance is kept by the lock file " +
                                 (lock_dir / "com.quillmere.tidewick.lock").string() + " instead"),
                      std::string::npos)
                << *said;
        }
    }
    const auto before = tw::files::read_all(settings);
    ASSERT_TRUE(before.ok());

    tw::process::Options second;
    second.env = c.second_on_bus ? on_bus : off_bus;
    second.timeout = 30s;
    auto ran = tw::process::run(tw::testing::tidewick_path(), {}, second);
    // (Without the lock the second start stays with a window of its own and is killed at the
    // time-out, after it has moved the hooks to the next free port.)
    EXPECT_TRUE(ran.ok()) << ran.error();
    if (ran.ok()) {
        EXPECT_TRUE(ran->success()) << ran->status_text() + "\n" + ran->out + ran->err;
        EXPECT_NE(ran->out.find("tidewick is already running: process " + std::to_string(first.pid()) + " holds"),
                  std::string::npos)
            << ran->out << ran->err;
        EXPECT_EQ(ran->out.find("Notification server"), std::string::npos) << ran->out;
        EXPECT_EQ(ran->out.find("Updated"), std::string::npos) << ran->out;
    }

    EXPECT_TRUE(first.alive());
    const auto after = tw::files::read_all(settings);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, *before);
}

INSTANTIATE_TEST_SUITE_P(Starts, WithoutASessionBus,
                         ::testing::Values(BusCase{"NoBusForEither", false, false},
                                           BusCase{"BusForTheFirstOnly", true, false},
                                           BusCase{"BusForTheSecondOnly", false, true},
                                           BusCase{"NoRuntimeDirAndAnotherUsersFolderInTmp", false, false, false,
                                                   TmpFolder::foreign},
                                           BusCase{"NoRuntimeDirAndAFolderInTmpOpenToAll", false, false, false,
                                                   TmpFolder::open},
                                           BusCase{"NoRuntimeDirAndACacheWritableByTheGroup", false, false, false,
                                                   TmpFolder::none, CacheFolder::group},
                                           BusCase{"NoRuntimeDirAndACacheWritableByAll", false, false, false,
                                                   TmpFolder::none, CacheFolder::open},
                                           BusCase{"NoRuntimeDirAndACacheLinkedElsewhere", false, false, false,
                                                   TmpFolder::none, CacheFolder::linked}),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a bus, where the lock's own directory was made by someone else (another user, or opened
// to the group): no lock can be had, so neither start can tell whether the other runs. Each says
// which lock was refused and why, and serves on a port of its own, but neither moves Claude Code's
// hooks to it: the instance that owns them may be running unseen, and the hooks would point at a
// port nobody listens on once this start ends.
struct RefusedCase {
    const char* name;
    unsigned mode;
    bool foreign;     // given to another user (needs the superuser)
    const char* why;  // the refusal's reason
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class WhereNoLockCanBeHad : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(WhereNoLockCanBeHad, EachStartRunsUncheckedAndLeavesTheHooksAlone) {
    const RefusedCase& c = GetParam();
    Desktop desktop;
    TempHome home;
    auto env = tw::testing::desktop_environment(desktop, home);
    env["XDG_RUNTIME_DIR"] = std::nullopt;
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/tidewick-test-bus";
    const fs::path lock_dir = home.cache / "com.quillmere.tidewick/single-instance";
    set_mode(lock_dir, c.mode);
    if (c.foreign && ::chown(lock_dir.c_str(), 65534, 65534) != 0) {
        GTEST_SKIP() << "only the superuser can give a directory away";
    }
    const fs::path settings = home.home / ".claude/settings.json";
    fs::create_directories(settings.parent_path());
    const std::string written = R"({"hooks": {"Stop": [{"hooks": [{"type": "command", )"
                                R"("command": "curl -X POST http://127.0.0.1:58721/tidewick -s"}]}]}}
)";
    std::ofstream(settings) << written;

    // Both run at once, so at least one of them binds another port than 58721 (the second never
    // gets the first's port; the first may find 58721 held by something else on this machine),
    // and each that does must say that it leaves the hooks as they are.
    Started first(tw::testing::tidewick_path(), env);
    const auto first_port = first.line_with("Notification server started on http://127.0.0.1:", 60s);
    ASSERT_TRUE(first_port) << first.output();
    const auto unchecked = first.line_with("Running without the single-instance check:", 1s);
    ASSERT_TRUE(unchecked) << first.output();
    EXPECT_NE(unchecked->find("refused the directory " + lock_dir.string() + ": " + c.why), std::string::npos)
        << *unchecked;
    Started second(tw::testing::tidewick_path(), env);
    const auto second_port = second.line_with("Notification server started on http://127.0.0.1:", 60s);
    ASSERT_TRUE(second_port) << second.output();
    ASSERT_NE(*first_port, *second_port);
    for (auto [start, port] : {std::pair{&first, *first_port}, std::pair{&second, *second_port}}) {
        if (port.ends_with(":58721")) continue;
        const auto kept = start->line_with("hooks configuration left as it is: ", 30s);
        ASSERT_TRUE(kept) << start->output();
        EXPECT_NE(kept->find("Port changed from 58721 to "), std::string::npos) << *kept;
    }

    EXPECT_TRUE(first.alive());
    EXPECT_TRUE(second.alive());
    for (const std::string& out : {first.output(), second.output()}) {
        EXPECT_EQ(out.find("updating hooks configuration"), std::string::npos) << out;
        EXPECT_EQ(out.find("Updated"), std::string::npos) << out;
    }
    const auto after = tw::files::read_all(settings);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, written);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, WhereNoLockCanBeHad,
    ::testing::Values(RefusedCase{"WritableByTheGroup", 0770, false, "its mode 0770 lets other users create files"},
                      RefusedCase{"AnotherUsers", 0700, true, "it belongs to user 65534, not to user "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
