#include "core/env.hpp"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace tw::env {

std::optional<std::filesystem::path> home_from_env() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return std::filesystem::path(home);
}

std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::filesystem::path(home);

    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 1024);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
            return std::nullopt;
        }
        return std::filesystem::path(found->pw_dir);
    }
}

}  // namespace tw::env
