// The Claude Code launcher: the launch command from the prompt history, the AppleScript texts
// and osascript runs, and the Linux terminal launcher. A stand-in `claude` records the directory
// it was started in, so the quoting is checked by a real sh.
#include <gtest/gtest.h>

#include "claude/commands.hpp"
#include "claude/launcher.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "test_support/files.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/sandbox.hpp"
#include "test_support/temp.hpp"

namespace tw::claude {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::Sandbox;
using test_support::write_file;
using Calls = std::vector<std::vector<std::string>>;

// A directory name holding a single quote, a double quote, a backslash and spaces.
const std::string kAwkwardName = "it's a \"quoted\" back\\slash dir";

// Installs a stand-in `claude` that writes its working directory to $STATE/cwd, then marks done.
void add_recording_claude(Sandbox& box) {
    // The path is written with no trailing newline, so it can be compared exactly. The marker
    // comes second, so once done exists cwd is already complete.
    box.bin.add("claude", "printf '%s' \"$PWD\" > \"$STATE/cwd\"\n: > \"$STATE/done\"");
}

// Waits for the marker rather than for cwd, because the shell creates cwd for the redirect before
// printf has filled it. On a timeout it returns a text that no expected path equals, so the
// comparison fails with a readable message.
std::string recorded_cwd(Sandbox& box) {
    if (!test_support::wait_for_file(box.bin.state_dir() / "done", 10000)) return "<claude did not run>";
    return test_support::read_file(box.bin.state_dir() / "cwd");
}

// Going through Json escapes the quotes and backslashes of an awkward path. No line feed is added,
// so callers decide how the line ends.
std::string history_line(const std::string& project) { return Json{{"project", project}, {"display", "fix it"}}.dump(); }

// Reverses the AppleScript string escaping of a literal between the quotes after `marker`.
std::string applescript_string_after(const std::string& script, const std::string& marker) {
    // The marker has to include the opening quote, as in `write text "`, so that the scan starts
    // on the first character of the literal.
    auto at = script.find(marker);
    if (at == std::string::npos) return "<no " + marker + ">";
    std::string out;
    for (std::size_t i = at + marker.size(); i < script.size() && script[i] != '"'; ++i) {
        // A backslash is dropped and the character after it is taken as it stands, so `\"` gives
        // `"` and `\\` gives `\`. Stepping over it here also keeps an escaped quote from ending
        // the loop. Only these two escapes are undone properly; `\n` would come out as `n`.
        if (script[i] == '\\' && i + 1 < script.size()) ++i;
        out.push_back(script[i]);
    }
    return out;
}

TEST(LaunchCommand, ComesFromTheLastHistoryLine) {
    Sandbox box;
    const fs::path project = box.root.path() / "project";
    fs::create_directories(project);
    // Exists but is not a directory, for the last case of the table.
    write_file(box.root.path() / "plain-file", "");
    // Plain wrapping in single quotes is enough as long as the sandbox path holds no single quote
    // itself; escaping is checked in the AppleScript tests.
    const std::string cd = "cd '" + project.string() + "' && claude";
    const std::string good = history_line(project.string());
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // One final line feed ends the last line, while two leave an empty last line, which gives
    // plain claude instead of falling back to the line before. In the NUL case the JSON is valid
    // and the path in front of the NUL exists, so a check that stopped at the NUL would wrongly
    // accept it.
    const std::vector<Case> cases = {
        {"one line", good + "\n", cd},
        {"no final line feed", good, cd},
        {"CRLF", "{}\r\n" + good + "\r\n", cd},
        {"whitespace around the value", "  " + good + " \t", cd},
        {"empty file", "", "claude"},
        {"last line empty", good + "\n\n", "claude"},
        {"last line not JSON", good + "\nnot json\n", "claude"},
        {"trailing text after the value", good + " x\n", "claude"},
        {"earlier line not consulted", good + "\n{\"display\": \"x\"}\n", "claude"},
        {"project not a string", "{\"project\": 5}\n", "claude"},
        {"project empty", "{\"project\": \"\"}\n", "claude"},
        {"not an object", "[\"" + project.string() + "\"]\n", "claude"},
        {"directory gone", history_line((box.root.path() / "gone").string()) + "\n", "claude"},
        {"NUL inside an existing path", "{\"project\": \"" + project.string() + "\\u0000x\"}\n", "claude"},
        {"a file counts as an existing entry", history_line((box.root.path() / "plain-file").string()),
         "cd '" + (box.root.path() / "plain-file").string() + "' && claude"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(launch_command_from_history(c.text), c.expected);
    }
}

// The steps share one sandbox and build on each other: the history is first absent, then invalid,
// then valid, and stays valid while HOME is changed.
TEST(LaunchCommand, EveryHistoryFailureGivesClaude) {
    Sandbox box;
    EXPECT_EQ(choose_launch_command(), "claude");  // no history file
    write_file(box.home / ".claude" / "history.jsonl", "{\"project\": \"/tmp\xff\"}\n");
    EXPECT_EQ(choose_launch_command(), "claude");  // not UTF-8
    // The root directory always exists, so this line must be accepted. It shows that the file
    // written here is the one being read, which gives the plain claude answers around it their
    // meaning.
    write_file(box.home / ".claude" / "history.jsonl", history_line("/") + "\n");
    EXPECT_EQ(choose_launch_command(), "cd '/' && claude");
    {
        // The valid history is still in place, so only the missing HOME can account for plain
        // claude.
        test_support::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_EQ(choose_launch_command(), "claude");
    }
    {
        test_support::ScopedEnv bad_home("HOME", box.home.string() + "\xff");
        EXPECT_EQ(choose_launch_command(), "claude");
    }
    // Something other than a regular file as the history is no history, and is answered at once.
    for (const auto& odd : test_support::odd_files()) {
        SCOPED_TRACE(odd.name);
        const fs::path history = box.home / ".claude" / "history.jsonl";
        // The path must be free before the next odd file is made. The first round removes the
        // valid history, and remove_all copes with directories and with a path that is already
        // gone.
        fs::remove_all(history);
        fs::remove_all(box.root.path() / "scratch");
        test_support::make_odd_file(history, odd.kind, box.root.path() / "scratch");
        test_support::must_answer(std::string("the launch command with a history that is a ") + odd.name,
                                  [] { EXPECT_EQ(choose_launch_command(), "claude"); });
    }
}

TEST(AppleScript, ScriptTextsAndEscaping) {
    // Within single quotes the shell leaves double quotes, backslashes and spaces alone. Only the
    // single quote needs work: `'\''` closes the string, adds a quoted one and reopens it. Nothing
    // is created under /p, so this function does not make the existence check that history lines
    // go through.
    const std::string command = launch_command_for_project("/p/" + kAwkwardName);
    EXPECT_EQ(command, "cd '/p/it'\\''s a \"quoted\" back\\slash dir' && claude");
    // The second layer of escaping doubles each backslash and puts one before each double quote,
    // so the shell's `'\''` becomes `'\\''`. Single quotes stay as they are.
    const std::string literal = "cd '/p/it'\\\\''s a \\\"quoted\\\" back\\\\slash dir' && claude";
    EXPECT_EQ(applescript_literal(command), literal);
    // With no window open a new one is created, otherwise a tab is added; in both branches the
    // text goes to the current session of the current window.
    EXPECT_EQ(iterm_script(command),
              "tell application \"iTerm\"\nactivate\nif (count of windows) is 0 then\n"
              "set newWindow to (create window with default profile)\nelse\ntell current window\n"
              "create tab with default profile\nend tell\nend if\ntell current session of current window\n"
              "write text \"" + literal + "\"\nend tell\nend tell");
    EXPECT_EQ(terminal_script(command), "tell application \"Terminal\"\nactivate\ndo script \"" + literal + "\"\nend tell");
    EXPECT_EQ(kItermDetectionScript, "id of application \"iTerm\"");
}

TEST(AppleScript, OsascriptRunsAndTheirAnswers) {
    struct Case {
        const char* name;
        std::optional<std::string> osascript;  // nullopt: not on PATH
        bool ok;
        std::string answer;
        std::string script_marker;  // what the second run's script holds
    };
    // The stand-in exits 0 for the detection only when told so, and 1 for a launch run (its exit
    // code does not matter).
    const std::string iterm_known = "case \"$2\" in 'id of application \"iTerm\"') exit 0;; esac\nexit 1";
    // The arguments are `-e` and the script, so `$2` is the script text. Any script other than the
    // detection falls through to the final exit.
    const std::string iterm_unknown = "case \"$2\" in 'id of application \"iTerm\"') printf 'error -1728' >&2; exit 1;; esac\nexit 0";
    // A detection that fails, dies from a signal or cannot start leads to Terminal. That is why
    // the missing osascript is reported as a Terminal failure: the detection fails quietly and the
    // launch run then gives the error.
    const std::vector<Case> cases = {
        {"iTerm known", iterm_known, true, "Claude Code launched with iTerm successfully", "write text \""},
        {"iTerm unknown", iterm_unknown, true, "Claude Code launched with Terminal successfully", "do script \""},
        {"detection killed", std::string("case \"$2\" in 'id of application \"iTerm\"') kill -9 $$;; esac\nexit 0"), true,
         "Claude Code launched with Terminal successfully", "do script \""},
        {"osascript missing", std::nullopt, false,
         "Failed to launch Claude Code with Terminal: No such file or directory (os error 2)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        add_recording_claude(box);
        const fs::path project = box.root.path() / kAwkwardName;
        fs::create_directories(project);
        if (c.osascript) box.bin.add("osascript", *c.osascript);
        const std::string command = launch_command_for_project(project.string());
        auto result = launch_with_osascript(command);
        ASSERT_EQ(result.ok(), c.ok);
        // A success is a JSON string, so the expected text gains its quotes through dump; an error
        // is plain text.
        EXPECT_EQ(c.ok ? *result : result.error(), c.ok ? Json(c.answer).dump() : c.answer);
        if (!c.osascript) continue;
        const Calls calls = box.bin.calls_of("osascript");
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0], (std::vector<std::string>{"osascript", "-e", "id of application \"iTerm\""}));
        // Each recorded call begins with the program name, so three entries are osascript, `-e`
        // and the script. The assertion guards the indexing below.
        ASSERT_EQ(calls[1].size(), 3u);
        EXPECT_EQ(calls[1][1], "-e");
        EXPECT_EQ(calls[1][2], c.script_marker == "write text \"" ? iterm_script(command) : terminal_script(command));
        // What AppleScript would hand the shell, run by a real sh: claude starts in the project.
        const std::string shell_line = applescript_string_after(calls[1][2], c.script_marker);
        EXPECT_EQ(shell_line, command);
        // If the quoting were wrong, cd would fail and `&&` would keep claude from starting, or
        // claude would record another directory.
        auto ran = process::run("sh", {"-c", shell_line});
        ASSERT_TRUE(ran.ok()) << ran.error();
        EXPECT_EQ(recorded_cwd(box), project.string());
    }
}

TEST(AppleScript, ITermStartFailureIsNotFollowedByTerminal) {
    Sandbox box;
    box.bin.link("rm");
    // Answers the detection, then disappears before the launch run.
    box.bin.add("osascript", "rm \"$0\"\nexit 0");
    auto result = launch_with_osascript("claude");
    ASSERT_FALSE(result.ok());
    // The detection exited 0, so iTerm was chosen before the program vanished. The name iTerm in
    // the error shows that Terminal was not tried afterwards.
    EXPECT_EQ(result.error(), "Failed to launch Claude Code with iTerm: No such file or directory (os error 2)");
    EXPECT_EQ(box.bin.calls_of("osascript").size(), 1u);
}

// ---- Linux terminal launcher ----

// A stand-in terminal: records its arguments, drops everything before "sh" and runs the rest.
const std::string kTerminalBody = "while [ $# -gt 0 ] && [ \"$1\" != sh ]; do shift; done\nexec \"$@\"";

TEST(TerminalLauncher, RunsTheLaunchCommandThroughShInTheFirstTerminalFound) {
    struct Case {
        const char* name;
        std::vector<std::string> terminals;  // stand-ins put on PATH
        std::optional<std::string> terminal_env;
        std::vector<std::string> expected_call;  // program and flags before "sh"
    };
    // Where several terminals are installed, the case fixes which one wins: x-terminal-emulator
    // beats `$TERMINAL`, which beats xterm. An absent `$TERMINAL` is passed over without an error.
    const std::vector<Case> cases = {
        {"x-terminal-emulator first", {"x-terminal-emulator", "xterm", "my-term"}, "my-term", {"x-terminal-emulator", "-e"}},
        {"then $TERMINAL", {"xterm", "my-term"}, "my-term", {"my-term", "-e"}},
        {"$TERMINAL not installed", {"konsole"}, "absent-term", {"konsole", "-e"}},
        {"gnome-terminal takes --", {"gnome-terminal", "xterm"}, std::nullopt, {"gnome-terminal", "--"}},
        {"xfce4-terminal takes -x", {"xfce4-terminal"}, std::nullopt, {"xfce4-terminal", "-x"}},
        {"kitty takes the command as it is", {"kitty", "xterm"}, std::nullopt, {"kitty"}},
        {"xterm last", {"xterm"}, std::nullopt, {"xterm", "-e"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // Set for each case, so a TERMINAL from the environment running the tests cannot change
        // the choice.
        test_support::ScopedEnv terminal_env("TERMINAL", c.terminal_env);
        add_recording_claude(box);
        for (const auto& t : c.terminals) box.bin.add(t, kTerminalBody);
        const fs::path project = box.root.path() / kAwkwardName;
        fs::create_directories(project);
        const std::string command = launch_command_for_project(project.string());

        auto result = launch_in_terminal_emulator(command);
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, Json("Claude Code launched with Terminal successfully").dump());
        EXPECT_EQ(recorded_cwd(box), project.string());
        std::vector<std::string> expected = c.expected_call;
        // The whole command stays one argument after `-c`. For konsole the full call is konsole,
        // `-e`, sh, `-c`, command.
        expected.insert(expected.end(), {"sh", "-c", command});
        bool found = false;
        // The list is not limited to one program, so the expected call is searched for rather than
        // taken by position.
        for (const auto& call : box.bin.calls()) found = found || call == expected;
        EXPECT_TRUE(found) << "terminal not called as expected";
        for (const auto& t : c.terminals) {
            if (t != c.expected_call[0]) {
                EXPECT_TRUE(box.bin.calls_of(t).empty()) << t;
            }
        }
    }
}

TEST(TerminalLauncher, NoTerminalIsAnError) {
    Sandbox box;
    // Without this, a TERMINAL set outside the test could name a program to try.
    test_support::ScopedEnv terminal_env("TERMINAL", std::nullopt);
    auto result = launch_in_terminal_emulator("claude");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to launch Claude Code with Terminal: No such file or directory (os error 2)");
}

TEST(LaunchClaudeCode, PrintsTheLaunchCommandAndOpensATerminal) {
    Sandbox box;
    test_support::ScopedEnv terminal_env("TERMINAL", std::nullopt);
    add_recording_claude(box);
    box.bin.add("x-terminal-emulator", kTerminalBody);
    const fs::path project = box.root.path() / kAwkwardName;
    fs::create_directories(project);
    // The earlier line names another project, so the result shows that the last line decides.
    write_file(box.home / ".claude" / "history.jsonl",
               history_line("/elsewhere") + "\n" + history_line(project.string()) + "\n");

    // The capture is ended before any assertion, because a failing ASSERT returns from the test
    // and would leave stdout captured.
    testing::internal::CaptureStdout();
    auto result = launch_claude_code(CommandArgs{"launch_claude_code", Json::object()});
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, Json("Claude Code launched with Terminal successfully").dump());
    // The printed command carries the shell quoting only, with no AppleScript escaping.
    EXPECT_EQ(printed, "open claude script: " + launch_command_for_project(project.string()) + "\n");
    EXPECT_EQ(recorded_cwd(box), project.string());
}

}  // namespace
}  // namespace tw::claude
