// The screenshot command in both forms, with stand-in capture and clipboard programs on PATH
// (the real ones need a display and a person to pick an area).
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <unistd.h>
#include <poll.h>
#include <sys/wait.h>

#include "core/process.hpp"
#include "core/time.hpp"
#include "screenshot/capture.hpp"
#include "screenshot/clipboard.hpp"
#include "screenshot/commands.hpp"
#include "test_support/files.hpp"
#include "test_support/temp.hpp"

namespace {

using namespace tw::test_support;
using tw::screenshot::Flavor;

// The capture stand-ins record their arguments in $TW_REC/args; what they do next is chosen by
// the test through TW_MODE. Only absolute paths and shell built-ins are used, so they also work
// with a PATH that holds nothing else.
const char* kCapture =
    "printf '%s\\n' \"$@\" > \"$TW_REC/args\"\n"
    "for last; do :; done\n"
    "case \"$TW_MODE\" in\n"
    "  ok) printf 'PNG' > \"$last\" ;;\n"
    "  cancel) exit 1 ;;\n"
    "  nofile) exit 0 ;;\n"
    "  signal) kill -9 $$ ;;\n"
    "  swap) /bin/mv \"$TW_SHOTS\" \"$TW_SHOTS.moved\" && /bin/mkdir \"$TW_SHOTS\" &&\n"
    "        printf 'PNG' > \"$last\" ;;\n"
    "esac\n";
// The clipboard stand-ins record what they were given on standard input.
const char* kClipboard = "/bin/cat > \"$TW_REC/clipboard\"\nexit \"${TW_CLIP_EXIT:-0}\"\n";

struct FlavorInfo {
    Flavor flavor;
    const char* capture;    // capture program
    const char* clipboard;  // clipboard program behind sh
    std::vector<std::string> leading_args;
};

// The order matters: tests pick the macOS entry as kFlavors[0] and the Linux entry as kFlavors[1].
const std::vector<FlavorInfo> kFlavors = {
    {Flavor::MacOS, "screencapture", "pbcopy", {"-i", "-s"}},
    {Flavor::Linux, "maim", "xclip", {"-s"}},
};

class Screenshot : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin_);
        fs::create_directories(rec_);
        env_.set("TW_REC", rec_.string());
        env_.set("TW_MODE", "ok");
        // The real sh stays reachable; the capture and clipboard tools are stand-ins.
        env_.set("PATH", bin_.string() + ":/usr/bin:/bin");
        tw::screenshot::set_clipboard_writer(nullptr);
    }
    // Runs even when an assertion ended the test early. A writer that captured a local of the test
    // by reference must not stay installed for the next test.
    void TearDown() override { tw::screenshot::set_clipboard_writer(nullptr); }

    void install_standins(const FlavorInfo& f) {
        write_script(bin_, f.capture, kCapture);
        write_script(bin_, f.clipboard, kClipboard);
    }
    std::vector<std::string> recorded_args() const {
        std::vector<std::string> out;
        std::string all = read_file(rec_ / "args");
        std::size_t start = 0;
        while (start < all.size()) {
            std::size_t lf = all.find('\n', start);
            out.push_back(all.substr(start, lf - start));
            start = lf + 1;
        }
        return out;
    }
    // Two levels deep, so that a first shot also has to create the missing parent directory.
    fs::path shots() const { return tmp_.path() / "shots" / "nested"; }

    // Must stay ahead of bin_ and rec_: members are initialised in the order they are declared,
    // and both paths are built from tmp_.
    TempDir tmp_;
    ScopedEnv env_;
    fs::path bin_ = tmp_.path() / "bin";
    fs::path rec_ = tmp_.path() / "rec";
};

TEST_F(Screenshot, PathUsesLocalTime) {
    // 2026-03-01 09:05:07 UTC
    const tw::time::Instant t = tw::time::from_unix_seconds(1772355907);
    // In POSIX zone strings the number is what is added to local time to get UTC, so the sign
    // looks reversed: CST-8 is eight hours ahead (09:05:07 becomes 17:05:07) and EST5 is five
    // hours behind (04:05:07).
    struct Case {
        const char* tz;
        const char* name;
    };
    for (const Case& c : {Case{"UTC0", "screenshot_20260301_090507.png"},
                          Case{"CST-8", "screenshot_20260301_170507.png"},
                          Case{"EST5", "screenshot_20260301_040507.png"}}) {
        env_.set("TZ", c.tz);
        tw::time::reload_zone();
        EXPECT_EQ(tw::screenshot::screenshot_path("/tmp/cc_screenshot", t),
                  std::string("/tmp/cc_screenshot/") + c.name);
    }
    // The zone is process-wide state, so it is reloaded once more after TZ is gone; otherwise
    // later tests would run with EST5.
    env_.unset("TZ");
    tw::time::reload_zone();
}

TEST_F(Screenshot, SuccessSavesAndCopiesThePath) {
    for (const FlavorInfo& f : kFlavors) {
        SCOPED_TRACE(f.capture);
        // Both the pictures and the records of the previous flavor go, so the checks below cannot
        // be met by leftovers and the directory is created anew for this flavor.
        fs::remove_all(tmp_.path() / "shots");
        fs::remove_all(rec_);
        fs::create_directories(rec_);
        install_standins(f);

        tw::CommandResult r = tw::screenshot::take_screenshot_in(f.flavor, shots());
        ASSERT_TRUE(r.ok()) << r.error();
        // The command's value is JSON text, so the path has to be parsed out of its quotes before
        // it is compared or opened.
        const std::string path = nlohmann::json::parse(r.value()).get<std::string>();
        EXPECT_TRUE(path.starts_with(shots().string() + "/screenshot_")) << path;
        EXPECT_TRUE(path.ends_with(".png"));
        // The time of the shot is not known here, so the length stands in for the exact name: the
        // sample is 31 characters with its slash, like any name with an 8-digit date and a 6-digit
        // time.
        EXPECT_EQ(path.size(), shots().string().size() + std::string("/screenshot_20260301_090507.png").size());
        EXPECT_EQ(read_file(path), "PNG");

        // The tool gets the file's name and runs inside the directory.
        std::vector<std::string> want = f.leading_args;
        want.push_back(fs::path(path).filename().string());
        EXPECT_EQ(recorded_args(), want);
        // The clipboard gets exactly the path, with no line feed.
        EXPECT_EQ(read_file(rec_ / "clipboard"), path);

        // The directory now exists and is reused by the next shot.
        tw::CommandResult again = tw::screenshot::take_screenshot_in(f.flavor, shots());
        EXPECT_TRUE(again.ok()) << again.error();
    }
}

TEST_F(Screenshot, CaptureFailures) {
    struct Case {
        const char* mode;
        std::string error;
    };
    // The three modes separate the ways a capture can go wrong. Exit code 1 and death by signal,
    // where there is no exit code, give the same message; "nofile" exits with 0 but writes
    // nothing, so a good exit code alone must not count as success.
    const std::vector<Case> cases = {
        {"cancel", "Screenshot was cancelled or failed"},
        {"signal", "Screenshot was cancelled or failed"},
        {"nofile", "Screenshot file was not created"},
    };
    for (const FlavorInfo& f : kFlavors) {
        install_standins(f);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.capture) + " " + c.mode);
            fs::remove(rec_ / "clipboard");
            env_.set("TW_MODE", c.mode);
            tw::CommandResult r = tw::screenshot::take_screenshot_in(f.flavor, shots());
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
            EXPECT_FALSE(fs::exists(rec_ / "clipboard")) << "clipboard must stay unchanged";
        }
    }
}

TEST_F(Screenshot, MissingCaptureProgram) {
    for (const FlavorInfo& f : kFlavors) {
        SCOPED_TRACE(f.capture);
        // Emptying bin_ and putting back just the clipboard program leaves the capture program as
        // the one thing that is missing.
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        write_script(bin_, f.clipboard, kClipboard);
        env_.set("PATH", bin_.string());  // the real capture tool may be installed
        tw::CommandResult r = tw::screenshot::take_screenshot_in(f.flavor, shots());
        ASSERT_FALSE(r.ok());
        // Error 2 is ENOENT. The same text is expected for both flavors, also when the program
        // looked for is maim.
        EXPECT_EQ(r.error(), "Failed to execute screencapture: No such file or directory (os error 2)");
    }
}

TEST_F(Screenshot, ClipboardToolFailureStillSucceeds) {
    env_.set("TW_CLIP_EXIT", "1");
    for (const FlavorInfo& f : kFlavors) {
        SCOPED_TRACE(f.capture);
        install_standins(f);
        tw::CommandResult r = tw::screenshot::take_screenshot_in(f.flavor, shots());
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(read_file(rec_ / "clipboard"), nlohmann::json::parse(r.value()).get<std::string>());
    }
}

TEST_F(Screenshot, ShellThatCannotStartFailsAfterThePictureIsSaved) {
    for (const FlavorInfo& f : kFlavors) {
        SCOPED_TRACE(f.capture);
        // Start without pictures from the previous flavor, since exactly one is counted at the
        // end.
        fs::remove_all(shots());
        install_standins(f);
        env_.set("PATH", bin_.string());  // no sh
        tw::CommandResult r = tw::screenshot::take_screenshot_in(f.flavor, shots());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Failed to copy to clipboard: No such file or directory (os error 2)");
        // The picture stays.
        EXPECT_EQ(std::distance(fs::directory_iterator(shots()), fs::directory_iterator()), 1);
    }
}

TEST_F(Screenshot, InstalledClipboardWriterIsUsedOnLinux) {
    install_standins(kFlavors[1]);
    std::vector<std::string> written;
    // Collects the texts instead of storing the last one, so the comparison below also proves that
    // the writer was called exactly once.
    tw::screenshot::set_clipboard_writer([&](const std::string& text) -> tw::Status {
        written.push_back(text);
        return {};
    });
    tw::CommandResult r = tw::screenshot::take_screenshot_in(Flavor::Linux, shots());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(written, std::vector<std::string>{nlohmann::json::parse(r.value()).get<std::string>()});
    EXPECT_FALSE(fs::exists(rec_ / "clipboard")) << "xclip must not run when a writer is installed";

    // A writer that reports an error makes the whole command fail with that text behind the
    // prefix, unlike a clipboard program that exits with a failure code.
    tw::screenshot::set_clipboard_writer([](const std::string&) -> tw::Status {
        return tw::Error{"no display"};
    });
    tw::CommandResult failed = tw::screenshot::take_screenshot_in(Flavor::Linux, shots());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Failed to copy to clipboard: no display");
}

TEST_F(Screenshot, DirectoryThatCannotBeCreated) {
    // A regular file in the place of a parent directory makes creating "sub" fail with ENOTDIR,
    // which is error 20, whichever user runs the tests.
    write_file(tmp_.path() / "file", "x");
    for (const FlavorInfo& f : kFlavors) {
        install_standins(f);
        tw::CommandResult r = tw::screenshot::take_screenshot_in(f.flavor, tmp_.path() / "file" / "sub");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Failed to create screenshot directory: Not a directory (os error 20)");
        EXPECT_FALSE(fs::exists(rec_ / "args")) << "nothing may run";
    }
}

// The directory is made private when missing and refused when another user could read or replace
// the shots; nothing runs then.
TEST_F(Screenshot, DirectoryMustBeTheUsersOwnAndPrivate) {
    const fs::path dir = tmp_.path() / "shots";
    const fs::path mine = tmp_.path() / "mine";
    // Decides how a directory of another user is obtained, as only a privileged process may give
    // one away with chown.
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<fs::path()> make;  // sets the case up and returns the directory to use
        std::string error;               // empty: accepted
    };
    // Returns a setup step for a directory with exactly this mode. The mode is captured by value
    // because the parameter is gone when the step runs; dir lives until the test ends.
    auto with_mode = [&](fs::perms mode) {
        return [&, mode] {
            fs::create_directory(dir);
            // Set in a separate step because creation is subject to the umask: with 022, a
            // directory meant to be 0770 would lose the group's write bit and no longer test the
            // refusal.
            fs::permissions(dir, mode);
            return dir;
        };
    };
    // Among the modes, a write bit for group or others decides: 0755 is accepted, while 0770 and
    // 0703 are refused (3 is write and search), and the sticky bit of 01777 does not make up for
    // it. A link is refused even if its target would be accepted.
    const std::vector<Case> cases = {
        {"missing", [&] { return dir; }, ""},
        {"own, private", with_mode(fs::perms::owner_all), ""},
        {"own, readable by others", with_mode(fs::perms(0755)), ""},
        {"writable by group", with_mode(fs::perms(0770)), dir.string() + " is writable by group or others"},
        {"writable by others", with_mode(fs::perms(0703)), dir.string() + " is writable by group or others"},
        {"shared like /tmp", with_mode(fs::perms(01777)), dir.string() + " is writable by group or others"},
        {"link to a private directory",
         [&] {
             fs::create_directory(mine);
             fs::permissions(mine, fs::perms::owner_all);
             fs::create_directory_symlink(mine, dir);
             return dir;
         },
         dir.string() + " is a symbolic link"},
        {"dangling link",
         [&] {
             // The link itself exists though its target does not, so a check that follows links
             // would take the directory for missing.
             fs::create_directory_symlink(tmp_.path() / "nowhere", dir);
             return dir;
         },
         dir.string() + " is a symbolic link"},
        {"regular file",
         [&] {
             write_file(dir, "x");
             return dir;
         },
         "Not a directory (os error 20)"},
        // Another user's directory: made and handed to "nobody" when the tests run as root,
        // otherwise the root directory (owned by root) stands for it.
        {"another user's",
         [&]() -> fs::path {
             if (!root) return "/";
             fs::create_directory(dir);
             fs::permissions(dir, fs::perms::owner_all);
             // ADD_FAILURE rather than ASSERT: the fatal macros return without a value, which does
             // not compile in a function that returns a path.
             if (::chown(dir.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
             return dir;
         },
         (root ? dir.string() : std::string("/")) + " is not owned by the current user"},
    };
    for (const FlavorInfo& f : kFlavors) {
        install_standins(f);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.capture) + ": " + c.name);
            // remove_all deletes a symbolic link and not what it points to, so the target in mine
            // needs a removal of its own.
            fs::remove_all(dir);
            fs::remove_all(mine);
            fs::remove(rec_ / "args");
            // The setup runs anew for each flavor, after the cleanup, because the previous round
            // may have created or filled the directory.
            const fs::path used = c.make();
            tw::CommandResult r = tw::screenshot::take_screenshot_in(f.flavor, used);
            if (c.error.empty()) {
                ASSERT_TRUE(r.ok()) << r.error();
                // symlink_status does not follow links, so this holds only for a real directory at
                // dir.
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
                if (std::string(c.name) == "missing") {
                    // Checked for this case alone: here the code under test made the directory,
                    // elsewhere the test chose the mode.
                    EXPECT_EQ(mode_of(dir), 0700u);
                }
                EXPECT_EQ(read_file(nlohmann::json::parse(r.value()).get<std::string>()), "PNG");
            } else {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error(), "Failed to create screenshot directory: " + c.error);
                EXPECT_FALSE(fs::exists(rec_ / "args")) << "nothing may run";
            }
        }
    }
}

// The picture goes into the directory that was checked: a directory put in its place while the
// capture runs never receives it.
TEST_F(Screenshot, PictureGoesIntoTheCheckedDirectory) {
    const fs::path dir = tmp_.path() / "shots";
    env_.set("TW_SHOTS", dir.string());
    env_.set("TW_MODE", "swap");
    for (const FlavorInfo& f : kFlavors) {
        SCOPED_TRACE(f.capture);
        fs::remove_all(dir);
        // A leftover from the previous flavor would change what mv does: it would move the
        // directory into the existing one, as "shots.moved/shots", and the picture would not be
        // where it is looked for.
        fs::remove_all(dir.string() + ".moved");
        install_standins(f);
        tw::CommandResult r = tw::screenshot::take_screenshot_in(f.flavor, dir);
        ASSERT_TRUE(r.ok()) << r.error();
        // Just the file name is taken from the result, because the picture is now found under the
        // moved directory.
        const std::string name = fs::path(nlohmann::json::parse(r.value()).get<std::string>()).filename();
        EXPECT_EQ(read_file(fs::path(dir.string() + ".moved") / name), "PNG");
        EXPECT_TRUE(fs::is_empty(dir));
    }
}

TEST_F(Screenshot, CommandWritesIntoTheSharedDirectory) {
    install_standins(tw::screenshot::native_flavor() == Flavor::MacOS ? kFlavors[0]
                                                                             : kFlavors[1]);
    tw::CommandResult r = tw::screenshot::take_screenshot(tw::CommandArgs{"take_screenshot", {}, false});
    ASSERT_TRUE(r.ok()) << r.error();
    const std::string path = nlohmann::json::parse(r.value()).get<std::string>();
    EXPECT_TRUE(path.starts_with("/tmp/cc_screenshot/screenshot_")) << path;
    EXPECT_TRUE(fs::exists(path));
    // This directory lies outside the test's temporary tree and may hold other pictures, so just
    // the new one is removed.
    fs::remove(path);
}

// A private X server for the clipboard round trip; stopped (by its own pid) at the end.
class PrivateX {
public:
    // Starts the server and waits until it reports its display number through a pipe. Xvfb picks a
    // free number itself because of -displayfd, so parallel runs do not collide. When any step
    // fails, display_ stays empty, and that is what the caller checks.
    PrivateX() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        // The child keeps the write end open across exec for Xvfb to report on. If exec fails it
        // leaves through _exit, so it does not run the exit handlers or flush the buffers copied
        // from the test process.
        if (pid_ == 0) {
            ::close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
                     "640x480x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        // Waits up to 15 seconds for each byte and stops at the line feed, at a timeout or at end
        // of file. End of file can be seen because the parent has closed its own write end: a
        // child that dies early ends the wait at once. "99\n" gives display ":99".
        while (::poll(&p, 1, 15000) > 0) {
            char c;
            if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
            number.push_back(c);
        }
        ::close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    ~PrivateX() {
        // The check is needed because pid_ is -1 when pipe or fork failed, and kill with -1 would
        // signal every process the user may signal. waitpid then reaps the child so that no zombie
        // is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Without a window-system writer the path goes through the real xclip; the call must come back
// (xclip keeps running to serve the selection) and the clipboard must hold the text.
TEST(ClipboardFallback, RealXclipRoundTrip) {
    if (!tw::process::find_in_path("Xvfb") || !tw::process::find_in_path("xclip")) {
        GTEST_SKIP() << "Xvfb or xclip not installed";
    }
    // Must outlive the xclip calls below, since the selection lives in this server and in the
    // xclip that serves it.
    PrivateX x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ScopedEnv env;
    env.set("DISPLAY", x.display());
    // This test has no fixture to clear the writer, and with one installed xclip would not be
    // reached.
    tw::screenshot::set_clipboard_writer(nullptr);

    const std::string text = "/tmp/cc_screenshot/screenshot_20260301_090507.png";
    tw::Status s = tw::screenshot::write_clipboard_text(text);
    ASSERT_TRUE(s.ok()) << s.error();

    tw::process::Options opt;
    // Reading a selection depends on its owner answering, so the limit turns a hang into a
    // failure.
    opt.timeout = std::chrono::seconds(20);
    tw::Result<tw::process::Output> out =
        tw::process::run("xclip", {"-o", "-selection", "clipboard"}, opt);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->success()) << out->err;
    // Exact equality also shows that no line feed was added on the way.
    EXPECT_EQ(out->out, text);
}

}  // namespace
