// The clipboard used by the screenshot command to hand over the screenshot's path.
//
// On Linux the window layer installs a writer backed by the GTK clipboard at start-up. Without
// an installed writer (tests, headless runs) the text is handed to "xclip -selection clipboard".
// On macOS the screenshot command pipes the path into pbcopy and does not use this writer.
#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"

namespace tw::screenshot {

using ClipboardWriter = std::function<tw::Status(const std::string&)>;

// Installs the writer used from now on (thread-safe; an empty function removes it). The writer
// is called from a worker thread: a writer that must run on the main thread marshals the call
// itself and waits for its result.
void set_clipboard_writer(std::function<tw::Status(const std::string&)> writer);

// Copies text to the clipboard with the installed writer, or with xclip when none is installed.
// The error text is the writer's cause (without the "Failed to copy to clipboard: " prefix,
// which the screenshot command adds).
tw::Status write_clipboard_text(const std::string& text);

}  // namespace tw::screenshot
