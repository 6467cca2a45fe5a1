#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "test_support/processes.hpp"
#include "test_support/temp.hpp"

namespace fs = std::filesystem;
using tw::process::Options;
using tw::process::run;

namespace {

using tw::test_support::TempDir;
using tw::test_support::gone_within;
using tw::test_support::process_gone;

void write_file(const fs::path& p, const std::string& content, fs::perms perms) {
    std::ofstream(p) << content;
    fs::permissions(p, perms);
}

struct RunCase {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool exited;
    int code;  // exit code or signal
    std::string out;
    std::string err;
};

TEST(ProcessRun, StatusAndStreams) {
    const RunCase cases[] = {
        {"exit code", "sh", {"-c", "exit 3"}, true, 3, "", ""},
        {"both streams", "sh", {"-c", "printf out; printf err >&2"}, true, 0, "out", "err"},
        {"killed by signal", "sh", {"-c", "kill -TERM $$"}, false, SIGTERM, "", ""},
        {"stdin is empty", "cat", {}, true, 0, "", ""},
        {"arguments unchanged",
         "sh",
         {"-c", "for a; do printf '[%s]' \"$a\"; done", "sh", "a b", "\"q\" 'x'", "line\nbreak", "", "$HOME *",
          "\\n"},
         true,
         0,
         "[a b][\"q\" 'x'][line\nbreak][][$HOME *][\\n]",
         ""},
        {"binary output", "printf", {"a\\000b\\377"}, true, 0, std::string("a\0b\xFF", 4), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.program, c.args);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->exited, c.exited);
        if (c.exited) {
            EXPECT_EQ(r->exit_code, c.code);
            EXPECT_EQ(r->status_text(), "exit status: " + std::to_string(c.code));
        } else {
            EXPECT_EQ(r->signal, c.code);
            EXPECT_EQ(r->status_text(), "signal: " + std::to_string(c.code));
        }
        EXPECT_EQ(r->success(), c.exited && c.code == 0);
        EXPECT_EQ(r->out, c.out);
        EXPECT_EQ(r->err, c.err);
    }
}

TEST(ProcessRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Standard error is filled first: a reader that waited for standard output to end would
    // block forever once the error pipe is full.
    const std::size_t size = 6 * 1024 * 1024;
    const std::string script = "yes err | head -c " + std::to_string(size) + " >&2; yes out | head -c " +
                               std::to_string(size) + "; yes err | head -c " + std::to_string(size) + " >&2";
    auto r = run("sh", {"-c", script});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success());
    ASSERT_EQ(r->out.size(), size);
    ASSERT_EQ(r->err.size(), 2 * size);
    EXPECT_EQ(r->out.substr(0, 8), "out\nout\n");
    EXPECT_EQ(r->err.find_first_not_of("er\n"), std::string::npos);
}

TEST(ProcessRun, StartFailures) {
    TempDir dir;
    write_file(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directory(dir.path() / "a-directory");
    tw::test_support::ScopedEnv path_guard("PATH", dir.path().string() + ":/usr/bin:/bin");

    const std::pair<std::string, std::string> cases[] = {
        {"tw-no-such-program-xyz", "No such file or directory (os error 2)"},
        {"", "No such file or directory (os error 2)"},
        {"not-executable", "Permission denied (os error 13)"},
        {"a-directory", "Permission denied (os error 13)"},
        {(dir.path() / "missing").string(), "No such file or directory (os error 2)"},
        {(dir.path() / "not-executable").string(), "Permission denied (os error 13)"},
    };
    for (const auto& [program, text] : cases) {
        SCOPED_TRACE(program);
        auto r = run(program, {});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), text);
        auto d = tw::process::spawn_detached(program, {});
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error(), text);
    }
    Options bad_cwd;
    bad_cwd.cwd = (dir.path() / "missing-dir").string();
    auto r = run("sh", {"-c", "true"}, bad_cwd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(ProcessRun, PathIsReadAtEveryCall) {
    TempDir dir;
    write_file(dir.path() / "tw-standin", "#!/bin/sh\necho \"stand-in $*\"\n", fs::perms::owner_all);
    tw::test_support::ScopedEnv path_guard;
    path_guard.keep("PATH");
    EXPECT_FALSE(run("tw-standin", {}).ok());
    EXPECT_FALSE(tw::process::find_in_path("tw-standin"));
    path_guard.set("PATH", "/nonexistent:" + dir.path().string() + ":/usr/bin:/bin");
    auto r = run("tw-standin", {"x y"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "stand-in x y\n");
    EXPECT_EQ(tw::process::find_in_path("tw-standin"), (dir.path() / "tw-standin").string());
}

TEST(ProcessRun, EnvironmentAndWorkingDirectory) {
    TempDir dir;
    tw::test_support::ScopedEnv guard("TW_TEST_REMOVED", "present");
    Options options;
    options.cwd = dir.path().string();
    options.env["TW_TEST_SET"] = "a value";
    options.env["TW_TEST_REMOVED"] = std::nullopt;
    auto r = run("sh", {"-c", "printf '%s|%s|%s|' \"$TW_TEST_SET\" \"${TW_TEST_REMOVED-unset}\" \"$(pwd -P)\"; "
                              "[ -n \"$PATH\" ] && echo path-kept"},
                 options);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "a value|unset|" + fs::canonical(dir.path()).string() + "|path-kept\n");

    // Without options the child inherits the environment as it is now.
    r = run("sh", {"-c", "printf %s \"$TW_TEST_REMOVED\""});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "present");

    // A PATH given in the options is also the one searched.
    write_file(dir.path() / "tw-only-here", "#!/bin/sh\necho found\n", fs::perms::owner_all);
    Options with_path;
    with_path.env["PATH"] = dir.path().string() + ":/usr/bin:/bin";
    r = run("tw-only-here", {}, with_path);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "found\n");
}

TEST(ProcessRun, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
    // A descriptor opened without close-on-exec and an ignored SIGPIPE must not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    struct sigaction old {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    // The shell's own descriptors, listed while it runs no pipeline of its own.
    auto r = run("sh", {"-c", "ls /proc/$$/fd; grep SigIgn /proc/self/status"});
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(leaked);
    ASSERT_TRUE(r.ok()) << r.error();
    // Signals 1..31 all at their defaults (the C library reserves some real-time signals).
    const std::string prefix = "0\n1\n2\nSigIgn:\t";
    ASSERT_EQ(r->out.substr(0, prefix.size()), prefix) << r->out;
    const unsigned long long ignored = std::stoull(r->out.substr(prefix.size()), nullptr, 16);
    EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << r->out;
}

TEST(ProcessRun, ManyThreadsAtOnce) {
    constexpr int kThreads = 8, kRuns = 25;
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &good] {
            for (int i = 0; i < kRuns; ++i) {
                const std::string tag = std::to_string(t) + "-" + std::to_string(i);
                auto r = run("sh", {"-c", "printf %s \"$1\"; printf %s \"$1\" >&2; exit $2", "sh", tag,
                                    std::to_string(i % 3)});
                if (r.ok() && r->exited && r->exit_code == i % 3 && r->out == tag && r->err == tag) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), kThreads * kRuns);
}

TEST(ProcessRun, TimeoutKillsTheChild) {
    Options options;
    options.timeout = std::chrono::milliseconds(200);
    const auto start = std::chrono::steady_clock::now();
    auto r = run("sleep", {"30"}, options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "process timed out after 200 ms");
    EXPECT_LT(took, std::chrono::seconds(10));

    // A child that ends in time is unaffected by the limit.
    options.timeout = std::chrono::seconds(30);
    auto quick = run("sh", {"-c", "echo ok"}, options);
    ASSERT_TRUE(quick.ok());
    EXPECT_EQ(quick->out, "ok\n");
}

pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

// A shell that starts a grandchild (as npx starts node) and writes its pid once it runs.
std::vector<std::string> shell_with_grandchild(const fs::path& pid_file) {
    const std::string tmp = pid_file.string() + ".tmp";
    return {"-c", "sleep 60 & echo $! > '" + tmp + "' && mv '" + tmp + "' '" + pid_file.string() + "'; wait"};
}

TEST(ProcessRun, TimeoutEndsTheChildsOwnChildrenToo) {
    TempDir dir;
    Options options;
    options.timeout = std::chrono::milliseconds(500);
    auto r = run("sh", shell_with_grandchild(dir.path() / "grandchild"), options);
    ASSERT_FALSE(r.ok());
    const pid_t grandchild = read_pid(dir.path() / "grandchild");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5)));
}

// What the program does as it ends: the children still being waited for end with whatever they
// started; a detached program (a terminal window) and later children are not touched.
TEST(ProcessEndRunning, EndsWaitedForChildrenWithTheirChildrenButNotDetachedOnes) {
    TempDir dir;
    auto detached = tw::process::spawn_detached("sh", {"-c", "echo $$ > detached.tmp && mv detached.tmp detached; exec sleep 60"},
                                                Options{.cwd = dir.path().string()});
    ASSERT_TRUE(detached.ok()) << detached.error();
    const pid_t terminal = read_pid(dir.path() / "detached");
    ASSERT_GT(terminal, 0);

    tw::Result<tw::process::Output> waited = tw::Error{"not run"};
    std::thread caller([&] { waited = run("sh", shell_with_grandchild(dir.path() / "grandchild")); });
    const pid_t grandchild = read_pid(dir.path() / "grandchild");
    ASSERT_GT(grandchild, 0);

    tw::process::end_running();
    caller.join();
    ASSERT_TRUE(waited.ok()) << waited.error();
    EXPECT_FALSE(waited->exited);
    EXPECT_EQ(waited->signal, SIGTERM);
    EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(5)));

    EXPECT_FALSE(process_gone(terminal));
    ::kill(terminal, SIGKILL);

    // Nothing is left registered: a later child runs normally.
    tw::process::end_running();
    auto later = run("sh", {"-c", "echo ok"});
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->out, "ok\n");
}

// A killed program (SIGKILL: nothing of it runs any more) leaves none of the children it was
// waiting for, nor what they started, whichever thread started them and even when they ignore
// SIGTERM; the guard that ended them ends too. What was started to outlive the program (a server
// in the foreground of its start command, a terminal window) keeps running.
TEST(ProcessChildGuard, AKilledProgramsWaitedForChildrenEndTheOthersStay) {
    struct Child {
        const char* name;
        const char* mode;  // how child_guard_helper starts it
        const char* prefix;
        bool ends;
    };
    const Child children[] = {
        {"first", "waited", "", true},
        {"second", "waited", "", true},
        {"third", "waited", "", true},
        {"ignores-sigterm", "waited", "trap '' TERM; ", true},
        {"server", "outlives", "", false},
        {"terminal", "detached", "", false},
    };
    TempDir dir;
    std::vector<std::string> args{dir.path().string()};
    for (const Child& c : children) {
        // The child and its own child ("$$ $!"), written once both run.
        const std::string name = c.name;
        args.push_back(c.mode);
        args.push_back(std::string(c.prefix) + "sleep 300 & echo \"$$ $!\" > " + name + ".tmp && mv " + name +
                       ".tmp " + name + "; wait");
    }
    // Everything the helper starts inherits this variable: it finds the helper's processes.
    const std::string marker = "TW_CHILD_GUARD_TEST=" + dir.path().string();
    Options options;
    options.env["TW_CHILD_GUARD_TEST"] = dir.path().string();
    options.timeout = std::chrono::seconds(60);

    // The helper is killed at the end whatever happens, and what it started is too.
    struct Cleanup {
        std::thread helper;
        pid_t helper_pid = 0;
        std::vector<pid_t> started;
        ~Cleanup() {
            if (helper_pid > 0) ::kill(helper_pid, SIGKILL);
            if (helper.joinable()) helper.join();
            for (pid_t pid : started) {
                if (!process_gone(pid)) ::kill(pid, SIGKILL);
            }
        }
    } cleanup;
    tw::Result<tw::process::Output> helper_run = tw::Error{"not run"};
    cleanup.helper = std::thread([&] { helper_run = run(TW_CHILD_GUARD_HELPER, args, options); });

    std::vector<pid_t> ending, staying;
    for (const Child& c : children) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path() / c.name;
        for (int i = 0; i < 1000 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(file);
        pid_t child = 0, grandchild = 0;
        in >> child >> grandchild;
        ASSERT_GT(child, 0);
        ASSERT_GT(grandchild, 0);
        cleanup.started.insert(cleanup.started.end(), {child, grandchild});
        auto& list = c.ends ? ending : staying;
        list.insert(list.end(), {child, grandchild});
    }
    cleanup.helper_pid = read_pid(dir.path() / "helper");
    ASSERT_GT(cleanup.helper_pid, 0);

    ::kill(cleanup.helper_pid, SIGKILL);
    cleanup.helper.join();
    ASSERT_TRUE(helper_run.ok()) << helper_run.error();
    EXPECT_EQ(helper_run->signal, SIGKILL) << helper_run->status_text() << "\n" << helper_run->err;

    for (pid_t pid : ending) EXPECT_TRUE(gone_within(pid, std::chrono::seconds(5))) << "process " << pid << " still runs";
    // Nothing of the helper's but what was meant to stay, its guard included.
    std::vector<pid_t> left;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        left.clear();
        for (pid_t pid : tw::test_support::processes_with_environment(marker)) {
            if (std::find(staying.begin(), staying.end(), pid) == staying.end()) left.push_back(pid);
        }
        if (left.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(left.empty()) << tw::test_support::describe_processes(left);
    for (pid_t pid : staying) EXPECT_FALSE(process_gone(pid)) << "process " << pid << " was ended";
}

// A program killed while it is still starting the children it waits for leaves none of them, not
// even the one it was in the middle of starting. The helper releases 40 threads that each wait for
// a stand-in with a child of its own, then kills itself a few milliseconds later (a different
// time each round), while starts are in flight.
TEST(ProcessChildGuard, AProgramKilledWhileStartingChildrenLeavesNoneOfThem) {
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TempDir dir;
        const std::string marker = "TW_CHILD_GUARD_TEST=" + dir.path().string();
        Options options;
        options.env["TW_CHILD_GUARD_TEST"] = dir.path().string();
        options.timeout = std::chrono::seconds(60);
        const std::string microseconds = std::to_string(round * 1000);
        auto helper = run(TW_CHILD_GUARD_HELPER,
                          {dir.path().string(), "kill-while-starting", "40", microseconds, "sleep 300 & wait"}, options);
        ASSERT_TRUE(helper.ok()) << helper.error();
        EXPECT_EQ(helper->signal, SIGKILL) << helper->status_text() << "\n" << helper->err;

        const std::vector<pid_t> left =
            tw::test_support::processes_left_with_environment(marker, std::chrono::seconds(5));
        EXPECT_TRUE(left.empty()) << "left running:\n" << tw::test_support::describe_processes(left);
        for (pid_t pid : left) ::kill(pid, SIGKILL);
    }
}

TEST(ProcessSpawnDetached, RunsAndLeavesNoZombie) {
    TempDir dir;
    const fs::path marker = dir.path() / "marker";
    Options options;
    options.cwd = dir.path().string();
    options.env["TW_DETACHED"] = "yes";
    auto s = tw::process::spawn_detached("sh", {"-c", "echo \"$TW_DETACHED $(pwd -P)\" > marker.tmp && mv marker.tmp marker"},
                                         options);
    ASSERT_TRUE(s.ok()) << s.error();
    // The program is not our child: nothing is left for us to wait for.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(marker));
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "yes " + fs::canonical(dir.path()).string());
}

TEST(ProcessFindInPath, Lookup) {
    auto sh = tw::process::find_in_path("sh");
    ASSERT_TRUE(sh);
    EXPECT_EQ(fs::path(*sh).filename(), "sh");
    EXPECT_TRUE(fs::path(*sh).is_absolute());
    EXPECT_FALSE(tw::process::find_in_path("tw-no-such-program-xyz"));
    EXPECT_EQ(tw::process::find_in_path("/bin/sh"), "/bin/sh");
    EXPECT_FALSE(tw::process::find_in_path("/nonexistent/sh"));
}

}  // namespace
