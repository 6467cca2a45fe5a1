#include "screenshot/capture.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>

#include "core/process.hpp"
#include "core/text.hpp"
#include "screenshot/clipboard.hpp"
#include "screenshot/commands.hpp"

namespace tw::screenshot {

namespace fs = std::filesystem;

std::string screenshot_path(const fs::path& dir, tw::time::Instant when) {
    return dir.string() + "/screenshot_" + tw::time::format_local(when, "%Y%m%d_%H%M%S") + ".png";
}

ChildCommand macos_capture_command(const std::string& path) {
    return {"screencapture", {"-i", "-s", path}};
}

ChildCommand macos_clipboard_command(const std::string& path) {
    return {"sh", {"-c", "printf '%s' '" + path + "' | pbcopy"}};
}

ChildCommand linux_capture_command(const std::string& path) {
    return {"maim", {"-s", path}};
}

ChildCommand xclip_command(const std::string& text) {
    return {"sh",
            {"-c", "printf '%s' \"$1\" | xclip -selection clipboard >/dev/null 2>&1", "sh", text}};
}

tw::CommandResult take_screenshot_in(Flavor flavor, const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tw::Error{"Failed to create screenshot directory: " + tw::text::os_error(ec.value())};

    const std::string path = screenshot_path(dir, tw::time::now());

    const ChildCommand capture =
        flavor == Flavor::MacOS ? macos_capture_command(path) : linux_capture_command(path);
    tw::Result<tw::process::Output> shot = tw::process::run(capture.program, capture.args);
    if (!shot.ok()) return tw::Error{"Failed to execute screencapture: " + shot.error()};
    if (!shot->success()) return tw::Error{"Screenshot was cancelled or failed"};

    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return tw::Error{"Screenshot file was not created"};

    if (flavor == Flavor::MacOS) {
        // Only a shell that cannot be started fails the command; pbcopy's own status is not
        // examined, and the picture stays whatever happens here.
        const ChildCommand copy = macos_clipboard_command(path);
        tw::Result<tw::process::Output> copied = tw::process::run(copy.program, copy.args);
        if (!copied.ok()) return tw::Error{"Failed to copy to clipboard: " + copied.error()};
    } else {
        tw::Status copied = write_clipboard_text(path);
        if (!copied.ok()) return tw::Error{"Failed to copy to clipboard: " + copied.error()};
    }
    return tw::ok_text(path);
}

}  // namespace tw::screenshot

namespace tw::screenshot {

tw::CommandResult take_screenshot(const tw::CommandArgs& /*args*/) {
    return take_screenshot_in(native_flavor(),
                                          std::string(kScreenshotDir));
}

}  // namespace tw::screenshot
