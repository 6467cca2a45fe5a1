#include "ccr/home.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"

namespace tw::ccr {

namespace {

// The value between double quotes; bytes outside printable ASCII as \xNN so that the error text
// stays valid UTF-8 whatever HOME holds.
std::string quote_raw(std::string_view value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

Result<std::string> home_directory() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return make_error("Failed to get home directory: environment variable not found");
    std::string value(home);
    if (!text::is_valid_utf8(value)) {
        return make_error("Failed to get home directory: environment variable was not valid unicode: " +
                          quote_raw(value));
    }
    return value;
}

}  // namespace tw::ccr
