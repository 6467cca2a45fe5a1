// The pieces of the Claude Code launcher. Everything here is plain child-process and text code,
// compiled on every platform; the command picks the macOS or the Linux way of opening a terminal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace tw::claude {

// The shell command line the new terminal runs.
inline constexpr std::string_view kBareLaunchCommand = "claude";

// The path as the inside of a single-quoted shell word: each ' becomes '\''.
std::string escape_single_quotes(std::string_view path);

// "cd '<escaped path>' && claude".
std::string launch_command_for_project(std::string_view project_path);

// The launch command for the given history text: the "project" of its last line when that names
// an existing directory entry, otherwise "claude".
std::string launch_command_from_history(std::string_view history_text);

// Reads HOME + "/.claude/history.jsonl"; every failure gives "claude".
std::string choose_launch_command();

// The launch command prepared for an AppleScript string literal: \ doubled, " escaped.
std::string applescript_literal(std::string_view launch_command);

inline constexpr std::string_view kItermDetectionScript = "id of application \"iTerm\"";
std::string iterm_script(std::string_view launch_command);
std::string terminal_script(std::string_view launch_command);

// macOS: detects iTerm with osascript and runs the iTerm or the Terminal script.
CommandResult launch_with_osascript(const std::string& launch_command);

// A terminal emulator and the arguments that make it run a command given as the following
// arguments.
struct TerminalLauncher {
    std::string program;
    std::vector<std::string> command_flag;
};

// The terminals tried, in order: x-terminal-emulator, $TERMINAL, then common emulators.
std::vector<TerminalLauncher> terminal_candidates();

// The full argument list (after the program) that runs the launch command through sh -c.
std::vector<std::string> terminal_arguments(const TerminalLauncher& terminal, const std::string& launch_command);

// Linux: opens the first terminal found on PATH, running the launch command through sh -c.
CommandResult launch_in_terminal_emulator(const std::string& launch_command);

}  // namespace tw::claude
