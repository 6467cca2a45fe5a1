#include "screenshot/clipboard.hpp"

#include <mutex>
#include <utility>

#include "core/process.hpp"
#include "screenshot/capture.hpp"

namespace tw::screenshot {

namespace {

std::mutex& writer_mutex() {
    static std::mutex m;
    return m;
}

ClipboardWriter& installed_writer() {
    static ClipboardWriter w;
    return w;
}

// Without a window-system writer: xclip through sh. As with pbcopy on macOS, only a helper
// that cannot be started is a failure; the clipboard tool's own exit status is not examined.
tw::Status write_with_xclip(const std::string& text) {
    const ChildCommand cmd = xclip_command(text);
    tw::Result<tw::process::Output> r = tw::process::run(cmd.program, cmd.args);
    if (!r.ok()) return std::move(r).take_error();
    return {};
}

}  // namespace

void set_clipboard_writer(std::function<tw::Status(const std::string&)> writer) {
    std::lock_guard<std::mutex> lock(writer_mutex());
    installed_writer() = std::move(writer);
}

tw::Status write_clipboard_text(const std::string& text) {
    ClipboardWriter writer;
    {
        std::lock_guard<std::mutex> lock(writer_mutex());
        writer = installed_writer();
    }
    if (writer) return writer(text);
    return write_with_xclip(text);
}

}  // namespace tw::screenshot
