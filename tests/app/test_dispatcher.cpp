// The command dispatcher: the table of 24 names, where each runs, the refusal of other names,
// argument decoding and the answer to a body that throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/time.hpp"
#include "app/dispatcher.hpp"
#include "app/system_info.hpp"
#include "notification/receiver.hpp"
#include "test_support/files.hpp"
#include "test_support/sandbox.hpp"
#include "test_support/temp.hpp"

namespace {

using namespace tw::test_support;
using tw::app::CommandEntry;
using tw::app::CommandRequest;
using tw::app::RunsOn;
using Json = nlohmann::json;

// Written by a request's respond callback, on whichever thread answers, and read by the waiting
// test. m guards all the other fields; cv is signalled after each answer.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    // Counts every call of respond, so a request answered twice shows as 2 instead of passing
    // unnoticed.
    int count = 0;
    std::optional<tw::CommandResult> result;
    std::thread::id thread;
};

// A snapshot copied out of Answers under its lock, so tests can read it without locking.
struct Outcome {
    bool known = false;
    // Sampled just after dispatch returns. A quick task may also have answered by then, so true
    // does not prove that the body ran on the calling thread.
    bool answered_during_dispatch = false;
    bool answered_on_caller_thread = false;
    int answers = 0;
    std::optional<tw::CommandResult> result;
};

// The name goes in twice: req.name is what the request is called by, while the copy in CommandArgs
// is the one named in the expected argument errors. bytes marks the arguments as a bytes payload.
CommandRequest make_request(const std::string& name, const Json& args, bool bytes,
                            std::shared_ptr<Answers> answers) {
    CommandRequest req;
    req.name = name;
    req.args = tw::CommandArgs{name, args, bytes};
    // The callback holds its own shared_ptr, so an answer that arrives after the test has stopped
    // waiting still has a live object to write into.
    req.respond = [answers](tw::CommandResult r) {
        std::lock_guard<std::mutex> lock(answers->m);
        ++answers->count;
        // A second answer replaces the first here; count is what reveals that there were two.
        answers->result.emplace(std::move(r));
        answers->thread = std::this_thread::get_id();
        answers->cv.notify_all();
    };
    return req;
}

// Sends one request through the given table and blocks until it is answered. A refused name is not
// waited for, so it comes back with known false, no answers and an empty result.
Outcome call_with(std::span<const CommandEntry> table, const std::string& name, const Json& args,
                  bool bytes = false) {
    auto answers = std::make_shared<Answers>();
    CommandRequest req = make_request(name, args, bytes, answers);
    Outcome out;
    out.known = tw::app::dispatch_with(table, req);
    {
        // This lock ends with the block, before the sleep below. Held any longer, it would block a
        // second call of respond and hide the very duplicate that the sleep is meant to catch.
        std::unique_lock<std::mutex> lock(answers->m);
        out.answered_during_dispatch = answers->count > 0;
        if (out.known) {
            // The predicate covers an answer given before the wait began. After a timeout nothing
            // is thrown: answers stays 0 and result stays empty, which is why tests check the
            // count before they dereference the result.
            answers->cv.wait_for(lock, std::chrono::seconds(60), [&] { return answers->count > 0; });
        }
    }
    // Give a second answer a moment to show up, should the dispatcher ever send one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard<std::mutex> lock(answers->m);
    out.answers = answers->count;
    out.result = answers->result;
    // With no answer, thread is still a default id, which equals no running thread's id, so this
    // comes out false.
    out.answered_on_caller_thread = answers->thread == std::this_thread::get_id();
    return out;
}

// Goes through the real command table, while call_with also takes the small tables that the guard
// tests build.
Outcome call(const std::string& name, const Json& args = Json::object(), bool bytes = false) {
    return call_with(tw::app::command_table(), name, args, bytes);
}

// Spells out the expected text independently of the dispatcher, so a change of wording there fails
// the tests.
std::string invalid(const std::string& key, const std::string& command, const std::string& cause) {
    return "invalid args `" + key + "` for command `" + command + "`: " + cause;
}
// For example, missing("enable", "setup_notification_hook") gives "invalid args `enable` for
// command `setup_notification_hook`: command setup_notification_hook missing required key enable".
std::string missing(const std::string& key, const std::string& command) {
    return invalid(key, command, "command " + command + " missing required key " + key);
}

// Every command runs against an empty home and a PATH with no programs, so that no body can
// reach the real machine.
class Dispatcher : public ::testing::Test {
protected:
    // The data directory is named in XDG_DATA_HOME but not created here, so each test starts
    // without a log file. The expected answers of the log commands depend on that.
    void SetUp() override {
        fs::create_directories(tmp_.path() / "home");
        fs::create_directories(tmp_.path() / "emptybin");
        env_.set("HOME", (tmp_.path() / "home").string());
        env_.set("XDG_DATA_HOME", (tmp_.path() / "data").string());
        env_.set("PATH", (tmp_.path() / "emptybin").string());
        log_ = tmp_.path() / "data/com.quillmere.tidewick/logs/app.log.log";
    }
    // Members are destroyed in reverse order, so the environment object goes before the directory
    // that its variables point into.
    TempDir tmp_;
    ScopedEnv env_;
    fs::path log_;
};

// Checks the table row by row, then calls every command with an empty object. Commands with a
// required key stop at decoding, and their error text shows that the right body was reached
// without it doing any work.
TEST_F(Dispatcher, EveryNameIsRoutedWhereItRuns) {
    // Any leaves the content open, for answers that are not pinned down here; routing and the
    // single answer are still checked. Ok and Error compare the whole text, ErrorPrefix just its
    // beginning.
    enum class Expect { Any, Ok, Error, ErrorPrefix };
    struct Case {
        const char* name;
        RunsOn runs_on;
        Expect expect;
        // For Ok this is serialised JSON, so a string answer carries its own quotes, as in
        // "\"linux\"", while the port is a bare 0.
        std::string text;
    };
    // B: a task on the blocking threads, for the commands that wait on a child process.
    const RunsOn M = RunsOn::MainThread, T = RunsOn::Task, B = RunsOn::BlockingTask;
    // The order of the rows matters, because they are compared with the command table by index. A
    // new command needs a row at the same position.
    const std::vector<Case> cases = {
        {"get_usage_stats", B, Expect::Error, missing("range", "get_usage_stats")},
        {"get_multiple_usage_stats", B, Expect::Error, missing("queries", "get_multiple_usage_stats")},
        {"clear_usage_cache", T, Expect::Any, ""},
        {"get_cache_status", T, Expect::Any, ""},
        {"get_yearly_usage_stats", B, Expect::Any, ""},
        {"check_ccr_installed", B, Expect::ErrorPrefix, "Failed to check ccr: "},  // no `which`
        {"install_ccr", B, Expect::Any, ""},
        {"setup_ccr_config", T, Expect::Error, missing("openrouterApiKey", "setup_ccr_config")},
        {"read_ccr_config", T, Expect::Any, ""},
        {"update_claude_settings_for_ccr", T, Expect::Error,
         missing("apiKey", "update_claude_settings_for_ccr")},
        {"switch_to_claude_official_mode", T, Expect::Any, ""},
        {"save_api_config_to_claude", T, Expect::Error, missing("apiKey", "save_api_config_to_claude")},
        {"launch_claude_code", B, Expect::Any, ""},
        {"setup_notification_hook", T, Expect::Error, missing("enable", "setup_notification_hook")},
        {"setup_task_completion_hook", T, Expect::Error, missing("enable", "setup_task_completion_hook")},
        {"check_notification_hook_enabled", M, Expect::Ok, "false"},
        {"check_task_completion_hook_enabled", M, Expect::Ok, "false"},
        {"get_notification_port", M, Expect::Ok, "0"},
        {"get_simple_system_info", M, Expect::Ok, "\"linux\""},
        {"read_logs", T, Expect::Ok, "\"日志文件不存在\""},
        {"get_log_info", T, Expect::Ok,
         R"({"path":")" + log_.string() + R"(","size":0,"lines":0,"exists":false})"},
        {"clear_logs", T, Expect::Ok, "\"日志文件不存在\""},
        {"export_logs", T, Expect::Error, missing("targetPath", "export_logs")},
        {"take_screenshot", B, Expect::Error,
         "Failed to execute screencapture: No such file or directory (os error 2)"},
    };

    // The table holds exactly these names, in this order, with these places to run.
    ASSERT_EQ(tw::app::command_table().size(), cases.size());
    ASSERT_EQ(tw::app::command_names().size(), cases.size());
    // The size checks must come first and must be ASSERTs: with a shorter table, this loop would
    // index past its end.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(tw::app::command_table()[i].name, cases[i].name);
        EXPECT_EQ(tw::app::command_table()[i].runs_on, cases[i].runs_on) << cases[i].name;
        EXPECT_EQ(tw::app::command_names()[i], cases[i].name);
    }

    // The port is a process-wide atomic that another test may have changed, and the row for
    // get_notification_port expects 0.
    tw::notification::NOTIFICATION_PORT.store(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's text is fixed to "linux", so it can't hold on another system. The comparison
        // with kOsName itself is made in ExtraKeysAndPayloadsIgnoredWhereNothingIsRead.
        if (std::string_view(c.name) == "get_simple_system_info" && tw::app::kOsName != "linux") continue;
        Outcome o = call(c.name);
        ASSERT_TRUE(o.known);
        ASSERT_EQ(o.answers, 1);
        // A main-thread body must have answered before dispatch returned, on the same thread. For
        // the other two kinds just the thread is checked, since a fast task may well answer before
        // dispatch returns.
        if (c.runs_on == M) {
            EXPECT_TRUE(o.answered_during_dispatch);
            EXPECT_TRUE(o.answered_on_caller_thread);
        } else {
            EXPECT_FALSE(o.answered_on_caller_thread);
        }
        // Dereferencing is valid because the count of 1 was asserted above, and respond sets the
        // result whenever it raises the count.
        const tw::CommandResult& r = *o.result;
        switch (c.expect) {
            case Expect::Any: break;
            case Expect::Ok:
                ASSERT_TRUE(r.ok()) << r.error();
                EXPECT_EQ(r.value(), c.text);
                break;
            case Expect::Error:
                ASSERT_FALSE(r.ok()) << r.value();
                EXPECT_EQ(r.error(), c.text);
                break;
            case Expect::ErrorPrefix:
                ASSERT_FALSE(r.ok()) << r.value();
                EXPECT_TRUE(r.error().starts_with(c.text)) << r.error();
                break;
        }
    }
}

// A refusal must leave the request whole, so that the caller can still pass it on or answer it
// itself. Name, arguments and callback are therefore all checked after dispatch returns false.
TEST_F(Dispatcher, OtherNamesAreRefusedUntouched) {
    // Near misses of real names: other case, a blank at either end, one letter short or long. The
    // string of length 10 is "read_logs" plus a NUL, which a comparison that stops at the NUL
    // would wrongly accept.
    const std::vector<std::string> names = {
        "Get_usage_stats", "get_usage_stats ", " get_usage_stats", "GET_SIMPLE_SYSTEM_INFO",
        "", "read_log", "read_logss", std::string("read_logs\0", 10), "clipboard|write_text",
        "app|version",
    };
    for (const std::string& name : names) {
        // Dumped as JSON so that blanks, the empty name and the NUL are visible in a failure
        // message.
        SCOPED_TRACE(Json(name).dump());
        auto answers = std::make_shared<Answers>();
        CommandRequest req = make_request(name, Json{{"lines", 1}}, false, answers);
        EXPECT_FALSE(tw::app::dispatch(req));
        EXPECT_EQ(req.name, name);
        EXPECT_EQ(req.args.command, name);
        EXPECT_EQ(req.args.object, (Json{{"lines", 1}}));
        ASSERT_TRUE(static_cast<bool>(req.respond)) << "the request must stay answerable";
        // Leaves time for a stray answer from another thread before the count is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(answers->count, 0);
    }
}

TEST_F(Dispatcher, ReadLogsArgumentDecoding) {
    // A log file that cannot be read: an answer about it shows that the body got past decoding.
    write_file(log_, "\xff\n");
    const std::string read_failed = "Failed to read log file: stream did not contain valid UTF-8";
    struct Case {
        Json args;
        bool bytes;
        std::string error;
    };
    // lines is optional: absent and null both get past decoding, and so does 3. The keys are
    // case-sensitive, so "Lines" with a string is just an extra key. A bytes payload is refused
    // even though the key could have been left out.
    const std::vector<Case> cases = {
        {Json::object(), false, read_failed},
        {Json{{"lines", nullptr}}, false, read_failed},
        {Json{{"lines", 3}, {"Lines", "x"}, {"extra", {1, 2}}}, false, read_failed},
        {Json{{"lines", -1}}, false, invalid("lines", "read_logs", "invalid value: integer `-1`, expected u64")},
        {Json{{"lines", 1.5}}, false, invalid("lines", "read_logs", "invalid type: floating point `1.5`, expected u64")},
        {Json{{"lines", "12"}}, false, invalid("lines", "read_logs", "invalid type: string \"12\", expected u64")},
        {Json{{"lines", true}}, false, invalid("lines", "read_logs", "invalid type: boolean `true`, expected u64")},
        {Json::object(), true,
         invalid("lines", "read_logs",
                 "command read_logs expected a value for key lines but the IPC call used a bytes payload")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump() + (c.bytes ? " (bytes)" : ""));
        Outcome o = call("read_logs", c.args, c.bytes);
        ASSERT_EQ(o.answers, 1);
        ASSERT_FALSE(o.result->ok());
        EXPECT_EQ(o.result->error(), c.error);
    }
}

// The first key that fails is the one reported. setup_ccr_config reads openrouterApiKey before
// openrouterBaseUrl, so with both missing the error names the API key, and the URL is named once
// the key is present.
TEST_F(Dispatcher, ArgumentsAreDecodedInTableOrder) {
    struct Case {
        const char* name;
        Json args;
        bool bytes;
        std::string error;
    };
    // A key in the wrong case, such as "targetpath", counts as missing. A bytes payload gives a
    // different text from a missing key, so the two cases must stay distinct in the decoder.
    const std::vector<Case> cases = {
        {"setup_ccr_config", Json::object(), false, missing("openrouterApiKey", "setup_ccr_config")},
        {"setup_ccr_config", Json{{"openrouterBaseUrl", "https://x"}}, false,
         missing("openrouterApiKey", "setup_ccr_config")},
        {"setup_ccr_config", Json{{"openrouterApiKey", "k"}}, false,
         missing("openrouterBaseUrl", "setup_ccr_config")},
        {"setup_ccr_config", Json{{"openrouterApiKey", 5}, {"openrouterBaseUrl", "u"}}, false,
         invalid("openrouterApiKey", "setup_ccr_config", "invalid type: integer `5`, expected a string")},
        {"export_logs", Json::object(), false, missing("targetPath", "export_logs")},
        {"export_logs", Json{{"targetpath", "/tmp/x"}}, false, missing("targetPath", "export_logs")},
        {"export_logs", Json::object(), true,
         invalid("targetPath", "export_logs",
                 "command export_logs expected a value for key targetPath but the IPC call used a bytes payload")},
        {"setup_notification_hook", Json{{"enable", "yes"}}, false,
         invalid("enable", "setup_notification_hook", "invalid type: string \"yes\", expected a boolean")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        Outcome o = call(c.name, c.args, c.bytes);
        ASSERT_EQ(o.answers, 1);
        ASSERT_FALSE(o.result->ok()) << o.result->value();
        EXPECT_EQ(o.result->error(), c.error);
    }
}

TEST_F(Dispatcher, ExtraKeysAndPayloadsIgnoredWhereNothingIsRead) {
    // Extra keys beside `enable` do not matter; with no settings file, switching off succeeds.
    Outcome hook = call("setup_notification_hook", Json{{"enable", false}, {"x", 1}, {"Enable", true}});
    ASSERT_EQ(hook.answers, 1);
    // A failure for another reason is tolerated here; what must not happen is that the extra keys,
    // above all "Enable" with the opposite value, cause a decoding error.
    if (!hook.result->ok()) {
        EXPECT_FALSE(hook.result->error().starts_with("invalid args")) << hook.result->error();
    }

    // Commands without arguments do not look at the payload.
    for (bool bytes : {false, true}) {
        Outcome info = call("get_simple_system_info", Json{{"anything", 1}}, bytes);
        ASSERT_TRUE(info.result->ok());
        EXPECT_EQ(info.result->value(), "\"" + std::string(tw::app::kOsName) + "\"");
        Outcome log = call("get_log_info", Json::object(), bytes);
        EXPECT_TRUE(log.result->ok()) << log.result->error();
    }
}

TEST_F(Dispatcher, NotificationPortIsReadWhenAsked) {
    // Kept and put back at the end because the port is shared by the whole process.
    const std::uint16_t saved = tw::notification::NOTIFICATION_PORT.load();
    tw::notification::NOTIFICATION_PORT.store(0);
    EXPECT_EQ(call("get_notification_port").result->value(), "0");
    // The second call must see the new value, so an answer computed once and kept would fail here.
    tw::notification::NOTIFICATION_PORT.store(58722);
    EXPECT_EQ(call("get_notification_port").result->value(), "58722");
    tw::notification::NOTIFICATION_PORT.store(saved);
}

tw::CommandResult throws_runtime_error(const tw::CommandArgs&) { throw std::runtime_error("kaput"); }
// An int is not a std::exception and has no what(), so the dispatcher needs a catch-all beside its
// handler for standard exceptions. The expected text is then "internal error: unknown failure".
tw::CommandResult throws_int(const tw::CommandArgs&) { throw 42; }
// Covers an argument error raised inside a body: it must be answered with the plain "invalid args"
// text and without the "internal error: " prefix. With "who" present the body succeeds and answers
// null.
tw::CommandResult throws_argument_error(const tw::CommandArgs& args) {
    (void)tw::required_arg<std::string>(args, "who");
    return tw::ok_null();
}

// Runs the same failures on the main thread and as tasks, because an exception has to be caught on
// both paths. An escaping one would end the process or leave the request unanswered.
TEST(DispatcherGuard, ThrowingBodiesAnswerWithAnErrorText) {
    const std::array<CommandEntry, 5> table{{
        {"boom_task", RunsOn::Task, &throws_runtime_error},
        {"boom_main", RunsOn::MainThread, &throws_runtime_error},
        {"odd_task", RunsOn::Task, &throws_int},
        {"args_main", RunsOn::MainThread, &throws_argument_error},
        {"args_task", RunsOn::Task, &throws_argument_error},
    }};
    struct Case {
        const char* name;
        std::string error;
    };
    for (const Case& c : {Case{"boom_task", "internal error: kaput"},
                          Case{"boom_main", "internal error: kaput"},
                          Case{"odd_task", "internal error: unknown failure"},
                          Case{"args_main", missing("who", "args_main")},
                          Case{"args_task", missing("who", "args_task")}}) {
        SCOPED_TRACE(c.name);
        Outcome o = call_with(table, c.name, Json::object());
        ASSERT_TRUE(o.known);
        ASSERT_EQ(o.answers, 1);
        ASSERT_FALSE(o.result->ok());
        EXPECT_EQ(o.result->error(), c.error);
    }
    // The process is still here and the runtime still serves tasks.
    Outcome after = call_with(table, "args_task", Json{{"who", "me"}});
    ASSERT_TRUE(after.result->ok());
    EXPECT_EQ(after.result->value(), "null");
}

// A body that waits on a timer runs as a coroutine: while many of them sleep, the pool still has
// threads for other tasks, and their failures are answered like those of plain bodies.
boost::asio::awaitable<tw::CommandResult> sleeps_then_answers(tw::CommandArgs args) {
    // The parameter is taken by value, so the coroutine frame keeps its own copy of the arguments
    // however long the body is suspended.
    const auto who = tw::required_arg<std::string>(args, "who");
    // Thrown before the first wait, so the boom request fails without spending the 1.5 seconds.
    if (who == "boom") throw std::runtime_error("kaput");
    // Has to outlast the dispatching of all the sleepers plus the answer to the plain task,
    // because the test then expects every sleeper to be still unanswered.
    co_await tw::runtime::sleep_for(std::chrono::milliseconds(1500));
    co_return tw::ok_text(who);
}
tw::CommandResult plain_answer(const tw::CommandArgs&) { return tw::ok_text("plain"); }

TEST(DispatcherGuard, WaitingBodiesGiveTheirThreadsBack) {
    // The sleepy entry has both kinds of body, and its plain one throws. An answer such as "s0"
    // therefore proves that the coroutine was the one run.
    const std::array<CommandEntry, 2> table{{
        {"sleepy", RunsOn::Task, &throws_runtime_error, &sleeps_then_answers},
        {"plain", RunsOn::Task, &plain_answer},
    }};
    constexpr int kSleepers = 64;  // far more than the pool has threads
    std::vector<std::shared_ptr<Answers>> sleepers;
    for (int i = 0; i < kSleepers; ++i) {
        auto answers = std::make_shared<Answers>();
        CommandRequest req = make_request("sleepy", Json{{"who", "s" + std::to_string(i)}}, false, answers);
        ASSERT_TRUE(tw::app::dispatch_with(table, req));
        sleepers.push_back(answers);
    }
    // If each sleeper held on to its thread, this request would queue behind them and be answered
    // after some had finished, which the loop below would notice.
    Outcome plain = call_with(table, "plain", Json::object());
    ASSERT_TRUE(plain.result && plain.result->ok());
    for (const auto& a : sleepers) {
        std::lock_guard<std::mutex> lock(a->m);
        EXPECT_EQ(a->count, 0) << "a sleeping body was answered before the plain task";
    }
    // Each sleeper must return its own text, so number 7 has to answer "\"s7\"". Mixed-up
    // arguments or callbacks would show here.
    for (int i = 0; i < kSleepers; ++i) {
        std::unique_lock<std::mutex> lock(sleepers[i]->m);
        ASSERT_TRUE(sleepers[i]->cv.wait_for(lock, std::chrono::seconds(30), [&] { return sleepers[i]->count > 0; }));
        EXPECT_EQ(sleepers[i]->result->value(), "\"s" + std::to_string(i) + "\"");
    }

    Outcome boom = call_with(table, "sleepy", Json{{"who", "boom"}});
    ASSERT_EQ(boom.answers, 1);
    EXPECT_EQ(boom.result->error(), "internal error: kaput");
    // A missing key inside a coroutine must give the same text as in a plain body, again without
    // the "internal error: " prefix.
    Outcome no_args = call_with(table, "sleepy", Json::object());
    ASSERT_EQ(no_args.answers, 1);
    EXPECT_EQ(no_args.result->error(), missing("who", "sleepy"));
}

// Task bodies wait at a gate that the test opens only after every request was dispatched: a
// dispatcher that waited for its tasks would answer a request before the gate opens.
struct Gate {
    // The state is static because a table entry holds a plain function pointer, which can't carry
    // any. m guards open.
    static std::mutex m;
    static std::condition_variable cv;
    static bool open;
    static tw::CommandResult body(const tw::CommandArgs& args) {
        std::unique_lock<std::mutex> lock(m);
        // Waiting releases the lock, so many bodies can stand at the gate together. The limit of
        // 10 seconds lets them finish even if the test stops early and never opens it.
        cv.wait_for(lock, std::chrono::seconds(10), [] { return open; });
        // The number is dumped to text first and then answered as a JSON string, so n = 3 comes
        // back as "\"3\"".
        return tw::ok_text(args.object.at("n").dump());
    }
};
std::mutex Gate::m;
std::condition_variable Gate::cv;
bool Gate::open = false;

TEST(DispatcherGuard, ManyTasksAreEachAnsweredOnce) {
    const std::array<CommandEntry, 1> table{{{"gated", RunsOn::Task, &Gate::body}}};
    {
        // The flag is static and stays open after a run, so it must be closed again before the
        // first request when the test is repeated in one process.
        std::lock_guard<std::mutex> lock(Gate::m);
        Gate::open = false;
    }
    constexpr int kCount = 16;
    std::vector<std::shared_ptr<Answers>> all;
    for (int i = 0; i < kCount; ++i) {
        auto answers = std::make_shared<Answers>();
        CommandRequest req = make_request("gated", Json{{"n", i}}, false, answers);
        ASSERT_TRUE(tw::app::dispatch_with(table, req));
        all.push_back(answers);
    }
    for (const auto& a : all) {
        std::lock_guard<std::mutex> lock(a->m);
        EXPECT_EQ(a->count, 0) << "answered before its body could finish";
    }
    {
        // Changed under the lock, so a body between testing the flag and going to sleep can't miss
        // the notification. Bodies that start later find the gate open and pass straight through.
        std::lock_guard<std::mutex> lock(Gate::m);
        Gate::open = true;
    }
    Gate::cv.notify_all();
    for (int i = 0; i < kCount; ++i) {
        std::unique_lock<std::mutex> lock(all[i]->m);
        ASSERT_TRUE(all[i]->cv.wait_for(lock, std::chrono::seconds(30), [&] { return all[i]->count > 0; }));
        EXPECT_EQ(all[i]->count, 1);
        // Comparing with the index shows that each answer reached the request it belongs to, not
        // just that there were 16 of them.
        EXPECT_EQ(all[i]->result->value(), "\"" + std::to_string(i) + "\"");
    }
}

// ---- commands that wait on child processes ----

// Every program a waiting command runs is a stand-in that records its call and then sleeps for a
// minute. While the commands wait on them, the commands that do not wait must still answer within
// a second. The teardown ends the stand-ins (and those started after them) until every request is
// answered, so that no test waits out the minute and no child is left behind.
class WaitingCommands : public Dispatcher {
protected:
    void SetUp() override {
        Dispatcher::SetUp();
        bin_.emplace(tmp_.path() / "bin");
        bin_->link("sh");
        bin_->link("sleep");
        // exec lets sleep take over the shell's process, so ending that one process ends the wait
        // and leaves no second one behind.
        for (const char* program : {"npx", "npm", "which", "ccr", "maim"}) bin_->add(program, "exec sleep 60");
        env_.set("PATH", bin_->dir().string());
        // Wednesday 15 January 2025, noon UTC: the four day ranges and the year start on five
        // different days.
        tw::time::set_clock([] { return tw::time::from_unix_seconds(1736942400); });
    }

    void TearDown() override {
        // Measured with steady_clock, since the program's own clock is frozen by SetUp and would
        // never reach a limit.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!all_answered() && std::chrono::steady_clock::now() < limit) {
            // Repeated rather than done once, because a request that was still queued may start
            // its child after an earlier round.
            tw::process::end_running();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(all_answered()) << "a waiting command was never answered";
        // Reset after the wait, so that bodies still running see the fixed date to the end.
        tw::time::set_clock(nullptr);
    }

    // Dispatches without waiting and records the request, which TearDown then insists on seeing
    // answered. EXPECT is used because ASSERT can't be used in a function that returns a value.
    std::shared_ptr<Answers> send(const std::string& name, const Json& args = Json::object()) {
        auto answers = std::make_shared<Answers>();
        CommandRequest req = make_request(name, args, false, answers);
        EXPECT_TRUE(tw::app::dispatch(req)) << name;
        sent_.push_back(answers);
        return answers;
    }

    bool all_answered() {
        for (const auto& a : sent_) {
            std::lock_guard<std::mutex> lock(a->m);
            if (a->count == 0) return false;
        }
        return true;
    }

    // Waits (up to 30 s) until the stand-in `program` has been called at least n times.
    bool called(const std::string& program, std::size_t n) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Counts all calls recorded so far, including those of earlier steps, so a caller that
        // wants new ones must add the earlier count to n.
        while (bin_->calls_of(program).size() < n) {
            if (std::chrono::steady_clock::now() > limit) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Today's usage (Home's poll, made from the transcripts), the log commands and the cache
    // status, each of which must be answered within a second of being sent.
    void expect_quick_answers() {
        const std::vector<std::pair<std::string, Json>> quick = {
            {"get_usage_stats", Json{{"range", "today"}, {"granularity", nullptr}}},
            {"read_logs", Json::object()},
            {"get_log_info", Json::object()},
            {"get_cache_status", Json::object()},
        };
        std::vector<std::shared_ptr<Answers>> answers;
        for (const auto& [name, args] : quick) answers.push_back(send(name, args));
        // One deadline serves all the requests, taken after the last was sent. If the first wait
        // uses it up, wait_until still tests the predicate, so an answer already there counts as
        // given.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (std::size_t i = 0; i < quick.size(); ++i) {
            std::unique_lock<std::mutex> lock(answers[i]->m);
            const bool answered = answers[i]->cv.wait_until(lock, deadline, [&] { return answers[i]->count > 0; });
            EXPECT_TRUE(answered) << quick[i].first << " was not answered within a second";
            // Without an answer the result is empty and must not be dereferenced.
            if (!answered) continue;
            EXPECT_TRUE(answers[i]->result->ok()) << quick[i].first << ": " << answers[i]->result->error();
        }
    }

    // Optional because its directory lies under tmp_ and is set up in SetUp, not when the fixture
    // is constructed.
    std::optional<StandIns> bin_;
    std::vector<std::shared_ptr<Answers>> sent_;
};

TEST_F(WaitingCommands, UsageQueriesShareCcusageRunsAndLeaveTheOtherCommandsFree) {
    // Thirteen queries over the four ranges that ccusage answers and the yearly list, as a few
    // quick range changes on the Usage page and a visit to Home make them before the cache exists.
    const auto range = [](const char* r) { return Json{{"range", r}, {"granularity", nullptr}}; };
    const auto queries = [](std::initializer_list<const char*> ranges) {
        Json list = Json::array();
        for (const char* r : ranges) list.push_back(Json{{"range", r}, {"granularity", nullptr}});
        return Json{{"queries", list}};
    };
    // The 13 requests carry 15 queries, as each of the two multiple requests holds two, but just
    // five are distinct: the four ranges and the yearly list.
    std::vector<std::shared_ptr<Answers>> single;
    for (const char* r : {"last7days", "thisweek", "thismonth", "alltime", "last7days", "thismonth", "last7days",
                          "alltime"}) {
        single.push_back(send("get_usage_stats", range(r)));
    }
    for (int i = 0; i < 3; ++i) single.push_back(send("get_yearly_usage_stats"));
    // These two are not kept in single, because the check at the end is for the error of a single
    // query. That they are answered at all is covered by all_answered.
    send("get_multiple_usage_stats", queries({"thisweek", "alltime"}));
    send("get_multiple_usage_stats", queries({"thismonth", "last7days"}));

    ASSERT_TRUE(called("npx", 5));
    expect_quick_answers();

    // One run for each distinct query; the others wait for the run of theirs.
    auto runs = bin_->calls_of("npx");
    // The runs start in no fixed order. Sorted, the call without --since comes first, being a
    // prefix of the others, and the rest follow by date.
    std::sort(runs.begin(), runs.end());
    const std::vector<std::string> base = {"npx", "ccusage@latest", "daily", "--json"};
    // Builds the expected call for a start day. With the clock at 15 January 2025, last7days
    // counts that day and so starts on the 9th, thisweek on Monday the 13th and thismonth on the
    // 1st; the yearly list starts on 16 January 2024, and alltime has no start.
    const auto since = [&](const char* day) {
        auto args = base;
        args.insert(args.end(), {"--since", day});
        return args;
    };
    EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{
                        base, since("20240116"), since("20250101"), since("20250109"), since("20250113")}));

    // Ending the runs answers every query that waited for one with that run's outcome.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_answered() && std::chrono::steady_clock::now() < limit) {
        tw::process::end_running();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (const auto& a : single) {
        std::lock_guard<std::mutex> lock(a->m);
        ASSERT_EQ(a->count, 1);
        ASSERT_FALSE(a->result->ok());
        EXPECT_EQ(a->result->error(), "ccusage command failed: ");
    }
}

TEST_F(WaitingCommands, EveryCommandThatWaitsOnAChildLeavesTheOtherCommandsFree) {
    const Json api = {{"apiKey", "sk-or-v1-test"}, {"baseUrl", "https://openrouter.ai/api/v1"},
                      {"modelName", "anthropic/claude-sonnet-4"}};
    // The arguments are complete, since a missing key would be refused before any child was
    // started. Both kinds of route are covered: setup_ccr_config and
    // update_claude_settings_for_ccr are listed as Task, the other three as BlockingTask.
    const struct {
        const char* command;
        Json args;
        const char* program;  // the stand-in it waits on
    } cases[] = {
        {"install_ccr", Json::object(), "npm"},
        {"check_ccr_installed", Json::object(), "which"},
        {"setup_ccr_config",
         Json{{"openrouterApiKey", "sk-or-v1-test"}, {"openrouterBaseUrl", "https://openrouter.ai/api/v1"}}, "ccr"},
        {"update_claude_settings_for_ccr", api, "ccr"},
        {"take_screenshot", Json::object(), "maim"},
    };
    // More requests of each than the pool has threads.
    const std::size_t count = std::max(4u, std::thread::hardware_concurrency()) + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const std::size_t before = bin_->calls_of(c.program).size();
        for (std::size_t i = 0; i < count; ++i) send(c.command, c.args);
        ASSERT_TRUE(called(c.program, before + 1));
        expect_quick_answers();
    }
}

}  // namespace
