#include "notification/console.hpp"

#include <cstdio>
#include <string>

namespace tw::notification {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    // One fwrite per line keeps lines whole when several threads print.
    std::fwrite(buffer.data(), 1, buffer.size(), stream);
    std::fflush(stream);
}

}  // namespace

Console Console::standard() {
    return Console{[](std::string_view line) { write_line(stdout, line); },
                   [](std::string_view line) { write_line(stderr, line); }};
}

}  // namespace tw::notification
