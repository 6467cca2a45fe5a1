// The screenshot command's steps as plain functions, so that both the macOS form (screencapture,
// then sh with pbcopy) and the Linux form (maim, then the clipboard writer) are compiled and
// tested on every platform; take_screenshot picks the one the program is built for.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.hpp"
#include "core/result.hpp"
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

// macOS: interactive capture of a selected area, written to file (the command passes the file's
// name and starts the tool inside the screenshot directory).
ChildCommand macos_capture_command(const std::string& file);
// macOS: puts path on the clipboard through sh and pbcopy. The path is placed inside single
// quotes in the shell text; that is safe only because screenshot_path builds it from a fixed
// directory and digits, never from outside input.
ChildCommand macos_clipboard_command(const std::string& path);
// Linux: interactive area selection with maim, written to file (as for macOS).
ChildCommand linux_capture_command(const std::string& file);
// Linux without a window-system clipboard writer: feeds text to xclip. The text travels as a
// positional parameter, never as part of the shell text; xclip's output goes to /dev/null so
// its background process (which keeps serving the selection) does not hold our pipes open.
ChildCommand xclip_command(const std::string& text);

// The screenshot directory, opened and checked: created with mode 0700 when missing, and refused
// when it is a symbolic link, not a directory, not owned by the current user, or writable by
// group or others (another user could then read or replace the shots). The descriptor is the
// directory that was checked, so later steps work inside it whatever happens to the name.
class ScreenshotDir {
public:
    // The error text is the cause, without the command's "Failed to create screenshot
    // directory: " prefix.
    static tw::Result<ScreenshotDir> open(const std::filesystem::path& dir);

    ScreenshotDir(ScreenshotDir&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
    ScreenshotDir& operator=(ScreenshotDir&& other) noexcept;
    ScreenshotDir(const ScreenshotDir&) = delete;
    ScreenshotDir& operator=(const ScreenshotDir&) = delete;
    ~ScreenshotDir();

    int fd() const { return fd_; }
    // A working directory for a child process that is this directory, reached through the
    // descriptor rather than through the name.
    std::string child_cwd() const;
    // Whether an entry of this name exists in the directory.
    bool has_entry(const std::string& name) const;

private:
    ScreenshotDir(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_ = -1;
};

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
