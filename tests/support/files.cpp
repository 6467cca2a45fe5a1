/*
 * Small file helpers for tests, layered on each other: a script is written by adding a shell line
 * to its body, passing it to the executable writer, which in turn uses the plain writer. Writing
 * reports failure by throwing, while reading and the mode query fall back to an empty or zero
 * result. Nothing is shared between calls.
 */
#include "test_support/files.hpp"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tw::test_support {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view content) {
    std::error_code ec;
    // The error is dropped here because a missing directory makes the open below fail, and the
    // stream check then throws.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_executable(const fs::path& path, std::string_view text) {
    write_file(path, text);
    // This replaces the whole mode after the write, so the result is 0755 whatever the umask was.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

void write_script(const fs::path& dir, const std::string& name, std::string_view body) {
    write_executable(dir / name, "#!/bin/sh\n" + std::string(body));
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type bits: a regular file's 0100755 becomes 0755.
    return st.st_mode & 07777;
}

bool wait_for_file(const fs::path& path, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(path, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tw::test_support
