// The screenshot command: an interactive capture of a screen area, saved as a PNG file in
// /tmp/cc_screenshot, whose path is put on the clipboard and returned.
#pragma once

#include "core/command.hpp"

namespace tw::screenshot {

// take_screenshot: no arguments. Success value: the picture's path as a JSON string.
tw::CommandResult take_screenshot(const tw::CommandArgs& args);

}  // namespace tw::screenshot
