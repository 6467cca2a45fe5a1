// One Tidewick per session: the real program started a second time on the same display and
// session bus shows the running instance's window and ends, leaving the hook receiver's port and
// Claude Code's hooks to the first instance.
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
using tw::testing::Background;
using tw::testing::Desktop;
using tw::testing::TempHome;
namespace fs = std::filesystem;

// A program started in the background with its standard output on a pipe, read line by line.
class Started {
public:
    Started(const std::string& program, const std::map<std::string, std::optional<std::string>>& env) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            int devnull = open("/dev/null", O_RDWR);
            dup2(devnull, 0);
            for (const auto& [k, v] : env) {
                if (v) setenv(k.c_str(), v->c_str(), 1);
                else unsetenv(k.c_str());
            }
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        out_ = fds[0];
        process_.pid = pid;
    }
    ~Started() { close(out_); }

    pid_t pid() const { return process_.pid; }
    bool alive() const { return kill(process_.pid, 0) == 0; }
    const std::string& output() const { return output_; }

    // The first line of output (from the start) containing `text`; nullopt when none came in time.
    std::optional<std::string> line_with(std::string_view text, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::size_t start = 0;
            for (std::size_t end; (end = output_.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string line = output_.substr(start, end - start);
                if (line.find(text) != std::string::npos) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buffer[4096];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    Background process_;
    int out_ = -1;
    std::string output_;
};

// The visible top-level windows of the application (by its window class), or nothing when the
// search itself failed: xdotool dies of an X error when a window goes away while it walks the
// tree (the program and its web process make and drop windows of their own while they start),
// and that must not read as "no window".
std::optional<std::vector<std::string>> visible_windows(const Desktop& desktop) {
    tw::process::Options x;
    x.env["DISPLAY"] = desktop.display();
    x.timeout = 10s;
    auto out = tw::process::run("xdotool", {"search", "--onlyvisible", "--class", "^com\\.quillmere\\.tidewick$"}, x);
    // xdotool ends with 1 both when nothing matched and when it died; only a death writes anything.
    if (!out.ok() || !out->exited || !out->err.empty()) return std::nullopt;
    std::vector<std::string> ids;
    std::size_t start = 0;
    for (std::size_t end; (end = out->out.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) ids.push_back(out->out.substr(start, end - start));
    }
    return ids;
}

template <class F>
bool eventually(F condition, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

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

}  // namespace
