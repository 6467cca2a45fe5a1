// The screenshot command's steps as plain functions, so that both the macOS form (screencapture,
// then sh with pbcopy) and the Linux form (maim, then the clipboard writer) are compiled and
// tested on every platform; take_screenshot picks the one the program is built for.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/time.hpp"

namespace tw::screenshot {

// Every shot goes into this directory; it is never cleaned up by the application.
inline constexpr std::string_view kScreenshotDir = "/tmp/cc_screenshot";

// dir + "/screenshot_" + local time as "%Y%m%d_%H%M%S" + ".png".
std::string screenshot_path(const std::filesystem::path& dir, tw::time::Instant when);

// A child process: program (found through PATH) and its arguments.
struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const ChildCommand&, const ChildCommand&) = default;
};

// macOS: interactive capture of a selected area, written to path.
ChildCommand macos_capture_command(const std::string& path);
// macOS: puts path on the clipboard through sh and pbcopy. The path is placed inside single
// quotes in the shell text; that is safe only because screenshot_path builds it from a fixed
// directory and digits, never from outside input.
ChildCommand macos_clipboard_command(const std::string& path);
// Linux: interactive area selection with maim, written to path.
ChildCommand linux_capture_command(const std::string& path);
// Linux without a window-system clipboard writer: feeds text to xclip. The text travels as a
// positional parameter, never as part of the shell text; xclip's output goes to /dev/null so
// its background process (which keeps serving the selection) does not hold our pipes open.
ChildCommand xclip_command(const std::string& text);

enum class Flavor { MacOS, Linux };

// The whole command in the given form, with dir as the screenshot directory.
tw::CommandResult take_screenshot_in(Flavor flavor, const std::filesystem::path& dir);

// The form this program is built for.
constexpr Flavor native_flavor() {
#ifdef __APPLE__
    return Flavor::MacOS;
#else
    return Flavor::Linux;
#endif
}

}  // namespace tw::screenshot
