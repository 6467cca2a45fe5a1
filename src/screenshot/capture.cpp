#include "screenshot/capture.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "screenshot/clipboard.hpp"
#include "screenshot/commands.hpp"

namespace tw::screenshot {

namespace fs = std::filesystem;

std::string screenshot_path(const fs::path& dir, tw::time::Instant when) {
    return dir.string() + "/screenshot_" + tw::time::format_local(when, "%Y%m%d_%H%M%S") + ".png";
}

ChildCommand macos_capture_command(const std::string& file) {
    return {"screencapture", {"-i", "-s", file}};
}

ChildCommand macos_clipboard_command(const std::string& path) {
    return {"sh", {"-c", "printf '%s' '" + path + "' | pbcopy"}};
}

ChildCommand linux_capture_command(const std::string& file) {
    return {"maim", {"-s", file}};
}

ChildCommand xclip_command(const std::string& text) {
    return {"sh",
            {"-c", "printf '%s' \"$1\" | xclip -selection clipboard >/dev/null 2>&1", "sh", text}};
}

tw::Result<ScreenshotDir> ScreenshotDir::open(const fs::path& dir) {
    // Missing parents are made as usual; the screenshot directory itself is made private.
    std::error_code ec;
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    if (ec) return tw::Error{tw::text::os_error(ec.value())};
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return tw::Error{tw::text::os_error(errno)};

    // Whatever is at the name now (made by us a moment ago or by anyone before) is opened without
    // following a link, and the checks look at what was opened, not at the name again.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat link {};
        // A link at the name fails with ELOOP or (as on Linux, with O_DIRECTORY) ENOTDIR.
        if ((err == ELOOP || err == ENOTDIR) && ::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return tw::Error{dir.string() + " is a symbolic link"};
        }
        return tw::Error{tw::text::os_error(err)};
    }
    ScreenshotDir opened(dir, fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return tw::Error{tw::text::os_error(errno)};
    if (st.st_uid != ::geteuid()) return tw::Error{dir.string() + " is not owned by the current user"};
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return tw::Error{dir.string() + " is writable by group or others"};
    }
    return opened;
}

ScreenshotDir& ScreenshotDir::operator=(ScreenshotDir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ScreenshotDir::~ScreenshotDir() {
    if (fd_ >= 0) ::close(fd_);
}

std::string ScreenshotDir::child_cwd() const {
#ifdef __linux__
    // The child starts in the directory this descriptor holds, even if the name was moved.
    return "/proc/self/fd/" + std::to_string(fd_);
#else
    return path_.string();
#endif
}

bool ScreenshotDir::has_entry(const std::string& name) const {
    struct stat st {};
    return ::fstatat(fd_, name.c_str(), &st, 0) == 0;
}

tw::CommandResult take_screenshot_in(Flavor flavor, const fs::path& dir) {
    tw::Result<ScreenshotDir> opened = ScreenshotDir::open(dir);
    if (!opened.ok()) return tw::Error{"Failed to create screenshot directory: " + opened.error()};

    const std::string path = screenshot_path(dir, tw::time::now());
    const std::string name = fs::path(path).filename().string();

    // The capture tool writes the file by its name inside the checked directory (its working
    // directory), so a directory swapped in under the same path afterwards never receives it.
    const ChildCommand capture =
        flavor == Flavor::MacOS ? macos_capture_command(name) : linux_capture_command(name);
    tw::process::Options in_dir;
    in_dir.cwd = opened->child_cwd();
    tw::Result<tw::process::Output> shot = tw::process::run(capture.program, capture.args, in_dir);
    if (!shot.ok()) return tw::Error{"Failed to execute screencapture: " + shot.error()};
    if (!shot->success()) return tw::Error{"Screenshot was cancelled or failed"};

    if (!opened->has_entry(name)) return tw::Error{"Screenshot file was not created"};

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
