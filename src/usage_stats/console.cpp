/*
 * Joins text and line feed in one buffer, so another thread's stdio output cannot land between
 * them.
 */
#include "usage_stats/console.hpp"

#include <cstdio>
#include <string>

namespace tw::usage_stats {

void print_line(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tw::usage_stats
