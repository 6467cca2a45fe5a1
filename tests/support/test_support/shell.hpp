// Small helpers for the shell tests: temporary directories, environment overrides that are
// undone at the end of a test, files and stand-in programs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace shell_test {

namespace fs = std::filesystem;

// Gives shell tests fixtures whose effects end with the object: a directory made on construction
// and deleted with its content, and an environment override that remembers what it replaced and
// puts it back. The free functions fill such a directory with files and executable scripts.
// Scripts go through the same writer as plain files, so missing parent directories are created for
// both.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so it needs this writable string rather
        // than the path itself.
        std::string tmpl = (fs::temp_directory_path() / "tw_shell_XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (made == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may have taken the owner's rights off the directory, and removal needs them; ec
        // keeps the destructor from throwing.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets or removes environment variables for the lifetime of the object.
class EnvOverride {
public:
    ~EnvOverride() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value) {
        save(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        save(name);
        ::unsetenv(name.c_str());
    }

private:
    void save(const std::string& name) {
        // The first saved value wins: with an original of 1, set to 2 and then to 3, the variable
        // goes back to 1.
        if (saved_.count(name)) return;
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An executable shell script named name in dir.
inline void write_script(const fs::path& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace shell_test
