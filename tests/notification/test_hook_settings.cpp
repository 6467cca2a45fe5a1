// The hook commands and update_hooks_port on a real settings file in a temporary HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "notification/commands.hpp"
#include "notification/receiver.hpp"
#include "support.hpp"
#include "test_support/child.hpp"
#include "test_support/files.hpp"
#include "test_support/odd_files.hpp"

namespace tw::notification {
namespace {

using namespace testing;
using tw::json::Json;

// Spelled out in full and not built by command_for, so that one test pins the command text
// independently of the helper.
const std::string kNotificationCommand58721 =
    R"(curl -X POST http://127.0.0.1:58721/tidewick -H "Content-Type: application/json" -d '{"eventType":"Notification"}' -s)";

// Builds the command expected for an event and port. The results are compared with whole settings
// documents, so the quoting has to match the application's output exactly. The single quotes keep
// the JSON body intact when the shell runs it.
std::string command_for(std::string_view event, std::uint16_t port) {
    return "curl -X POST http://127.0.0.1:" + std::to_string(port) +
           R"(/tidewick -H "Content-Type: application/json" -d '{"eventType":")" + std::string(event) + R"("}' -s)";
}

// One group as the application writes it: an object whose `hooks` list holds a single command
// entry and no other member.
Json app_group(std::string_view event, std::uint16_t port) {
    return Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", command_for(event, port)}}})}};
}

// The default command has no receiver URL and so counts as the user's. Tests also pass commands
// that do post to the receiver, to see whether entries written by hand are recognised.
Json user_entry(std::string command = "echo mine") { return Json{{"type", "command"}, {"command", command}}; }

tw::CommandArgs args_for(std::string command, Json object) { return tw::CommandArgs{std::move(command), std::move(object), false}; }

// Called through guard_command, so that an unusable argument comes back as a failed result. A
// successful result is JSON text: a message carries its own quotes, and a check gives the text
// true or false.
tw::CommandResult enable_notification(bool on) {
    return tw::guard_command([&] { return setup_notification_hook(args_for("setup_notification_hook", Json{{"enable", on}})); });
}
tw::CommandResult enable_stop(bool on) {
    return tw::guard_command(
        [&] { return setup_task_completion_hook(args_for("setup_task_completion_hook", Json{{"enable", on}})); });
}
tw::CommandResult check_notification() {
    return tw::guard_command([] { return check_notification_hook_enabled(args_for("check_notification_hook_enabled", Json::object())); });
}
tw::CommandResult check_stop() {
    return tw::guard_command(
        [] { return check_task_completion_hook_enabled(args_for("check_task_completion_hook_enabled", Json::object())); });
}

// No receiver runs in these tests. Storing 58721 in NOTIFICATION_PORT is enough for the setup
// commands, which take the port for new entries from there; it is cleared afterwards because it is
// shared by the whole process.
class HookSettings : public ::testing::Test {
protected:
    void SetUp() override { NOTIFICATION_PORT.store(58721); }
    void TearDown() override { NOTIFICATION_PORT.store(0); }

    // Parsing makes comparisons independent of spacing and key order. Tests about the written form
    // compare the raw text from read_settings instead.
    Json settings() const { return tw::json::parse_document(home_.read_settings()).value(); }
    void write(const Json& doc) const { home_.write_settings(tw::json::write_pretty(doc)); }

    TempHome home_;
};

TEST_F(HookSettings, EnablingWithoutAFileCreatesItInTheWrittenForm) {
    // Makes sure there is no file; removing a path that does not exist is not an error.
    fs::remove(home_.settings());
    auto r = enable_notification(true);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), R"("Notification hook enabled")");
    // Pins the bytes: two spaces per level, keys in sorted order, so `command` comes before
    // `type`, and no newline at the end.
    EXPECT_EQ(home_.read_settings(),
              "{\n"
              "  \"hooks\": {\n"
              "    \"Notification\": [\n"
              "      {\n"
              "        \"hooks\": [\n"
              "          {\n"
              "            \"command\": \"curl -X POST http://127.0.0.1:58721/tidewick -H \\\"Content-Type: "
              "application/json\\\" -d '{\\\"eventType\\\":\\\"Notification\\\"}' -s\",\n"
              "            \"type\": \"command\"\n"
              "          }\n"
              "        ]\n"
              "      }\n"
              "    ]\n"
              "  }\n"
              "}");
    EXPECT_EQ(settings()["hooks"]["Notification"][0]["hooks"][0]["command"], kNotificationCommand58721);
    EXPECT_EQ(check_notification().value(), "true");
    // Each event is looked up on its own: the Notification entry does not make the Stop check
    // answer true.
    EXPECT_EQ(check_stop().value(), "false");

    auto stop = enable_stop(true);
    EXPECT_EQ(stop.value(), R"("Task completion hook enabled")");
    EXPECT_EQ(settings()["hooks"]["Stop"], Json::array({app_group("Stop", 58721)}));
    EXPECT_EQ(check_stop().value(), "true");

    EXPECT_EQ(enable_stop(false).value(), R"("Task completion hook disabled")");
    EXPECT_EQ(enable_notification(false).value(), R"("Notification hook disabled")");
    // Switching off takes out the groups but keeps the event's key with an empty list, and the
    // checks read an empty list as not enabled.
    EXPECT_EQ(settings(), (Json{{"hooks", {{"Notification", Json::array()}, {"Stop", Json::array()}}}}));
    EXPECT_EQ(check_notification().value(), "false");
}

// One switch of the Notification hook: `before` is written, the command runs with `enable`, and
// the whole document must then equal `after`.
struct EditCase {
    const char* name;
    Json before;          // settings document (null: no file)
    bool enable;
    Json after;           // expected document
};

TEST_F(HookSettings, SwitchingEditsOnlyTheApplicationsGroups) {
    const Json mine = Json{{"hooks", Json::array({user_entry()})}};
    // The second entry is the application's but points at 58723. Switching on must turn it into
    // 58721, so a rewrite is visible in the port; switching off must leave only the user's entry,
    // which makes the group equal to `mine`.
    const Json mixed = Json{{"hooks", Json::array({user_entry(), user_entry(command_for("Notification", 58723))})}};
    const Json mixed_after = Json{{"hooks", Json::array({user_entry(), app_group("Notification", 58721)["hooks"][0]})}};
    const Json with_matcher = Json{{"matcher", "*"}, {"hooks", Json::array({user_entry(command_for("Notification", 58722))})}};
    // The text /tidewick is there, but inside a list. A command counts only when it is a string,
    // so switching on leaves this group and appends a new one.
    const Json not_text = Json{{"hooks", Json::array({Json{{"type", "command"}, {"command", Json::array({"/tidewick"})}}})}};
    // List elements that are not groups: a number, a string, an object whose `hooks` is text and
    // an object without `hooks`. The commands have to pass over them without failing or dropping
    // them.
    const Json odd_elements = Json::array({5, "text", Json{{"hooks", "/tidewick"}}, Json{{"other", 1}}});
    const Json app = app_group("Notification", 58721);

    // Switching on and off differ on unusual shapes. A null `hooks` becomes an object when
    // switching on but stays null when switching off, and an event member that is not a list is
    // replaced when switching on but left alone when switching off.
    const std::vector<EditCase> cases = {
        {"switching on twice leaves one group", Json{{"hooks", {{"Notification", Json::array({app})}}}}, true,
         Json{{"hooks", {{"Notification", Json::array({app})}}}}},
        {"a user's entry beside ours stays when switching on", Json{{"hooks", {{"Notification", Json::array({mine, mixed})}}}},
         true, Json{{"hooks", {{"Notification", Json::array({mine, mixed_after})}}}}},
        {"switching off keeps the group with the user's entry",
         Json{{"hooks", {{"Notification", Json::array({mine, mixed})}}}}, false,
         Json{{"hooks", {{"Notification", Json::array({mine, mine})}}}}},
        {"only the first of two groups is rewritten",
         Json{{"hooks", {{"Notification", Json::array({mixed, mixed})}}}}, true,
         Json{{"hooks", {{"Notification", Json::array({mixed_after, mixed})}}}}},
        {"switching off removes our entries from both groups", Json{{"hooks", {{"Notification", Json::array({mixed, mine, mixed})}}}},
         false, Json{{"hooks", {{"Notification", Json::array({mine, mine, mine})}}}}},
        {"a further member of the group stays", Json{{"hooks", {{"Notification", Json::array({with_matcher})}}}}, true,
         Json{{"hooks", {{"Notification", Json::array({Json{{"matcher", "*"}, {"hooks", app["hooks"]}}})}}}}},
        {"a command that is not text never matches", Json{{"hooks", {{"Notification", Json::array({not_text})}}}}, true,
         Json{{"hooks", {{"Notification", Json::array({not_text, app})}}}}},
        {"odd elements never match and stay", Json{{"hooks", {{"Notification", odd_elements}}}}, false,
         Json{{"hooks", {{"Notification", odd_elements}}}}},
        {"switching off without the event adds hooks but not the event", Json{{"env", {{"B", "1"}}}}, false,
         Json{{"env", {{"B", "1"}}}, {"hooks", Json::object()}}},
        {"switching off leaves a non-array event member", Json{{"hooks", {{"Notification", {{"a", 1}}}}}}, false,
         Json{{"hooks", {{"Notification", {{"a", 1}}}}}}},
        {"switching on replaces a non-array event member", Json{{"hooks", {{"Notification", "x"}}}}, true,
         Json{{"hooks", {{"Notification", Json::array({app})}}}}},
        {"a null hooks becomes an object when written into", Json{{"hooks", nullptr}}, true,
         Json{{"hooks", {{"Notification", Json::array({app})}}}}},
        {"a null hooks stays null when switching off", Json{{"hooks", nullptr}}, false, Json{{"hooks", nullptr}}},
        {"a root that is not an object is replaced", Json::array({1, 2}), true,
         Json{{"hooks", {{"Notification", Json::array({app})}}}}},
        {"other events and members are kept",
         Json{{"env", {{"ANTHROPIC_MODEL", "m"}}}, {"hooks", {{"PreToolUse", Json::array({mine})}, {"Stop", Json::array({mixed})}}}},
         true,
         Json{{"env", {{"ANTHROPIC_MODEL", "m"}}},
              {"hooks", {{"Notification", Json::array({app})}, {"PreToolUse", Json::array({mine})}, {"Stop", Json::array({mixed})}}}}},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own document, so nothing carries over from the case before.
        write(c.before);
        auto r = enable_notification(c.enable);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(settings(), c.after);
    }
}

// An entry of the application for the Notification event. The port tells the stages apart: 58723
// and 58725 are old entries, 58721 comes from switching on and 58724 from re-pointing.
Json ours(std::uint16_t port) { return Json{{"type", "command"}, {"command", command_for("Notification", port)}}; }
// `members` holds what else the group carries, such as a matcher; `hooks` is set last and would
// replace a member of that name.
Json group_of(Json entries, Json members = Json::object()) {
    members["hooks"] = std::move(entries);
    return members;
}

// One event's groups as the user left them, and what each command makes of them. Our entries in
// "before" point at 58723; switching on writes 58721 and re-pointing 58724. A null "repointed"
// means nothing to re-point: the file is not rewritten.
struct GroupCase {
    const char* name;
    Json before;
    Json on;
    Json off;
    Json repointed;
};

// Four actions are checked for each case: the check, switching on, switching off and re-pointing.
// Between them they fix the rule for what belongs to the application, namely single entries and
// not whole groups.
TEST_F(HookSettings, CommandsChangeOnlyTheApplicationsEntries) {
    const Json a = user_entry("echo a");
    const Json b = user_entry("/home/me/bin/b.sh");
    // This entry has no `type`. The expected results built by `timed` have one, so a rewrite sets
    // `command` and `type` and keeps further members such as the timeout of 30.
    const Json timed_23 = Json{{"command", command_for("Notification", 58723)}, {"timeout", 30}};
    const auto timed = [](std::uint16_t port) {
        return Json{{"command", command_for("Notification", port)}, {"timeout", 30}, {"type", "command"}};
    };
    // Commands that post to the receiver, written by hand.
    const Json by_localhost = user_entry("curl -s -d '{}' http://localhost:58723/tidewick");
    // A URL without a port and with a query still counts. What has to match is plain http, a
    // loopback host and the exact path.
    const Json by_ipv6 = user_entry("curl -s -d '{}' http://[::1]/tidewick?from=me");
    // The whole 127 block is loopback, not just its first address. The closing quote ends the URL
    // here, so the text after it does not make the path a different one.
    const Json by_127 = user_entry("wget -qO- --post-data=x 'http://127.1.2.3:80/tidewick'#note");
    // Commands that do not.
    const Json look_alikes = group_of(Json::array({
        user_entry("/home/me/tidewick-notes/log.sh"),
        user_entry("curl -X POST http://127.0.0.1:58721/tidewick-other"),
        user_entry("curl -X POST http://127.0.0.1:58721/tidewick/x"),
        user_entry("curl -X POST https://127.0.0.1:58721/tidewick"),
        user_entry("curl -X POST http://example.com:58721/tidewick"),
        user_entry("curl -X POST http://127.0.0.1.example.com/tidewick"),
        user_entry("curl -X POST http://128.0.0.1:58721/tidewick"),
        user_entry("curl -X POST http://127.0.0.256/tidewick"),
    }));
    // Switching on finds no entry of its own among the look-alikes, so it adds this new group
    // after theirs. Each look-alike misses on one point: a longer path, https, another host, a
    // host name that merely begins like a loopback address, or a number outside the range.
    const Json appended = group_of(Json::array({ours(58721)}));
    const Json untouched = nullptr;

    // In the case with several entries in one group, [a, 58723, b, 58725] becomes [a, 58721, b]
    // when switched on: the first of ours is rewritten in place and later ones in that group are
    // dropped. A second group keeps its 58725. Switching off removes ours everywhere, and with
    // them a group that held nothing else, but a group that was empty before stays.
    const std::vector<GroupCase> cases = {
        {"a user's entry before ours", Json::array({group_of(Json::array({a, ours(58723)}))}),
         Json::array({group_of(Json::array({a, ours(58721)}))}), Json::array({group_of(Json::array({a}))}),
         Json::array({group_of(Json::array({a, ours(58724)}))})},
        {"a user's entry after ours", Json::array({group_of(Json::array({ours(58723), a}))}),
         Json::array({group_of(Json::array({ours(58721), a}))}), Json::array({group_of(Json::array({a}))}),
         Json::array({group_of(Json::array({ours(58724), a}))})},
        {"several of ours in one group", Json::array({group_of(Json::array({a, ours(58723), b, ours(58725)}))}),
         Json::array({group_of(Json::array({a, ours(58721), b}))}), Json::array({group_of(Json::array({a, b}))}),
         Json::array({group_of(Json::array({a, ours(58724), b}))})},
        {"a group of ours alone goes when switched off", Json::array({group_of(Json::array({ours(58723), ours(58725)}))}),
         Json::array({group_of(Json::array({ours(58721)}))}), Json::array(),
         Json::array({group_of(Json::array({ours(58724)}))})},
        {"two groups of ours: only the first is pointed",
         Json::array({group_of(Json::array({a, ours(58723)})), group_of(Json::array({b})), group_of(Json::array({ours(58725), b}))}),
         Json::array({group_of(Json::array({a, ours(58721)})), group_of(Json::array({b})), group_of(Json::array({ours(58725), b}))}),
         Json::array({group_of(Json::array({a})), group_of(Json::array({b})), group_of(Json::array({b}))}),
         Json::array({group_of(Json::array({a, ours(58724)})), group_of(Json::array({b})), group_of(Json::array({ours(58725), b}))})},
        {"our entry keeps a member the user gave it", Json::array({group_of(Json::array({timed_23}))}),
         Json::array({group_of(Json::array({timed(58721)}))}), Json::array(), Json::array({group_of(Json::array({timed(58724)}))})},
        {"a group's own members stay", Json::array({group_of(Json::array({a, ours(58723)}), Json{{"matcher", "*"}})}),
         Json::array({group_of(Json::array({a, ours(58721)}), Json{{"matcher", "*"}})}),
         Json::array({group_of(Json::array({a}), Json{{"matcher", "*"}})}),
         Json::array({group_of(Json::array({a, ours(58724)}), Json{{"matcher", "*"}})})},
        {"an empty group of the user's stays", Json::array({group_of(Json::array()), group_of(Json::array({ours(58723)}))}),
         Json::array({group_of(Json::array()), group_of(Json::array({ours(58721)}))}), Json::array({group_of(Json::array())}),
         Json::array({group_of(Json::array()), group_of(Json::array({ours(58724)}))})},
        {"loopback URLs written by hand are ours", Json::array({group_of(Json::array({by_localhost, a, by_ipv6, by_127}))}),
         Json::array({group_of(Json::array({ours(58721), a}))}), Json::array({group_of(Json::array({a}))}),
         Json::array({group_of(Json::array({ours(58724), a}))})},
        {"look-alikes are the user's", Json::array({look_alikes}), Json::array({look_alikes, appended}),
         Json::array({look_alikes}), untouched},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        // PreToolUse also holds an entry that posts to the receiver. The commands deal with
        // Notification and Stop only, so it must still say 58723 after every action.
        const Json before = Json{{"env", {{"A", "1"}}}, {"hooks", {{"Notification", c.before}, {"PreToolUse", Json::array({group_of(Json::array({ours(58723)}))})}}}};
        // Builds the expected document from `before` with only the Notification groups exchanged,
        // so a change to `env` or PreToolUse also fails the comparison.
        const auto with = [&](const Json& groups) {
            Json doc = before;
            doc["hooks"]["Notification"] = groups;
            return doc;
        };
        // A case without anything to re-point is also one in which the check finds no entry, so
        // the null serves for both expectations.
        const bool has_ours = !c.repointed.is_null();
        write(before);
        EXPECT_EQ(check_notification().value(), has_ours ? "true" : "false");

        auto r = enable_notification(true);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(settings(), with(c.on)) << "switching on";

        // The original is written again, so that switching off meets the old ports and not the
        // result of switching on.
        write(before);
        r = enable_notification(false);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(settings(), with(c.off)) << "switching off";

        write(before);
        ::testing::internal::CaptureStdout();
        // The new port comes from the argument: 58724 differs from the 58721 in NOTIFICATION_PORT,
        // so using the wrong one would show in the file.
        ASSERT_TRUE(update_hooks_port(58724).ok());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                  has_ours ? "✅ Updated Notification hook to use port 58724\n💾 Claude hooks configuration updated\n" : "");
        EXPECT_EQ(settings(), with(has_ours ? c.repointed : c.before)) << "re-pointing";
    }
}

// What switching on has to replace (a root that is not an object, an event member that is not a
// list) is Claude Code's data: a copy of the file is kept first, and the answer names it.
TEST_F(HookSettings, ReplacedContentIsKeptInACopyFirst) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([1, 2])", "it is not a JSON object"},
        {R"({"hooks": {"Notification": {"my": "own"}}})", "its `hooks`.`Notification` is not an array"},
    };
    // Counts the copies made so far. The first round expects the suffix .bak and the second
    // .bak.1, because the first copy is still there.
    int n = 0;
    for (const auto& [before, reason] : cases) {
        SCOPED_TRACE(before);
        home_.write_settings(before);
        auto r = enable_notification(true);
        ASSERT_TRUE(r.ok()) << r.error();
        // Each copy takes the next free name: an earlier one is never overwritten.
        const fs::path copy = home_.settings().string() + ".bak" + (n == 0 ? "" : "." + std::to_string(n));
        ++n;
        // The copy holds the original text itself and not a reformatted document.
        EXPECT_EQ(tw::test_support::read_file(copy), before);
        // The answer is JSON text, so it is parsed to get the plain message before comparing.
        const std::string answer = tw::json::parse_document(*r)->get<std::string>();
        EXPECT_EQ(answer, "Notification hook enabled (the previous content of " + home_.settings().string() +
                              " was kept in " + copy.string() + ": " + reason + ")");
    }
    // Nothing replaced, nothing copied.
    ASSERT_TRUE(enable_notification(false).ok());
    // With two copies already made, .bak.2 would be the next name taken.
    EXPECT_FALSE(fs::exists(home_.settings().string() + ".bak.2"));
}

TEST_F(HookSettings, RewritingSortsTheKeysOfMembersItDoesNotOwn) {
    // Keys are out of order on three levels, including an object inside a list. Switching off is
    // the smallest edit that still rewrites the file: it only adds an empty `hooks`.
    home_.write_settings(R"({"zeta":{"b":1,"a":[{"d":true,"c":null}]},"env":{"Z":"1","A":"2"},"alpha":1.5})");
    ASSERT_TRUE(enable_notification(false).ok());
    EXPECT_EQ(home_.read_settings(),
              "{\n  \"alpha\": 1.5,\n  \"env\": {\n    \"A\": \"2\",\n    \"Z\": \"1\"\n  },\n  \"hooks\": {},\n"
              "  \"zeta\": {\n    \"a\": [\n      {\n        \"c\": null,\n        \"d\": true\n      }\n    ],\n"
              "    \"b\": 1\n  }\n}");
}

// Numbers of members it does not own keep their value: integers beyond 64 bits and numbers a
// double cannot carry come back as they were written.
TEST_F(HookSettings, RewritingKeepsTheValueOfEveryNumber) {
    home_.write_settings(R"({"big":[123456789012345678901234567890,-123456789012345678901234567890],)"
                         R"("fine":0.1000000000000000055511151231257827,"huge":1e400,"plain":[1.50,1E3]})");
    ASSERT_TRUE(enable_notification(false).ok());
    // Numbers that a double carries exactly may change their spelling: 1.50 becomes 1.5 and 1E3
    // becomes 1000.0. The 30-digit integers, the long fraction and 1e400, which would overflow a
    // double, keep their text.
    EXPECT_EQ(home_.read_settings(),
              "{\n  \"big\": [\n    123456789012345678901234567890,\n    -123456789012345678901234567890\n  ],\n"
              "  \"fine\": 0.1000000000000000055511151231257827,\n  \"hooks\": {},\n  \"huge\": 1e400,\n"
              "  \"plain\": [\n    1.5,\n    1000.0\n  ]\n}");
}

// Strings holding half of a surrogate pair, which JavaScript writes as a \u escape and reads back,
// stop neither a check nor a rewrite, and are written back as those escapes.
TEST_F(HookSettings, LoneSurrogateEscapesAreReadAndWrittenBack) {
    home_.write_settings(R"({"a\udc00":["\ud800","x\ud83d\ude00\uD83Dy"],"hooks":{}})");
    const std::string kept = "\n  \"a\\udc00\": [\n    \"\\ud800\",\n    \"x\xF0\x9F\x98\x80\\ud83dy\"\n  ],";
    auto checked = check_notification();
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(*checked, "false");
    auto enabled = enable_notification(true);
    ASSERT_TRUE(enabled.ok()) << enabled.error();
    // Only the beginning is compared, as far as the opening of the Notification list; it shows
    // that the odd strings came through the rewrite that added the hook.
    EXPECT_TRUE(home_.read_settings().starts_with("{" + kept + "\n  \"hooks\": {\n    \"Notification\": [")) << home_.read_settings();
    checked = check_notification();
    ASSERT_TRUE(checked.ok()) << checked.error();
    EXPECT_EQ(*checked, "true");
    ASSERT_TRUE(enable_notification(false).ok());
    EXPECT_EQ(home_.read_settings(), "{" + kept + "\n  \"hooks\": {\n    \"Notification\": []\n  }\n}");
}

TEST_F(HookSettings, FailuresLeaveTheFileAsItWas) {
    // `content` is written as raw bytes, so it may be invalid JSON or invalid UTF-8. Only the
    // start of the error is compared, because the JSON reader's own message can follow it.
    struct FailCase {
        const char* name;
        std::string content;
        std::function<tw::CommandResult()> run;
        std::string error_prefix;
    };
    const std::string broken = R"({"hooks": {)";
    // Valid JSON with a list where `hooks` should be an object. The commands refuse this, whereas
    // a root that is not an object is replaced after a copy was made.
    const std::string odd_hooks = R"({"hooks": ["keep me"], "env": {"A": "1"}})";
    const std::vector<FailCase> cases = {
        {"not JSON, switching on", broken, [] { return enable_notification(true); }, "Failed to parse settings.json: "},
        {"not JSON, switching off", broken, [] { return enable_stop(false); }, "Failed to parse settings.json: "},
        {"not JSON, checking", broken, [] { return check_notification(); }, "Failed to parse settings.json: "},
        {"hooks not an object, on", odd_hooks, [] { return enable_notification(true); },
         "Failed to update hooks: `hooks` in settings.json is not an object"},
        {"hooks not an object, off", odd_hooks, [] { return enable_stop(false); },
         "Failed to update hooks: `hooks` in settings.json is not an object"},
        {"not UTF-8", "{\"a\": \"\xff\"}", [] { return enable_notification(true); },
         "Failed to read settings.json: stream did not contain valid UTF-8"},
        {"argument missing", "{}",
         [] { return tw::guard_command([] { return setup_notification_hook(args_for("setup_notification_hook", Json::object())); }); },
         "invalid args `enable` for command `setup_notification_hook`: command setup_notification_hook missing required key enable"},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        home_.write_settings(c.content);
        auto r = c.run();
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
        // Byte for byte the same, so the failed command neither edited nor reformatted the file.
        EXPECT_EQ(home_.read_settings(), c.content);
    }
    home_.write_settings(broken);
    EXPECT_NE(enable_notification(true).error().find(" at line 1 column "), std::string::npos)
        << "the JSON reader's message gives the position";

    // Switching on before the receiver has a port.
    NOTIFICATION_PORT.store(0);
    // The file is a valid, empty document, so the missing port is the only thing left that can
    // make switching on fail.
    home_.write_settings("{}");
    auto r = enable_stop(true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Notification server not started yet");
    EXPECT_EQ(home_.read_settings(), "{}");
}

TEST_F(HookSettings, ChecksAnswerFalseWhereThereIsNoEntryToFind) {
    // The checks are more lenient than the setup commands: content that is not UTF-8 or has an
    // unexpected shape means not enabled. Text that is UTF-8 but not JSON is still an error for
    // them, as the failure test above expects.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"hooks not an object", R"({"hooks": "x"})"},
        {"event not an array", R"({"hooks": {"Notification": {"hooks": []}, "Stop": 1}})"},
        {"root not an object", R"([{"hooks": {}}])"},
        {"only other commands", R"({"hooks": {"Notification": [{"hooks": [{"command": "curl /other"}]}]}})"},
        {"not UTF-8", "{\"a\": \"\xff\"}"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        home_.write_settings(content);
        EXPECT_EQ(check_notification().value(), "false");
        EXPECT_EQ(check_stop().value(), "false");
    }
    fs::remove(home_.settings());
    EXPECT_EQ(check_notification().value(), "false");
    fs::create_directory(home_.settings());  // exists, cannot be read as a file
    EXPECT_EQ(check_stop().value(), "false");
    // The same directory that the check answers with false makes the setup command fail, since it
    // would have to read the file before changing it. The port update takes it as nothing to do.
    auto r = enable_stop(true);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Failed to read settings.json: ")) << r.error();
    EXPECT_TRUE(update_hooks_port(58722).ok());

    fs::remove(home_.settings());
    // The command contains the path but no loopback URL, so it does not count as the application's
    // entry.
    home_.write_settings(R"({"hooks": {"Stop": [{"hooks": [{"command": "x /tidewick"}]}]}})");
    EXPECT_EQ(check_stop().value(), "false") << "a command merely containing /tidewick is the user's";
}

// A FIFO, a socket, a directory or a device at the settings file: the setup commands fail with the
// read error, the checks (run on the main thread, where a hang would freeze the window) answer
// false, the port update leaves it alone, and all of them answer at once.
TEST_F(HookSettings, FilesOfOtherKindsAreAnsweredAtOnce) {
    // Gives the commands, the checks and the port update one signature, so that each can be run
    // against each kind of file.
    struct Case {
        const char* name;
        std::function<tw::CommandResult()> run;
        bool fails;  // with "Failed to read settings.json: " and the cause; otherwise answers false
    };
    const std::vector<Case> cases = {
        {"setup_notification_hook", [] { return enable_notification(true); }, true},
        {"setup_task_completion_hook", [] { return enable_stop(false); }, true},
        {"check_notification_hook_enabled", check_notification, false},
        {"check_task_completion_hook_enabled", check_stop, false},
        {"update_hooks_port",
         []() -> tw::CommandResult {
             // The port update returns only a status. Success is mapped to the text false, so that
             // it fits the same expectation as the checks; an error is passed on and fails the
             // case.
             tw::Status updated = update_hooks_port(58722);
             if (!updated.ok()) return std::move(updated).take_error();
             return std::string("false");
         },
         false},
    };
    for (const auto& odd : tw::test_support::odd_files()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on a " + odd.name);
            // A fresh home for each combination, so that an odd file or a change left by one
            // command cannot influence the next.
            TempHome home;
            tw::test_support::make_odd_file(home.settings(), odd.kind, home.path() / "scratch");
            // Opening a FIFO for reading blocks until a writer appears, so a command that opened
            // the file without looking at its kind could hang here.
            tw::test_support::must_answer(std::string(c.name) + " on a " + odd.name, [&] {
                auto r = c.run();
                if (c.fails) {
                    ASSERT_FALSE(r.ok());
                    EXPECT_EQ(r.error(), std::string("Failed to read settings.json: ") + odd.cause);
                } else {
                    ASSERT_TRUE(r.ok()) << r.error();
                    EXPECT_EQ(*r, "false");
                }
            });
            // Also checked after the commands that fail: none of them may replace the odd file
            // with a regular one.
            EXPECT_TRUE(tw::test_support::odd_file_intact(home.settings(), odd.kind));
        }
    }
}

// A user whose ~/.claude does not exist yet: switching a hook creates the directory (owner-only)
// and the file. A plain file in the directory's place reads as no settings and fails the write.
TEST_F(HookSettings, MissingClaudeDirectoryIsCreated) {
    // The directory goes too, not only the file. The port update and the check come first, because
    // they must cope with its absence without creating it.
    fs::remove_all(home_.path() / ".claude");
    EXPECT_TRUE(update_hooks_port(58722).ok());
    EXPECT_EQ(check_notification().value(), "false");
    EXPECT_FALSE(fs::exists(home_.path() / ".claude")) << "nothing is created where nothing is written";

    auto r = enable_notification(true);
    ASSERT_TRUE(r.ok()) << r.error();
    struct stat st {};
    ASSERT_EQ(::stat((home_.path() / ".claude").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky, so none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(home_.settings().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(settings(), (Json{{"hooks", {{"Notification", Json::array({app_group("Notification", 58721)})}}}}));

    fs::remove_all(home_.path() / ".claude");
    // Switching off writes as well: with no settings at all, the result is a file with an empty
    // `hooks` object.
    ASSERT_TRUE(enable_stop(false).ok());
    EXPECT_EQ(settings(), (Json{{"hooks", Json::object()}}));

    // A regular file now takes the directory's name. The braces end the stream's life at once, so
    // the file is closed before the commands look at it.
    fs::remove_all(home_.path() / ".claude");
    { std::ofstream(home_.path() / ".claude") << "x"; }
    EXPECT_EQ(check_stop().value(), "false");
    r = enable_stop(true);
    ASSERT_FALSE(r.ok());
    // Error 20 is ENOTDIR on Linux. The read took the missing path as no settings, so the failure
    // appears only when writing.
    EXPECT_EQ(r.error(), "Failed to write settings.json: Not a directory (os error 20)");
}

TEST_F(HookSettings, HomeDirectoryFailures) {

    unsetenv("HOME");
    // Without HOME there is no path to look at, so the checks fail too instead of answering false.
    // All four commands run while the list is built, before the first result is examined.
    for (auto result : {enable_notification(true), enable_stop(false), check_notification(), check_stop()}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), "Failed to get home directory: environment variable not found");
    }
    auto s = update_hooks_port(58722);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to get home directory: environment variable not found");
}

TEST_F(HookSettings, RepointingChangesOnlyExistingApplicationGroups) {
    const Json mine = Json{{"hooks", Json::array({user_entry()})}};
    // Stop holds two groups of the application, for 58721 and 58723. Only the first is re-pointed
    // to 58724, and the second keeps its old port. Notification has just the user's group, so no
    // line is printed for it.
    const std::string only_stop =
        tw::json::write_pretty(Json{{"hooks", {{"Notification", Json::array({mine})}, {"Stop", Json::array({mine, app_group("Stop", 58721), app_group("Stop", 58723)})}}}});
    home_.write_settings(only_stop);

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(update_hooks_port(58724).ok());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "✅ Updated Stop hook to use port 58724\n💾 Claude hooks configuration updated\n");
    EXPECT_EQ(settings(), (Json{{"hooks", {{"Notification", Json::array({mine})},
                                           {"Stop", Json::array({mine, app_group("Stop", 58724), app_group("Stop", 58723)})}}}}));

    // Nothing to re-point: no write (the file keeps its inode and content) and nothing printed.
    const std::vector<std::string> untouched = {
        R"({"hooks": {"Notification": [{"hooks": [{"command": "echo"}]}], "Stop": []}})",
        R"({"hooks": ["x"]})",
        R"({"env": {}})",
        R"([1])",
    };
    // These texts are not in the written form, so a rewrite would change their bytes. The inode is
    // compared as well, to catch a file that was replaced by an equal one.
    for (const std::string& content : untouched) {
        SCOPED_TRACE(content);
        home_.write_settings(content);
        struct stat before {};
        ::stat(home_.settings().c_str(), &before);
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(update_hooks_port(58722).ok());
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        struct stat after {};
        ::stat(home_.settings().c_str(), &after);
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(home_.read_settings(), content);
    }
    // Text that cannot be parsed is an error for the port update, while a missing file is nothing
    // to do and is not created.
    home_.write_settings("{oops");
    auto s = update_hooks_port(58722);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().starts_with("Failed to parse settings.json: ")) << s.error();
    fs::remove(home_.settings());
    EXPECT_TRUE(update_hooks_port(58722).ok());
    EXPECT_FALSE(fs::exists(home_.settings()));
}

// A writer of the `env` side: adds one to env.count through the locked read-modify-write.
tw::Result<std::optional<std::string>> count_in_env(const std::optional<std::string>& current) {
    // There is no current text when the file does not exist; an empty document then takes its
    // place. An error returned from here makes the edit fail.
    auto doc = tw::json::parse_document(current.value_or("{}"));
    if (!doc.ok() || !doc->is_object()) return tw::make_error("not a settings document");
    Json& env = (*doc)["env"];
    // Indexing adds a null member when `env` is missing, so this covers both a missing `env` and
    // one of another type. The count then starts from 0.
    if (!env.is_object()) env = Json::object();
    // Each successful call adds exactly one, so at the end the count equals the number of calls
    // unless a rewrite by the other side was lost.
    env["count"] = env.value("count", 0) + 1;
    return std::optional<std::string>(tw::json::write_pretty(*doc));
}

// Another writer of the same file (the `env` side) rewrites it in another thread while the hooks
// are switched: neither loses the other's changes.
TEST_F(HookSettings, ConcurrentRewritesOfTheSameFileKeepBothChanges) {
    home_.write_settings(R"({"env": {"count": 0}})");
    constexpr int kRounds = 50;
    // The file goes through edit_locked, which runs count_in_env on the current text. An ASSERT in
    // this lambda leaves only the lambda; the count checked after the join would then fall short.
    std::thread env_writer([&] {
        for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(tw::files::edit_locked(home_.settings(), count_in_env).ok());
    });
    for (int i = 0; i < kRounds; ++i) {
        // Even rounds switch on and odd ones off. The last of the 50 rounds is number 49, so the
        // Notification list must end up empty.
        ASSERT_TRUE(enable_notification(i % 2 == 0).ok());
        ASSERT_TRUE(enable_stop(true).ok());
    }
    // The join has to come before the file is read, or the last additions to the count could still
    // be missing.
    env_writer.join();
    Json doc = settings();
    EXPECT_EQ(doc["env"]["count"], kRounds);
    EXPECT_EQ(doc["hooks"]["Stop"], Json::array({app_group("Stop", 58721)}));
    EXPECT_EQ(doc["hooks"]["Notification"], Json::array());
}

// The same with the two writers in two processes, 1,000 rewrites each: the hook commands switching
// both hooks, the other process counting in `env`. Nothing is lost on either side.
TEST_F(HookSettings, ProcessesRewritingTheSettingsKeepBothChanges) {
    home_.write_settings("{}");
    constexpr int kRounds = 1000;
    const pid_t hooks = tw::test_support::in_child([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Odd rounds switch Stop on, even ones switch Notification: on when the round is
            // divisible by four, off otherwise. So round 0 is on, 1 is Stop, 2 is off, 3 is Stop
            // again.
            const bool ok = i % 2 == 0 ? enable_notification(i % 4 == 0).ok() : enable_stop(true).ok();
            // Reported through the return value and not by an assertion, because a failure
            // recorded in the child's copy of the test framework would not reach this process.
            if (!ok) return false;
        }
        return true;
    });
    const pid_t env = tw::test_support::in_child([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (!tw::files::edit_locked(home_.settings(), count_in_env).ok()) return false;
        }
        return true;
    });
    // Checked after both children were started; a failed fork would give a negative number, which
    // waitpid would take for something other than one child.
    ASSERT_GT(hooks, 0);
    ASSERT_GT(env, 0);
    for (pid_t child : {hooks, env}) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The exit code has a meaning only when the child ended normally, so WIFEXITED is tested
        // first; a child killed by a signal fails here too.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Json doc = settings();
    EXPECT_EQ(doc["env"]["count"], kRounds);
    EXPECT_EQ(doc["hooks"]["Stop"], Json::array({app_group("Stop", 58721)}));
    EXPECT_EQ(doc["hooks"]["Notification"], Json::array());  // the last switch, round 998, was off
}

// The command written into the settings runs as Claude Code runs it: through `sh -c`, with the
// real curl, against a running receiver.
TEST(HookCommand, RunThroughTheShellItReachesTheReceiver) {
    TempHome home;
    auto notifier = std::make_shared<RecordingNotifier>();
    // Declared before the receiver, so that the recorder is destroyed after it and its console
    // stays usable for as long as the receiver may print.
    ConsoleRecorder console;
    ReceiverOptions o;
    // Port 0 lets the system choose a free port, so this test needs no network namespace and does
    // not collide with a running receiver.
    o.ports = {0};
    o.console = console.console();
    // The update does nothing here, so the settings file is written only by the two setup commands
    // below.
    o.update_hooks = [](std::uint16_t) { return tw::Status{}; };
    auto receiver = start_receiver(notifier, std::move(o));
    const std::uint16_t port = receiver->wait_ready();
    ASSERT_NE(port, 0);
    // The setup commands take the port from this variable, so it must already hold the port
    // actually bound before the hooks are switched on.
    ASSERT_EQ(NOTIFICATION_PORT.load(), port);

    ASSERT_TRUE(enable_notification(true).ok());
    ASSERT_TRUE(enable_stop(true).ok());
    Json doc = tw::json::parse_document(home.read_settings()).value();
    for (const char* event : {"Notification", "Stop"}) {
        const std::string command = doc["hooks"][event][0]["hooks"][0]["command"].get<std::string>();
        EXPECT_EQ(command, command_for(event, port));
        tw::process::Options opts;
        opts.timeout = std::chrono::milliseconds(20'000);
        // Reaches the receiver with the quoting the shell makes of it, which comparing the text
        // alone could not prove. The timeout keeps a stuck command from blocking the test.
        auto run = tw::process::run("sh", {"-c", command}, opts);
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_TRUE(run->success()) << run->status_text() << run->err;
        EXPECT_EQ(run->out, "OK");
    }
    // Each event has its own message, and the order follows the loop, since every command has
    // finished before the next one starts.
    EXPECT_EQ(notifier->shown(), (std::vector<Shown>{{"Claude Code", "Claude Code needs your attention"},
                                                     {"Claude Code", "Task completed"}}));
    receiver->stop();
    // There is no fixture here to reset the shared port, so the test does it after stopping the
    // receiver.
    NOTIFICATION_PORT.store(0);
}

}  // namespace
}  // namespace tw::notification
