// The platform's toolkit-free pieces: accelerators, the autostart entry, the log file's start-up
// rule and page events, the notification server check on private session buses, and the
// directory that holds the single-instance lock.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/process.hpp"
#include "platform/log_setup.hpp"
#include "platform/services/accelerator.hpp"
#include "platform/services/autostart.hpp"
#include "platform/services/services.hpp"
#include "platform/single_instance.hpp"
#include "support.hpp"
#include "test_support/files.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using tw::platform::services::Accelerator;

using tw::test_support::read_file;
using tw::test_support::write_file;

TEST(Accelerators, ParseTable) {
    using namespace tw::platform::services;
    struct Case {
        const char* text;
        unsigned mods;
        const char* key;
    };
    const Case ok[] = {
        {"CommandOrControl+Shift+A", kControl | kShift, "a"},
        {"CmdOrCtrl+shift+a", kControl | kShift, "a"},
        {"Ctrl+Alt+F12", kControl | kAlt, "F12"},
        {"Super+Space", kSuper, "space"},
        {"Shift+1", kShift, "1"},
        {"Control++", kControl, "plus"},
        {"Alt+/", kAlt, "slash"},
        {"PageDown", 0, "Page_Down"},
    };
    for (const auto& c : ok) {
        auto r = parse_accelerator(c.text);
        ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
        EXPECT_EQ(*r, (Accelerator{c.mods, c.key})) << c.text;
    }
    for (const char* bad : {"", "Ctrl+", "Ctrl+Shift", "Hyper+A", "Ctrl+NoSuchKey", "F25", "Ctrl++A"}) {
        auto r = parse_accelerator(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().rfind("invalid shortcut `" + std::string(bad) + "`", 0), 0u) << r.error();
    }
}

// A stand-in for the program that an autostart entry starts: it records the path it was started
// as and the number of its arguments in `marker`.
void write_stand_in(const fs::path& program, const fs::path& marker) {
    tw::test_support::write_executable(
        program, "#!/bin/sh\nprintf '%s\\n%s\\n' \"$0\" \"$#\" > '" + marker.string() + ".new' && mv '" +
                     marker.string() + ".new' '" + marker.string() + "'\n");
}

TEST(Autostart, EntryLifecycleInATemporaryHome) {
    tw::testing::TempHome home;
    tw::test_support::ScopedEnv env("HOME", home.home.string());
    env.unset("XDG_CONFIG_HOME");
    auto path = tw::platform::services::autostart::entry_path("com.quillmere.tidewick");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, home.home / ".config/autostart/com.quillmere.tidewick.desktop");

    env.set("XDG_CONFIG_HOME", home.config.string());
    path = tw::platform::services::autostart::entry_path("com.quillmere.tidewick");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, home.config / "autostart/com.quillmere.tidewick.desktop");

    namespace as = tw::platform::services::autostart;
    const fs::path program = home.root / "opt/tidewick/bin/tidewick";
    write_stand_in(program, home.root / "ran");
    EXPECT_FALSE(as::is_enabled(*path));
    EXPECT_TRUE(as::disable(*path).ok());  // nothing to remove
    ASSERT_TRUE(as::enable(*path, "tidewick", program, "com.quillmere.tidewick").ok());
    EXPECT_TRUE(as::is_enabled(*path));
    EXPECT_EQ(read_file(*path),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=tidewick\n"
              "Comment=tidewick startup script\nExec=" + program.string() + "\n"
              "Icon=com.quillmere.tidewick\n"
              "StartupNotify=false\nTerminal=false\n");
    ASSERT_TRUE(as::disable(*path).ok());
    EXPECT_FALSE(as::is_enabled(*path));
}

TEST(Autostart, ExecArgumentsAreQuotedAsDesktopEntriesRequire) {
    namespace as = tw::platform::services::autostart;
    EXPECT_EQ(as::exec_argument("/usr/bin/tidewick"), "/usr/bin/tidewick");
    EXPECT_EQ(as::exec_argument("/home/a b/tidewick"), "\"/home/a b/tidewick\"");
    // Inside quotes $ and " take a backslash, which the key's own escaping doubles.
    EXPECT_EQ(as::exec_argument("/x/$HOME\"/t"), "\"/x/\\\\$HOME\\\\\"/t\"");
    EXPECT_EQ(as::exec_argument("/x/100%/t"), "/x/100%%/t");
}

// The switch reads what the next login does with the entry found at its path, and turning it on
// from any entry that starts nothing writes one that does. A link stays a link (its target is
// rewritten); turning it off removes the link, never what it points to.
TEST(Autostart, EntriesTheSwitchFinds) {
    namespace as = tw::platform::services::autostart;
    tw::testing::TempHome home;
    const fs::path entry = home.config / "autostart/com.quillmere.tidewick.desktop";
    const fs::path elsewhere = home.root / "dotfiles/tidewick.desktop";
    const fs::path program = home.root / "bin/tidewick";
    write_stand_in(program, home.root / "ran");
    const std::string head = "[Desktop Entry]\nType=Application\nName=tidewick\n";
    const std::string starts = head + "Exec=" + program.string() + "\n";
    struct Case {
        const char* name;
        std::string text;  // the entry's content
        bool linked;       // the entry is a symbolic link to a file holding the content
        bool enabled;      // what is_enabled answers for it
    };
    const Case cases[] = {
        {"an entry that starts the program", starts, false, true},
        {"Hidden=true", starts + "Hidden=true\n", false, false},
        {"Hidden=false", starts + "Hidden=false\n", false, true},
        {"X-GNOME-Autostart-enabled=false", starts + "X-GNOME-Autostart-enabled=false\n", false, false},
        {"X-GNOME-Autostart-enabled=true", starts + "X-GNOME-Autostart-enabled=true\n", false, true},
        {"Hidden=false but X-GNOME-Autostart-enabled=false",
         starts + "Hidden=false\nX-GNOME-Autostart-enabled=false\n", false, false},
        {"Hidden=true but X-GNOME-Autostart-enabled=true", starts + "Hidden=true\nX-GNOME-Autostart-enabled=true\n",
         false, false},
        {"shown only in another desktop", starts + "OnlyShowIn=NoSuchDesktop;\n", false, false},
        {"a missing Exec program", head + "Exec=" + (home.root / "gone/tidewick").string() + "\n", false, false},
        {"not an application", "[Desktop Entry]\nType=Link\nName=tidewick\nURL=file:///\n", false, false},
        {"not a desktop entry", "Exec=" + program.string() + "\n", false, false},
        {"a link to an entry that starts the program", starts, true, true},
        {"a link to a hidden entry", starts + "Hidden=true\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(entry.parent_path());
        fs::remove_all(elsewhere.parent_path());
        if (c.linked) {
            write_file(elsewhere, c.text);
            fs::create_directories(entry.parent_path());
            fs::create_symlink(elsewhere, entry);
        } else {
            write_file(entry, c.text);
        }
        EXPECT_EQ(as::is_enabled(entry), c.enabled);

        ASSERT_TRUE(as::enable(entry, "tidewick", program, "com.quillmere.tidewick").ok());
        EXPECT_TRUE(as::is_enabled(entry));
        EXPECT_EQ(read_file(entry), as::desktop_entry("tidewick", program, "com.quillmere.tidewick"));
        EXPECT_EQ(fs::is_symlink(entry), c.linked);

        ASSERT_TRUE(as::disable(entry).ok());
        EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
        EXPECT_FALSE(as::is_enabled(entry));
        if (c.linked) {
            EXPECT_EQ(read_file(elsewhere), as::desktop_entry("tidewick", program, "com.quillmere.tidewick"));
        }
    }
}

// Anything but an entry at the entry's path reads as off and is neither written over nor
// removed: both are refused with the step, the path and the kind. A link to such a thing is
// still a link, so turning the switch off removes the link alone.
TEST(Autostart, OtherKindsAtTheEntrysPathStay) {
    namespace as = tw::platform::services::autostart;
    using tw::test_support::OddKind;
    tw::testing::TempHome home;
    const fs::path entry = home.config / "autostart/com.quillmere.tidewick.desktop";
    const fs::path program = home.root / "bin/tidewick";
    write_stand_in(program, home.root / "ran");
    for (const auto& odd : tw::test_support::odd_files()) {
        SCOPED_TRACE(odd.name);
        fs::remove_all(entry.parent_path());
        tw::test_support::make_odd_file(entry, odd.kind, home.root / "scratch");
        const bool link = fs::is_symlink(entry);
        const fs::path target = link ? fs::read_symlink(entry) : fs::path();
        const fs::file_type target_type = link ? fs::status(entry).type() : fs::file_type::none;
        tw::test_support::must_answer(std::string("the autostart entry on a ") + odd.name, [&] {
            EXPECT_FALSE(as::is_enabled(entry));
            auto on = as::enable(entry, "tidewick", program, "com.quillmere.tidewick");
            ASSERT_FALSE(on.ok());
            EXPECT_EQ(on.error(), "failed to write the autostart entry " + entry.string() + ": " + odd.cause);
            EXPECT_TRUE(tw::test_support::odd_file_intact(entry, odd.kind));

            auto off = as::disable(entry);
            if (link) {
                EXPECT_TRUE(off.ok()) << off.error();
                EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
                EXPECT_EQ(fs::status(target).type(), target_type);
            } else {
                ASSERT_FALSE(off.ok());
                EXPECT_EQ(off.error(), "failed to remove the autostart entry " + entry.string() + ": " + odd.cause);
                EXPECT_TRUE(tw::test_support::odd_file_intact(entry, odd.kind));
            }
        });
    }

    // A folder with something in it stays whole.
    fs::remove_all(entry.parent_path());
    write_file(entry / "kept", "x");
    auto off = as::disable(entry);
    ASSERT_FALSE(off.ok());
    EXPECT_EQ(off.error(), "failed to remove the autostart entry " + entry.string() + ": Is a directory (os error 21)");
    EXPECT_EQ(read_file(entry / "kept"), "x");
}

// Whatever the program's path holds, the entry loads through GLib and starts exactly that program
// with no arguments: each path gets a stand-in that records how it was started, and `gio launch`
// starts the entry as a desktop's session start would.
TEST(Autostart, TheEntryStartsTheProgramWhateverItsPathHolds) {
    namespace as = tw::platform::services::autostart;
    tw::testing::TempHome home;
    const fs::path entry = home.config / "autostart/com.quillmere.tidewick.desktop";
    const char* const names[] = {
        "plain",
        "two words",
        "100%",
        "%u field code",
        "%%doubled",
        "a %f and 50% off",
        "dollar $HOME and ${x}",
        "double \"quotes\"",
        "single 'quotes'",
        "back\\slash\\n",
        "back`tick`",
        "semi;colon & pipe | <redirect> (paren) *?#~",
        "tab\there",
        "new\nline",
        "non-ASCII \xc3\xbc\xc3\xb1\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac",
        "all of % $ \" ' \\ ` \xc3\xbc at once%",
    };
    int n = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const fs::path program = home.root / ("p" + std::to_string(n)) / name / (std::string(name) + " tidewick");
        const fs::path marker = home.root / ("ran-" + std::to_string(n++));
        write_stand_in(program, marker);
        ASSERT_TRUE(as::enable(entry, "tidewick", program, "com.quillmere.tidewick").ok());
        EXPECT_TRUE(as::is_enabled(entry)) << read_file(entry);

        tw::process::Options options;
        options.timeout = std::chrono::seconds(20);
        // No session bus: the launcher's announcement of the start has nowhere to go.
        options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home.root / "no-bus").string();
        auto launched = tw::process::run("gio", {"launch", entry.string()}, options);
        ASSERT_TRUE(launched.ok()) << launched.error();
        EXPECT_TRUE(launched->success()) << launched->status_text() << ": " << launched->err << "\n"
                                         << read_file(entry);
        ASSERT_TRUE(tw::test_support::wait_for_file(marker, 10000)) << read_file(entry);
        EXPECT_EQ(read_file(marker), program.string() + "\n0\n") << read_file(entry);
    }
}

TEST(LogFile, OnlyAFileLargerThanTheLimitIsDeletedAtStart) {
    tw::testing::TempHome home;
    const fs::path dir = home.data / "com.quillmere.tidewick/logs";
    const fs::path file = dir / "app.log.log";
    // The directory is created with its parents.
    ASSERT_TRUE(tw::platform::prepare_log_file(file, 40000).ok());
    EXPECT_TRUE(fs::is_directory(dir));

    write_file(file, std::string(40000, 'x'));
    ASSERT_TRUE(tw::platform::prepare_log_file(file, 40000).ok());
    EXPECT_EQ(fs::file_size(file), 40000u);

    write_file(file, std::string(40001, 'x'));
    ASSERT_TRUE(tw::platform::prepare_log_file(file, 40000).ok());
    EXPECT_FALSE(fs::exists(file));

    // A directory that cannot be created is an error naming the step.
    write_file(home.root / "blocker", "");
    auto st = tw::platform::prepare_log_file(home.root / "blocker/logs/app.log.log", 40000);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("failed to create the log directory", 0), 0u) << st.error();
}

// A symbolic link at the log file's path that leads nowhere (a loop, a target whose folder is
// missing or is a file) is no error at start and is left as it was: the program then logs to
// standard error. A link to a file not made yet in an existing folder is the log file to be.
TEST(LogFile, LinksThatLeadNowhereAreLeftAlone) {
    tw::testing::TempHome home;
    const fs::path dir = home.data / "logs";
    const fs::path file = dir / "app.log.log";
    write_file(home.root / "plain", "");
    struct Case {
        const char* name;
        std::vector<std::pair<fs::path, fs::path>> links;  // link -> target
    };
    const Case cases[] = {
        {"link to itself", {{file, "app.log.log"}}},
        {"loop of two links", {{file, dir / "other.log"}, {dir / "other.log", file}}},
        {"link into a missing folder", {{file, home.root / "gone/app.log"}}},
        {"link through a file", {{file, home.root / "plain/app.log"}}},
        {"link to a file not made yet", {{file, home.root / "new.log"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const auto& [at, to] : c.links) fs::create_symlink(to, at);
        tw::Status st = tw::platform::prepare_log_file(file, 40000);
        EXPECT_TRUE(st.ok()) << st.error();
        for (const auto& [at, to] : c.links) EXPECT_EQ(fs::read_symlink(at), to);
    }
}

TEST(LogFile, PageEventPayload) {
    tw::log::Record r{tw::time::from_unix_seconds(1772355907), tw::log::Level::Info, "tidewick_lib::logger",
                      "Log file \"cleared\""};
    EXPECT_EQ(tw::platform::log_event_payload(r),
              R"({"message":"[2026-03-01][09:05:07][tidewick_lib::logger][INFO] Log file \"cleared\"","level":3})");
    r.level = tw::log::Level::Error;
    EXPECT_NE(tw::platform::log_event_payload(r).find("\"level\":1"), std::string::npos);
}

// A notification server counts when it runs (owns the name) or when the bus can start one (the
// name is activatable); a bus with neither has none, whatever else runs on it.
TEST(NotificationServer, PresentWhenRunningOrActivatable) {
    struct Case {
        const char* name;
        bool running;
        bool activatable;
        bool present;
    };
    for (const Case& c : {Case{"none", false, false, false}, Case{"running", true, false, true},
                          Case{"activatable", false, true, true}, Case{"both", true, true, true}}) {
        SCOPED_TRACE(c.name);
        tw::test_support::TempDir services("tw-bus-services");
        // Another service on the bus, so that "none" is not an empty bus.
        write_file(services.path() / "org.example.Other.service",
                   "[D-BUS Service]\nName=org.example.Other\nExec=/bin/false\n");
        if (c.activatable) {
            write_file(services.path() / "org.freedesktop.Notifications.service",
                       "[D-BUS Service]\nName=org.freedesktop.Notifications\nExec=/bin/false\n");
        }
        tw::testing::SessionBus bus(services.path());
        std::optional<tw::testing::NotificationService> server;
        if (c.running) server.emplace(bus.address());
        tw::Result<bool> present = tw::platform::services::notification_server_present(bus.address());
        ASSERT_TRUE(present.ok()) << present.error();
        EXPECT_EQ(*present, c.present);
    }

    // A bus that cannot be reached is an error naming the step.
    tw::test_support::TempDir nowhere("tw-no-bus");
    tw::Result<bool> unreachable = tw::platform::services::notification_server_present(
        "unix:path=" + (nowhere.path() / "bus").string());
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().rfind("Failed to connect to the session bus: ", 0), 0u) << unreachable.error();
}

// Whoever can create the lock file first holds the lock: the lock lives in the runtime directory
// or, without one, in a directory of the program's own inside the user's cache directory,
// "<cache>/com.quillmere.tidewick/single-instance", made 0700 and used only while it belongs to the
// user and nobody else may write in it. The cache directory around it may have any mode (a umask
// of 002 makes it 0775) or be a link. A lock directory that someone else made or opened is refused,
// named in the error with the reason, and left as it was.
TEST(LockDirectory, TheRuntimeDirectoryOrADirectoryOfItsOwnInTheCache) {
    enum class Var { absolute, relative, unset };
    using Make = std::function<void(const fs::path&)>;
    struct Case {
        const char* name;
        Var runtime;  // XDG_RUNTIME_DIR: <case>/run, "run", or unset
        Var cache;    // XDG_CACHE_HOME: <case>/cache, "cache", or unset (then ~/.cache)
        Make make_cache;                   // what stands at the cache directory's place
        Make make_lock;                    // what stands at the lock directory's place (its parent made)
        const char* error;                 // nullptr: the lock directory is used
        std::optional<fs::perms> cache_mode;  // the cache directory's mode afterwards
        std::optional<fs::perms> lock_mode;   // the lock directory's mode afterwards (no link followed)
        bool needs_root = false;
    };
    const auto directory = [](unsigned mode) {
        return [mode](const fs::path& p) {
            fs::create_directory(p);
            fs::permissions(p, fs::perms(mode), fs::perm_options::replace);
        };
    };
    const auto link_to = [](const char* name, unsigned mode) {
        return [name, mode](const fs::path& p) {
            const fs::path target = p.parent_path() / name;
            fs::create_directory(target);
            fs::permissions(target, fs::perms(mode), fs::perm_options::replace);
            fs::create_directory_symlink(target, p);
        };
    };
    const Make nothing;
    const fs::perms private_mode = fs::perms::owner_all;
    const Case cases[] = {
        {"runtime directory", Var::absolute, Var::absolute, nothing, nothing, nullptr, std::nullopt, std::nullopt},
        {"relative runtime directory", Var::relative, Var::absolute, nothing, nothing, nullptr, private_mode,
         private_mode},
        {"missing", Var::unset, Var::absolute, nothing, nothing, nullptr, private_mode, private_mode},
        {"missing in the home", Var::unset, Var::unset, nothing, nothing, nullptr, private_mode, private_mode},
        {"relative cache variable", Var::unset, Var::relative, nothing, nothing, nullptr, private_mode,
         private_mode},
        {"private cache", Var::unset, Var::absolute, directory(0700), nothing, nullptr, private_mode, private_mode},
        {"cache readable by all", Var::unset, Var::absolute, directory(0755), nothing, nullptr, fs::perms(0755),
         private_mode},
        {"cache writable by the group", Var::unset, Var::absolute, directory(0775), nothing, nullptr,
         fs::perms(0775), private_mode},
        {"cache writable by all", Var::unset, Var::unset, directory(0777), nothing, nullptr, fs::perms(0777),
         private_mode},
        // A link is the user's own choice (a cache on another disk). (A link's own mode reads 0777.)
        {"cache linked to a directory writable by all", Var::unset, Var::absolute, link_to("shared", 0777),
         nothing, nullptr, fs::perms::all, private_mode},
        {"cache is a file", Var::unset, Var::absolute, [](const fs::path& p) { write_file(p, "x"); }, nothing,
         "failed to open the directory CACHE: Not a directory (os error 20)", std::nullopt, std::nullopt},
        // The web view's cache directory has the same name and the umask's mode.
        {"application's cache directory writable by the group", Var::unset, Var::absolute, directory(0775),
         [](const fs::path& p) {
             fs::permissions(p.parent_path(), fs::perms(0775), fs::perm_options::replace);
         },
         nullptr, fs::perms(0775), private_mode},
        {"lock directory writable by the group", Var::unset, Var::absolute, directory(0755), directory(0770),
         "refused the directory LOCK: its mode 0770 lets other users create files in it", fs::perms(0755),
         fs::perms(0770)},
        {"lock directory another user's", Var::unset, Var::absolute, directory(0755),
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms(0700), fs::perm_options::replace);
             if (::chown(p.c_str(), 65534, 65534) != 0) fs::remove(p);
         },
         "refused the directory LOCK: it belongs to user 65534, not to user ", fs::perms(0755), private_mode, true},
        {"lock directory a link to a private directory", Var::unset, Var::absolute, directory(0755),
         link_to("elsewhere", 0700), "refused the directory LOCK: it is a symbolic link", fs::perms(0755),
         fs::perms::all},
    };
    tw::test_support::TempDir dir("tw-lockdir");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir.path() / c.name;
        const fs::path home = root / "home";
        fs::create_directories(root / "run");
        fs::create_directories(home);
        tw::test_support::ScopedEnv env("HOME", home.string());
        switch (c.runtime) {
            case Var::absolute: env.set("XDG_RUNTIME_DIR", (root / "run").string()); break;
            case Var::relative: env.set("XDG_RUNTIME_DIR", "run"); break;
            case Var::unset: env.unset("XDG_RUNTIME_DIR"); break;
        }
        fs::path cache = home / ".cache";
        switch (c.cache) {
            case Var::absolute:
                cache = root / "cache";
                env.set("XDG_CACHE_HOME", cache.string());
                break;
            case Var::relative: env.set("XDG_CACHE_HOME", "cache"); break;
            case Var::unset: env.unset("XDG_CACHE_HOME"); break;
        }
        const fs::path lock = cache / "com.quillmere.tidewick" / "single-instance";
        if (c.make_cache) c.make_cache(cache);
        if (c.make_lock) {
            fs::create_directory(lock.parent_path());
            c.make_lock(lock);
        }
        if (c.needs_root && !fs::exists(fs::symlink_status(lock))) {
            // Only the superuser can give a directory away.
            std::printf("(the case \"%s\" needs the superuser; skipped)\n", c.name);
            continue;
        }

        tw::Result<fs::path> got = tw::platform::lock_directory("com.quillmere.tidewick");
        if (c.error == nullptr) {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, c.runtime == Var::absolute ? root / "run" : lock);
        } else {
            ASSERT_FALSE(got.ok()) << *got;
            std::string expected = c.error;
            if (const auto at = expected.find("CACHE"); at != std::string::npos) expected.replace(at, 5, cache.string());
            if (const auto at = expected.find("LOCK"); at != std::string::npos) expected.replace(at, 4, lock.string());
            EXPECT_EQ(got.error().rfind(expected, 0), 0u) << got.error();
        }
        if (c.cache_mode) {
            EXPECT_EQ(fs::symlink_status(cache).permissions() & fs::perms::mask, *c.cache_mode);
        } else if (c.runtime == Var::absolute) {
            // The cache directory is made only where the lock goes.
            EXPECT_FALSE(fs::exists(fs::symlink_status(cache)));
        }
        if (c.lock_mode) {
            EXPECT_EQ(fs::symlink_status(lock).permissions() & fs::perms::mask, *c.lock_mode);
        }
    }
}

}  // namespace
