// Router installation and process control, against stand-in npm/ccr/which on PATH and the real
// lsof and kill.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ccr/commands.hpp"
#include "ccr/config_file.hpp"
#include "ccr/process_control.hpp"
#include "core/runtime.hpp"
#include "core/json.hpp"
#include "support.hpp"
#include "test_support/files.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/sandbox.hpp"

namespace tw::ccr {
namespace {

using json::Json;
using log::Level;
using test_support::Sandbox;
using Calls = std::vector<std::vector<std::string>>;

// The arguments are an empty JSON object rather than null, for commands called without arguments.
CommandArgs no_args(const char* name) { return CommandArgs{name, Json::object()}; }

// Quotes a text as one shell word. Inside single quotes the shell takes everything literally, so a
// single quote itself has to close the word, add an escaped quote and open the word again: it's
// becomes 'it'\''s'.
std::string sq(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A stand-in body that prints the given texts and exits with the code.
std::string answer(int code, const std::string& out = "", const std::string& err = "") {
    // The texts are arguments of the '%s' format and not the format itself, so a percent sign or
    // backslash in them comes out unchanged and no newline is added. The body ends with exit, so
    // shell text placed after it does not run.
    return "printf '%s' " + sq(out) + "\nprintf '%s' " + sq(err) + " >&2\nexit " + std::to_string(code);
}

// A body that counts its calls in $STATE/NAME-n and answers per call number; the last answer is
// repeated for later calls.
std::string per_call(const std::string& name, const std::vector<std::string>& answers) {
    std::string body = "n=0\nif [ -f \"$STATE/" + name + "-n\" ]; then read n < \"$STATE/" + name + "-n\"; fi\n"
                       "n=$((n+1))\necho \"$n\" > \"$STATE/" + name + "-n\"\ncase $n in\n";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // The last answer gets the pattern *, the earlier ones their call number. Two answers give
        // the arms 1) and *), so calls 2, 3 and later get the second; a single answer gives just
        // *) and serves every call.
        body += (i + 1 == answers.size() ? std::string("*") : std::to_string(i + 1)) + ")\n" + answers[i] + "\n;;\n";
    }
    return body + "esac\n";
}

// The text for ENOENT, which the tests below expect after each "Failed to execute ..." prefix when
// a program is not on PATH. Whole messages are compared, so the wording and the number both count.
const std::string kNotFound = "No such file or directory (os error 2)";

// ---- check_ccr_installed ----

TEST(CheckCcrInstalled, AnswersWhetherWhichFindsTheRouter) {
    struct Case {
        const char* name;
        std::optional<std::string> which_body;  // nullopt: no which on PATH
        std::string expected;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"found", answer(0, "/usr/bin/ccr\n"), "true", true},
        {"not found", answer(1), "false", true},
        {"other exit code", answer(2, "", "which: error"), "false", true},
        {"killed by a signal", std::string("kill -9 $$"), "false", true},
        {"which missing", std::nullopt, "Failed to check ccr: " + kNotFound, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        if (c.which_body) box.bin.add("which", *c.which_body);
        auto result = check_ccr_installed(no_args("check_ccr_installed"));
        ASSERT_EQ(result.ok(), c.ok);
        // A result holds either a value or an error, so the side to read follows c.ok. The ASSERT
        // before it makes that valid by leaving the test when the two disagree.
        EXPECT_EQ(c.ok ? *result : result.error(), c.expected);
        if (c.which_body) {
            EXPECT_EQ(box.bin.calls(), (Calls{{"which", "ccr"}}));
        }
    }
}

// ---- install_ccr ----

struct InstallCase {
    const char* name;
    std::string first;   // npm install -g ... body
    std::string clean;   // npm cache clean body
    std::string retry;   // npm install --force body
    bool ok;
    std::string expected;
    // The complete list of npm runs in order, so an extra or missing clean or retry fails the
    // case.
    Calls npm_calls;
    // Records that must be present. Others may be there too, and their order is not checked; an
    // empty list checks nothing.
    std::vector<std::pair<Level, std::string>> logs;
    // Whether the start task must follow: one `ccr start` and a router configuration on disk, or
    // neither of them.
    bool starts_router;
};

// The @2 keeps the installation on major version 2. The same text stands in the expected calls and
// in the patterns of npm_script, so a change here moves both together, but the manual instructions
// in retry_failure spell it out separately.
const std::string kPkg = "@musistudio/claude-code-router@2";
const std::vector<std::string> kFirst = {"npm", "install", "-g", kPkg};
const std::vector<std::string> kClean = {"npm", "cache", "clean", "--force"};
const std::vector<std::string> kRetry = {"npm", "install", "-g", kPkg, "--force"};

// Chooses the body by the whole argument line: "$*" joins the arguments with spaces and the quoted
// patterns must match all of it, so the plain install does not also catch the one with --force.
// Arguments that match no arm reach exit 99, which makes an unexpected npm command fail.
std::string npm_script(const InstallCase& c) {
    return "case \"$*\" in\n"
           "'install -g " + kPkg + "') " + c.first + " ;;\n"
           "'cache clean --force') " + c.clean + " ;;\n"
           "'install -g " + kPkg + " --force') " + c.retry + " ;;\n"
           "esac\nexit 99";
}

TEST(InstallCcr, FirstAttemptRetryAndFailureTexts) {
    // The quoted error is that of the second attempt: the cases that expect this text fail first
    // with EEXIST or permission denied, and "still broken" comes from the retry.
    const std::string retry_failure =
        "Failed to install CCR after retry.\n\nError: npm ERR! still broken\n\nPlease try manually:\n"
        "1. Clean npm cache: npm cache clean --force\n"
        "2. Install CCR: npm install -g @musistudio/claude-code-router@2 --force\n"
        "3. If permission denied, try: sudo npm install -g @musistudio/claude-code-router@2";
    // The first attempt's stderr decides the path. EACCES, EEXIST, _cacache or a lower-case
    // "permission denied" leads to a cache clean and a forced retry; any other failure is returned
    // at once with that stderr. The search is case-sensitive and leaves stdout out, as two cases
    // show. A failing cache clean is logged as a warning and the retry still runs.
    const std::vector<InstallCase> cases = {
        {"first attempt", answer(0, "added 1 package"), answer(0), answer(0), true, "CCR installation completed",
         {kFirst},
         {{Level::Info, "Starting CCR installation..."}, {Level::Info, "CCR installed successfully on first attempt"}},
         true},
        {"no marker: no retry", answer(1, "", "npm ERR! 404 Not Found"), answer(0), answer(0), false,
         "Failed to install ccr: npm ERR! 404 Not Found", {kFirst},
         {{Level::Warn, "First installation attempt failed: npm ERR! 404 Not Found"}}, false},
        {"capital Permission denied is not a marker", answer(1, "", "Permission denied"), answer(0), answer(0), false,
         "Failed to install ccr: Permission denied", {kFirst}, {}, false},
        {"EACCES: cleaned and retried", answer(1, "", "npm ERR! code EACCES"), answer(0), answer(0, "ok"), true,
         "CCR installation completed (after cache cleanup)", {kFirst, kClean, kRetry},
         {{Level::Warn, "First installation attempt failed: npm ERR! code EACCES"},
          {Level::Info, "Detected npm cache/permission error, attempting to fix..."},
          {Level::Debug, "Executing: npm cache clean --force"},
          {Level::Info, "npm cache cleaned successfully"},
          {Level::Info, "Retrying installation with --force flag..."},
          {Level::Info, "CCR installed successfully on retry"}},
         true},
        {"marker only in stdout is not searched", answer(1, "EACCES", "other"), answer(0), answer(0), false,
         "Failed to install ccr: other", {kFirst}, {}, false},
        {"_cacache with a failing cache clean", answer(1, "", "path/_cacache/tmp"), answer(1, "", "clean broke"),
         answer(0), true, "CCR installation completed (after cache cleanup)", {kFirst, kClean, kRetry},
         {{Level::Warn, "Failed to clean npm cache: clean broke"}}, true},
        {"EEXIST then retry fails", answer(1, "", "EEXIST: file exists"), answer(0),
         answer(1, "", "npm ERR! still broken"), false, retry_failure, {kFirst, kClean, kRetry}, {}, false},
        {"permission denied then retry fails", answer(1, "", "Error: permission denied"), answer(0),
         answer(1, "", "npm ERR! still broken"), false, retry_failure, {kFirst, kClean, kRetry}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        test_support::LogCapture logs(log::kCcr);
        box.bin.add("npm", npm_script(c));
        // Present in the failing cases too, so that a router start that should not happen would be
        // recorded and caught below.
        box.bin.add("ccr", answer(0));
        auto result = install_ccr(no_args("install_ccr"));
        ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? *result : result.error());
        if (c.ok) {
            // A successful answer is JSON text, so the expected message is dumped and carries its
            // quotes; an error is compared as plain text.
            EXPECT_EQ(*result, Json(c.expected).dump());
        } else {
            EXPECT_EQ(result.error(), c.expected);
        }
        EXPECT_EQ(box.bin.calls_of("npm"), c.npm_calls);
        for (const auto& [level, message] : c.logs) EXPECT_TRUE(logs.has(level, message)) << message << "\n" << logs.dump();
        if (c.starts_router) {
            // The router start may still be running when install_ccr has answered. Its last log
            // record is awaited first, since the call list and the configuration file are settled
            // by then.
            ASSERT_TRUE(logs.wait_for_prefix("CCR started successfully", 10000)) << logs.dump();
            EXPECT_EQ(box.bin.calls_of("ccr"), (Calls{{"ccr", "start"}}));
            EXPECT_TRUE(std::filesystem::exists(box.router_config()));
        } else {
            EXPECT_TRUE(box.bin.calls_of("ccr").empty());
            EXPECT_FALSE(std::filesystem::exists(box.router_config()));
        }
    }
}

TEST(InstallCcr, StartFailuresOfNpm) {
    {
        SCOPED_TRACE("npm missing");
        Sandbox box;
        test_support::LogCapture logs(log::kCcr);
        auto result = install_ccr(no_args("install_ccr"));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Failed to execute npm: " + kNotFound);
        // A program that cannot be started leads to neither the warning of a failed first attempt
        // nor a retry, both of which would add records.
        EXPECT_EQ(logs.records().size(), 1u) << logs.dump();  // only "Starting CCR installation..."
    }
    {
        SCOPED_TRACE("npm gone before the retry");
        Sandbox box;
        box.bin.link("rm");
        // The first call deletes its own script and then fails with EACCES, which leads into the
        // clean-and-retry path. The cache clean already finds no npm; since the error expected
        // below is that of the retry, a clean that cannot even start does not end the
        // installation.
        box.bin.add("npm", "case \"$1\" in install) rm \"$0\"; printf EACCES >&2; exit 1;; esac\nexit 0");
        auto result = install_ccr(no_args("install_ccr"));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Failed to execute npm retry: " + kNotFound);
    }
}

// A gate that the stand-in npm waits at until the test opens it (a file appears). Opened at the
// latest when the test ends, so that a failed check leaves no install thread waiting.
struct Gate {
    std::filesystem::path file;
    // Writing the empty file again does no harm, so the test can open the gate itself and the
    // destructor can repeat it.
    void open() const { test_support::write_file(file, ""); }
    ~Gate() { open(); }
    // The script looks for a fixed name in its state directory, so the file member has to be set
    // to that same path. The loop calls sleep, which the test must link into the sandbox.
    std::string wait_script() const { return "while [ ! -e \"$STATE/gate\" ]; do sleep 0.05; done\n"; }
};

// A second call while an installation runs waits for it and answers with its outcome; npm runs
// once. npm waits at a gate until the second call is known to be waiting (its log record).
TEST(InstallCcr, OneInstallationAtATime) {
    struct Case {
        const char* name;
        std::string npm;  // what the install run answers once the gate is open
        bool ok;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"success", answer(0, "added 1 package"), true, Json("CCR installation completed").dump()},
        {"failure", answer(1, "", "npm ERR! 404 Not Found"), false, "Failed to install ccr: npm ERR! 404 Not Found"},
    };
    const auto install = [] { return install_ccr(no_args("install_ccr")); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        test_support::LogCapture logs(log::kCcr);
        box.bin.link("sleep");
        box.bin.add("ccr", answer(0));
        const auto npm_runs = [&] { return box.bin.calls_of("npm").size(); };
        // Counts records with exactly this message, one for each start task that ended well; a
        // comparison adds 1 or 0.
        const auto starts = [&] {
            std::size_t n = 0;
            for (const auto& r : logs.records()) n += r.message == "CCR started successfully";
            return n;
        };
        // Declared after the sandbox and the log capture, so on an early return these futures end
        // first and their threads finish while both still exist.
        std::future<CommandResult> first, second;
        Gate gate{box.bin.state_dir() / "gate"};  // ends before the futures, whose ends wait for the calls
        box.bin.add("npm", gate.wait_script() + c.npm);

        first = std::async(std::launch::async, install);
        // The second call must not begin before the first one's npm is running. From then on the
        // first is held at the gate, and it is certain which call installs and which one waits.
        ASSERT_TRUE(testing::wait_until([&] { return npm_runs() == 1; }, 10000));
        second = std::async(std::launch::async, install);
        // Opening the gate before this record appears could let the first installation end before
        // the second call joined it. The second would then install on its own and npm would run
        // twice.
        ASSERT_TRUE(logs.wait_for_prefix("CCR installation already in progress, waiting for it to finish...", 10000))
            << logs.dump();
        gate.open();
        const CommandResult a = first.get();
        const CommandResult b = second.get();
        ASSERT_EQ(a.ok(), c.ok);
        ASSERT_EQ(b.ok(), c.ok);
        EXPECT_EQ(c.ok ? *a : a.error(), c.expected);
        EXPECT_EQ(c.ok ? *b : b.error(), c.expected);
        EXPECT_EQ(box.bin.calls_of("npm"), (Calls{kFirst}));

        // After the answer, a new call is a new installation.
        const CommandResult d = install();
        ASSERT_EQ(d.ok(), c.ok);
        EXPECT_EQ(c.ok ? *d : d.error(), c.expected);
        // The gate file still exists, so npm passed it without waiting this time. The second entry
        // belongs to this call; the two overlapping calls account for one entry together.
        EXPECT_EQ(box.bin.calls_of("npm"), (Calls{kFirst, kFirst}));

        // One router start per installation that ran, none for the waiting call.
        const std::size_t expected_starts = c.ok ? 2 : 0;
        // Two starts on success: one for the shared installation and one for the later call. The
        // starts may end after the answers, hence the wait before the calls of ccr are counted.
        EXPECT_TRUE(testing::wait_until([&] { return starts() == expected_starts; }, 10000)) << logs.dump();
        EXPECT_EQ(box.bin.calls_of("ccr").size(), expected_starts);
    }
}

TEST(InstallCcr, SuccessKeepsAnExistingRouterConfiguration) {
    Sandbox box;
    test_support::LogCapture logs(log::kCcr);
    ASSERT_TRUE(setup_ccr_config_internal("provider-secret", "https://u").ok());
    const std::string before = test_support::read_file(box.router_config());
    box.bin.add("npm", answer(0));
    box.bin.add("ccr", answer(0));
    ASSERT_TRUE(install_ccr(no_args("install_ccr")).ok());
    ASSERT_TRUE(logs.wait_for_prefix("CCR started successfully", 10000)) << logs.dump();
    // Compares the text and not the parsed values, so even a rewrite with the same content but
    // another layout would fail.
    EXPECT_EQ(test_support::read_file(box.router_config()), before);
    EXPECT_TRUE(read_ccr_config().ok());
}

TEST(RouterStartTask, LogsEachOutcome) {
    struct Case {
        const char* name;
        std::optional<std::string> ccr;  // nullopt: no ccr on PATH
        bool block_directory;
        Level level;
        std::string message;  // exact, or prefix when ends with "*"
    };
    // The configuration is prepared first and the router started second. The last case has a
    // working ccr, so an empty call list there shows that the failed first step kept the second
    // from running.
    const std::vector<Case> cases = {
        {"started", answer(0, "started"), false, Level::Info, "CCR started successfully"},
        {"start fails", answer(3, "out", "port in use"), false, Level::Error, "Failed to start ccr: port in use"},
        {"ccr missing", std::nullopt, false, Level::Error, "Failed to start ccr: " + kNotFound},
        {"configuration cannot be written", answer(0), true, Level::Error,
         "Failed to initialize ccr: Failed to create config directory: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        test_support::LogCapture logs(log::kCcr);
        if (c.ccr) box.bin.add("ccr", *c.ccr);
        // A plain file takes the name that the configuration directory needs, so the directory
        // cannot be created.
        if (c.block_directory) test_support::write_file(box.home / ".claude-code-router", "");
        // Called directly and not through an installation, so the task has ended when it returns
        // and its records can be checked without waiting.
        initialize_and_start();
        if (c.message.back() == '*') {
            EXPECT_TRUE(logs.has_prefix(c.level, c.message.substr(0, c.message.size() - 1))) << logs.dump();
            EXPECT_TRUE(box.bin.calls_of("ccr").empty());
        } else {
            EXPECT_TRUE(logs.has(c.level, c.message)) << logs.dump();
            // Holds even when ccr is missing or fails, because the configuration is written before
            // the start is tried.
            EXPECT_TRUE(logs.has(Level::Info, "CCR configuration initialized successfully"));
            if (c.ccr) {
                EXPECT_EQ(box.bin.calls_of("ccr"), (Calls{{"ccr", "start"}}));
            }
        }
    }
}

// ---- restart_ccr ----

struct RestartCase {
    const char* name;
    std::vector<std::string> ccr;  // answers per call
    std::string lsof;              // lsof body (stand-in: nothing real is touched)
    bool ok;
    std::string error;
    // Number of `ccr restart` runs: 1 when the first run decides the outcome, 2 when the port was
    // freed and the restart repeated.
    std::size_t ccr_calls;
    // Also stands for the pause before the retry: the cases that call lsof must take at least 500
    // ms.
    bool lsof_called;
    std::vector<std::pair<Level, std::string>> logs;
};

TEST(RestartCcr, StopFailureFreesThePortAndRetries) {
    const std::string stop_failure = "Service was not running or failed to stop.\nStarting...\n";
    // The phrase "Service was not running or failed to stop" triggers the retry although ccr
    // exited with 0. Stdout and stderr are searched as one text, stdout first: "Service was not
    // running" and " or failed to stop" on separate streams still match, while a lower-case s does
    // not. A non-zero exit is a failure at once, even with the phrase present, and leaves the port
    // alone. If lsof finds no process, by exit code or blank output, that is logged and the retry
    // still runs.
    const std::vector<RestartCase> cases = {
        {"clean restart", {answer(0, "claude code router service has been stopped.\n")}, answer(1), true, "", 1, false,
         {{Level::Info, "CCR restarted successfully"}}},
        {"restart fails", {answer(1, stop_failure, "cannot restart")}, answer(1), false, "CCR restart failed: cannot restart",
         1, false, {}},
        {"stop failure on stdout", {answer(0, stop_failure), answer(0)}, answer(1), true, "", 2, true,
         {{Level::Warn, "CCR restart showed service stop failure, attempting to kill port 34560 process"},
          {Level::Warn, "No process found on port 34560"},
          {Level::Info, "Retrying ccr restart after killing process..."},
          {Level::Info, "CCR restarted successfully after retry"}}},
        {"stop failure on stderr", {answer(0, "", stop_failure), answer(0)}, answer(1), true, "", 2, true, {}},
        {"stop failure split across the streams", {answer(0, "Service was not running", " or failed to stop"), answer(0)},
         answer(1), true, "", 2, true, {}},
        {"different case is no stop failure", {answer(0, "service was not running or failed to stop")}, answer(1), true,
         "", 1, false, {}},
        {"retry fails", {answer(0, stop_failure), answer(2, "", "still stuck")}, answer(1), false,
         "CCR restart failed after retry: still stuck", 2, true, {}},
        {"lsof lists nothing", {answer(0, stop_failure), answer(0)}, answer(0, "  \n"), true, "", 2, true,
         {{Level::Warn, "No process found on port 34560"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        test_support::LogCapture logs(log::kCcr);
        box.bin.add("ccr", per_call("ccr", c.ccr));
        box.bin.add("lsof", c.lsof);
        const auto start = std::chrono::steady_clock::now();
        // restart_ccr is a coroutine; block_on runs it to its end and hands back its Status, so
        // the elapsed time covers the pause as well.
        Status result = tw::runtime::block_on(restart_ccr());
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? "" : result.error());
        if (!c.ok) {
            EXPECT_EQ(result.error(), c.error);
        }
        // Builds ccr_calls copies of the one expected call. The retry is a second `ccr restart`,
        // not a `ccr start`.
        EXPECT_EQ(box.bin.calls_of("ccr"), Calls(c.ccr_calls, {"ccr", "restart"}));
        if (c.lsof_called) {
            EXPECT_EQ(box.bin.calls_of("lsof"), (Calls{{"lsof", "-ti", ":34560"}}));
            EXPECT_GE(elapsed, std::chrono::milliseconds(500));
        } else {
            EXPECT_TRUE(box.bin.calls_of("lsof").empty());
        }
        for (const auto& [level, message] : c.logs) EXPECT_TRUE(logs.has(level, message)) << message << "\n" << logs.dump();
    }
}

TEST(RestartCcr, StartFailures) {
    {
        SCOPED_TRACE("ccr missing");
        Sandbox box;
        EXPECT_EQ(tw::runtime::block_on(restart_ccr()).error(), "Failed to execute ccr restart: " + kNotFound);
    }
    {
        SCOPED_TRACE("ccr gone before the retry");
        Sandbox box;
        box.bin.link("rm");
        // Deletes itself and still exits with 0 after printing the phrase, so the first restart
        // counts as a stop failure and the second finds no program to run.
        box.bin.add("ccr", "rm \"$0\"\necho 'Service was not running or failed to stop.'");
        box.bin.add("lsof", answer(1));
        EXPECT_EQ(tw::runtime::block_on(restart_ccr()).error(), "Failed to execute ccr restart retry: " + kNotFound);
    }
    {
        SCOPED_TRACE("kill cannot be started: no wait, no second restart");
        Sandbox box;
        box.bin.add("ccr", answer(0, "Service was not running or failed to stop."));
        // Lists one process id while the sandbox has no kill, so the number is reported in the
        // error but no signal is sent.
        box.bin.add("lsof", answer(0, "4242\n"));
        EXPECT_EQ(tw::runtime::block_on(restart_ccr()).error(), "Failed to kill process 4242: " + kNotFound);
        // Freeing the port ended in an error, so the restart is not tried again. A kill that runs
        // and fails is treated differently: kill_process_on_port logs it and goes on.
        EXPECT_EQ(box.bin.calls_of("ccr").size(), 1u);
    }
    {
        SCOPED_TRACE("lsof missing");
        Sandbox box;
        box.bin.add("ccr", answer(0, "Service was not running or failed to stop."));
        // An lsof that cannot be started is an error, unlike one that exits non-zero, which counts
        // as finding no process.
        EXPECT_EQ(tw::runtime::block_on(restart_ccr()).error(), "Failed to execute lsof: " + kNotFound);
    }
}

TEST(RestartCcr, RunsAsACoroutineOnTheRuntime) {
    // The 500 ms wait of the retry is a timer; run the coroutine itself on a separate context.
    Sandbox box;
    box.bin.add("ccr", per_call("ccr", {answer(0, "Service was not running or failed to stop"), answer(0)}));
    box.bin.add("lsof", answer(1));
    boost::asio::io_context context;
    // Stays empty until the completion handler has run, which tells a coroutine that did not
    // finish from one that returned a failure.
    std::optional<Status> result;
    boost::asio::co_spawn(context, restart_ccr(), [&](std::exception_ptr, Status s) { result = std::move(s); });
    // Returns when the context has no work left, so the coroutine, its timer included, must have
    // ended by then.
    context.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->ok());
}

// ---- setup_ccr_config ----

TEST(SetupCcrConfig, StoresTheProviderThenRestarts) {
    struct Case {
        const char* name;
        std::string ccr;
        std::string expected;
    };
    // Both outcomes are successful answers: once the configuration is stored, a failed restart
    // goes into the message and does not turn the command into an error.
    const std::vector<Case> cases = {
        {"restarted", answer(0), "CCR configuration saved and service restarted successfully"},
        {"restart failed", answer(1, "", "boom"), "CCR configuration saved, but restart failed: CCR restart failed: boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.bin.add("ccr", c.ccr);
        auto result = setup_ccr_config(
            CommandArgs{"setup_ccr_config", Json{{"openrouterApiKey", "or-key"}, {"openrouterBaseUrl", "https://or"}}});
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, Json(c.expected).dump());
        // Read back from disk, so this shows the saved file and not just the answer, in both
        // cases.
        const Json doc = *json::parse_document(test_support::read_file(box.router_config()));
        EXPECT_EQ(doc["Providers"][0]["api_key"], "or-key");
        EXPECT_EQ(doc["Providers"][0]["api_base_url"], "https://or");
        EXPECT_EQ(box.bin.calls_of("ccr"), (Calls{{"ccr", "restart"}}));
    }
}

TEST(SetupCcrConfig, FailuresBeforeTheRestart) {
    {
        SCOPED_TRACE("configuration not JSON");
        Sandbox box;
        box.bin.add("ccr", answer(0));
        std::filesystem::create_directories(box.router_config().parent_path());
        test_support::write_file(box.router_config(), "{oops");
        auto result = setup_ccr_config(
            CommandArgs{"setup_ccr_config", Json{{"openrouterApiKey", "k"}, {"openrouterBaseUrl", "u"}}});
        ASSERT_FALSE(result.ok());
        // Searching backwards from position 0 can match at the start alone, so this is a "starts
        // with" test. The parser's own detail after the prefix is left open.
        EXPECT_EQ(result.error().rfind("Failed to parse JSON from " + box.router_config().string() + ": ", 0), 0u)
            << result.error();
        // Storing the provider failed, so no restart was tried, and the unreadable file stays as
        // the user left it.
        EXPECT_TRUE(box.bin.calls().empty());
        EXPECT_EQ(test_support::read_file(box.router_config()), "{oops");
    }
    struct ArgCase {
        const char* name;
        Json args;
        std::string error;
    };
    // The first text is complete; the second ends at the colon because the detail about the wrong
    // type follows it. Both are compared as prefixes.
    const std::vector<ArgCase> arg_cases = {
        {"key missing", Json{{"openrouterBaseUrl", "u"}},
         "invalid args `openrouterApiKey` for command `setup_ccr_config`: command setup_ccr_config missing required key "
         "openrouterApiKey"},
        {"url not a string", Json{{"openrouterApiKey", "k"}, {"openrouterBaseUrl", 5}},
         "invalid args `openrouterBaseUrl` for command `setup_ccr_config`: "},
    };
    for (const auto& c : arg_cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        box.bin.add("ccr", answer(0));
        // Called through guard_command, and a bad argument comes out as an ordinary error result
        // that can be checked here.
        auto result = guard_command([&] { return setup_ccr_config(CommandArgs{"setup_ccr_config", c.args}); });
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().rfind(c.error, 0), 0u) << result.error();
        // Both arguments are checked before anything is written or run, so a bad address does not
        // leave a file with just the key in it.
        EXPECT_FALSE(std::filesystem::exists(box.router_config()));
        EXPECT_TRUE(box.bin.calls().empty());
    }
}

// ---- kill_process_on_port with the real lsof and kill ----

// A child process that listens on a loopback port (SO_REUSEPORT, so that several can share one).
struct Listener {
    // Above 0 while there is a child to end and reap, -1 when there is none or it has been reaped.
    pid_t pid = -1;
    // Stays 0 when the child could not be started, listen or report its port; tests check it
    // before using the listener.
    std::uint16_t port = 0;

    // With wanted 0 the system picks a free port. The child sends the port it got through a pipe
    // after listen has succeeded, so once the constructor returns with a non-zero port, the socket
    // is already listening and no wait is needed.
    explicit Listener(std::uint16_t wanted) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            // The option has to be set before bind, and on each socket that shares the port, the
            // first one included.
            int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(wanted);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof addr;
            // After bind, getsockname overwrites addr with the real address, which is how the port
            // is learned when 0 was asked for. On failure the child leaves with _exit, which skips
            // the exit handlers and stream flushing it inherited from the test process.
            if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 4) != 0 ||
                ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
                ::_exit(1);
            }
            const std::uint16_t bound = ntohs(addr.sin_port);
            if (::write(fds[1], &bound, sizeof bound) != sizeof bound) ::_exit(1);
            ::close(fds[1]);
            // Keeps the child and its socket alive until a signal ends it, and keeps it from ever
            // running on into the test code.
            for (;;) ::pause();
        }
        ::close(fds[1]);
        // The parent has closed its own write end, so if the child dies without reporting, the
        // read sees the end of the pipe and returns 0 bytes instead of blocking.
        if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(fds[0]);
    }
    // Copying is ruled out because two objects would each signal and reap the same child.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Waits for the child's end; true when SIGKILL ended it.
    bool killed_by_sigkill() {
        // Polls for about 5 seconds, 500 rounds of 10 ms, so a child that survives gives false and
        // does not hang the test.
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                // Once reaped, the id may be given to another process, so it is cleared and the
                // destructor sends nothing. Callers that need the id later must copy it first.
                pid = -1;
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    ~Listener() {
        // The check matters for -1 above all: kill with the id -1 would signal every process this
        // user may signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(KillProcessOnPort, EndsEveryListenerOnThePort) {
    Sandbox box;
    box.bin.link("lsof");
    box.bin.link("kill");
    test_support::LogCapture logs(log::kCcr);
    // The first listener takes a free port and the second joins it on the same number, so lsof has
    // two processes to report for one port.
    Listener first(0);
    ASSERT_GT(first.port, 0);
    Listener second(first.port);
    ASSERT_EQ(second.port, first.port);
    const std::string port = std::to_string(first.port);

    ASSERT_TRUE(kill_process_on_port(first.port).ok());
    // Copied now because killed_by_sigkill sets pid to -1, and the log records checked below
    // contain the ids.
    const pid_t first_pid = first.pid, second_pid = second.pid;
    EXPECT_TRUE(first.killed_by_sigkill());
    EXPECT_TRUE(second.killed_by_sigkill());
    for (pid_t pid : {first_pid, second_pid}) {
        EXPECT_TRUE(logs.has(Level::Info, "Killing process " + std::to_string(pid) + " on port " + port)) << logs.dump();
        EXPECT_TRUE(logs.has(Level::Info, "Successfully killed process " + std::to_string(pid))) << logs.dump();
    }

    // Nothing listens any more: lsof exits non-zero, which is no error.
    ASSERT_TRUE(kill_process_on_port(first.port).ok());
    EXPECT_TRUE(logs.has(Level::Warn, "No process found on port " + port)) << logs.dump();
}

TEST(KillProcessOnPort, OnlyPositiveDecimalProcessIdsReachKill) {
    Sandbox box;
    test_support::LogCapture logs(log::kCcr);
    // Each line is trimmed before it is judged, so "  4242 \r" becomes 4242, and blank lines lead
    // to no kill. The rejected ones matter: to kill, -1 means every process it may signal and 0
    // its own process group, while 12a and +7 are not plain decimal digits.
    box.bin.add("lsof", answer(0, "\n 12a\n-1\r\n0\n\n  4242 \r\n+7\n4343\n"));
    // kill fails for 4242 and succeeds for 4343: a failed kill does not stop the others.
    box.bin.add("kill", "if [ \"$2\" = 4242 ]; then printf 'no such process' >&2; exit 1; fi\nexit 0");
    ASSERT_TRUE(kill_process_on_port(8080).ok());
    EXPECT_EQ(box.bin.calls_of("lsof"), (Calls{{"lsof", "-ti", ":8080"}}));
    // One kill per accepted id, in the order lsof listed them, and 4343 is still reached after
    // 4242 failed.
    EXPECT_EQ(box.bin.calls_of("kill"), (Calls{{"kill", "-9", "4242"}, {"kill", "-9", "4343"}}));
    for (const char* skipped : {"12a", "-1", "0", "+7"}) {
        EXPECT_TRUE(logs.has(Level::Warn, std::string("Failed to kill process ") + skipped + ": not a process id"))
            << skipped << "\n" << logs.dump();
    }
    // The reason in the warning is what kill wrote to stderr, while for the skipped entries above
    // it is a fixed text, as no program ran for them.
    EXPECT_TRUE(logs.has(Level::Warn, "Failed to kill process 4242: no such process")) << logs.dump();
    EXPECT_TRUE(logs.has(Level::Info, "Successfully killed process 4343")) << logs.dump();
}

}  // namespace
}  // namespace tw::ccr
