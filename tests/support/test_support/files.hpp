// Reading and writing the small files tests set up and check.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tw::test_support {

namespace fs = std::filesystem;

// The whole file; empty when it cannot be read.
std::string read_file(const fs::path& path);
// Replaces the file's content, creating missing parent directories; throws when it cannot.
void write_file(const fs::path& path, std::string_view content);
// As write_file, then makes the file executable (rwxr-xr-x). `text` carries its own "#!" line.
void write_executable(const fs::path& path, std::string_view text);
// A POSIX shell script dir/name running body.
void write_script(const fs::path& dir, const std::string& name, std::string_view body);
// Permission bits of a file (not following links); 0 when it does not exist.
unsigned mode_of(const fs::path& path);
// Waits until path exists (up to the limit).
bool wait_for_file(const fs::path& path, int timeout_ms);

}  // namespace tw::test_support
