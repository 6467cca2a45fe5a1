// Where the hook receiver and the hook re-pointing write their progress lines: standard output
// and standard error, one whole line at a time, flushed at once.
#pragma once

#include <functional>
#include <string_view>

namespace tw::notification {

struct Console {
    std::function<void(std::string_view line)> out;  // a line for standard output
    std::function<void(std::string_view line)> err;  // a line for standard error

    // The process's standard output and standard error.
    static Console standard();
};

}  // namespace tw::notification
