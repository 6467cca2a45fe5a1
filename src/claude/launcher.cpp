/*
 * Builds one shell command from the last entry of Claude Code's prompt history and opens it in a
 * terminal. Whatever fails on the way to the project directory falls back to the bare command, so
 * choosing a command has no error result; only launching has. The path is quoted for the shell
 * first and, on the osascript route, the whole command is then escaped for an AppleScript string.
 * The terminal emulator route hands the command to sh as a single argument and needs no second
 * escaping.
 */
#include "claude/launcher.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace tw::claude {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kItermError = "Failed to launch Claude Code with iTerm: ";
constexpr std::string_view kTerminalError = "Failed to launch Claude Code with Terminal: ";
constexpr std::string_view kItermSuccess = "Claude Code launched with iTerm successfully";
constexpr std::string_view kTerminalSuccess = "Claude Code launched with Terminal successfully";

// The last line of a text: lines end at a line feed, a carriage return before it is dropped, and
// a final line feed does not begin another line. nullopt for a text without lines.
std::optional<std::string_view> last_line(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.back() == '\n') {
        text.remove_suffix(1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    }
    const auto cut = text.rfind('\n');
    // "a\nb\r\n" gives "b". A text ending in a blank line, such as "a\n\n", gives an empty line,
    // not "a".
    return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

}  // namespace

std::string escape_single_quotes(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // added and the quoting reopened: it's becomes it'\''s. The result is meaningful only
            // between single quotes.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string launch_command_for_project(std::string_view project_path) {
    // With && claude does not start when the cd fails.
    return "cd '" + escape_single_quotes(project_path) + "' && claude";
}

std::string launch_command_from_history(std::string_view history_text) {
    // The history holds one JSON object per line. Only the last line counts: when it is unusable,
    // earlier ones are not tried.
    const auto line = last_line(history_text);
    if (!line) return std::string(kBareLaunchCommand);
    auto value = json::parse_document(*line);
    if (!value.ok() || !value->is_object()) return std::string(kBareLaunchCommand);
    auto project = value->find("project");
    if (project == value->end() || !project->is_string()) return std::string(kBareLaunchCommand);
    const std::string& path = project->get_ref<const std::string&>();
    // A NUL cannot be part of a file name; the system calls would see only the text before it.
    if (path.empty() || path.find('\0') != std::string::npos) return std::string(kBareLaunchCommand);
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing.
    if (!fs::exists(fs::path(path), ec)) return std::string(kBareLaunchCommand);
    return launch_command_for_project(path);
}

std::string choose_launch_command() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !text::is_valid_utf8(home)) return std::string(kBareLaunchCommand);
    auto history = files::read_utf8(std::string(home) + "/.claude/history.jsonl");
    if (!history.ok()) return std::string(kBareLaunchCommand);
    return launch_command_from_history(*history);
}

// Backslash and double quote are the characters that would end or alter an AppleScript string.
// This must come after the shell quoting, whose own backslashes need doubling: '\'' is written as
// '\\'' and reaches the shell as '\'' again.
std::string applescript_literal(std::string_view launch_command) {
    std::string out;
    out.reserve(launch_command.size());
    for (char c : launch_command) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// A window is created only when there is none, otherwise a tab is added to the current window;
// either way the new session is the current one, so the text is typed there and not into a session
// already in use.
std::string iterm_script(std::string_view launch_command) {
    return "tell application \"iTerm\"\n"
           "activate\n"
           "if (count of windows) is 0 then\n"
           "set newWindow to (create window with default profile)\n"
           "else\n"
           "tell current window\n"
           "create tab with default profile\n"
           "end tell\n"
           "end if\n"
           "tell current session of current window\n"
           "write text \"" +
           applescript_literal(launch_command) +
           "\"\n"
           "end tell\n"
           "end tell";
}

// Without a target window, "do script" opens a new one for the command.
std::string terminal_script(std::string_view launch_command) {
    return "tell application \"Terminal\"\n"
           "activate\n"
           "do script \"" +
           applescript_literal(launch_command) +
           "\"\n"
           "end tell";
}

CommandResult launch_with_osascript(const std::string& launch_command) {
    // Any outcome of the detection other than a clean exit means "no iTerm".
    auto detection = process::run("osascript", {"-e", std::string(kItermDetectionScript)});
    const bool iterm = detection.ok() && detection->success();

    const std::string script = iterm ? iterm_script(launch_command) : terminal_script(launch_command);
    auto launched = process::run("osascript", {"-e", script});
    if (!launched.ok()) return make_error(std::string(iterm ? kItermError : kTerminalError) + launched.error());
    // The launch run's exit status and output are not examined.
    return ok_text(iterm ? kItermSuccess : kTerminalSuccess);
}

// The order is the preference: the launch takes the first entry that is on the path and starts.
// TERMINAL therefore comes second, after the system's default, and an empty value counts as unset.
std::vector<TerminalLauncher> terminal_candidates() {
    std::vector<TerminalLauncher> list;
    list.push_back({"x-terminal-emulator", {"-e"}});
    if (const char* terminal = std::getenv("TERMINAL"); terminal != nullptr && *terminal != '\0') {
        list.push_back({terminal, {"-e"}});
    }
    // Each flag is what the emulator expects before a command to run; kitty and foot take the
    // command directly, so their lists are empty.
    list.push_back({"gnome-terminal", {"--"}});
    list.push_back({"konsole", {"-e"}});
    list.push_back({"xfce4-terminal", {"-x"}});
    list.push_back({"mate-terminal", {"-x"}});
    list.push_back({"alacritty", {"-e"}});
    list.push_back({"kitty", {}});
    list.push_back({"foot", {}});
    list.push_back({"xterm", {"-e"}});
    return list;
}

// cd and && belong to the shell, so the command goes to sh -c as one argument. For konsole the
// list is -e, sh, -c and the command.
std::vector<std::string> terminal_arguments(const TerminalLauncher& terminal, const std::string& launch_command) {
    std::vector<std::string> args = terminal.command_flag;
    args.push_back("sh");
    args.push_back("-c");
    args.push_back(launch_command);
    return args;
}

CommandResult launch_in_terminal_emulator(const std::string& launch_command) {
    std::optional<std::string> failure;
    for (const TerminalLauncher& terminal : terminal_candidates()) {
        if (!process::find_in_path(terminal.program)) continue;
        // The terminal stays open after this call returns, so it is not waited for.
        Status started = process::spawn_detached(terminal.program, terminal_arguments(terminal, launch_command));
        if (started.ok()) return ok_text(kTerminalSuccess);
        // A terminal that would not start does not end the search. If none starts, the last
        // failure is reported; if none was found, failure is still empty and the text for ENOENT
        // takes its place.
        failure = started.error();
    }
    return make_error(std::string(kTerminalError) + failure.value_or(text::os_error(ENOENT)));
}

}  // namespace tw::claude
