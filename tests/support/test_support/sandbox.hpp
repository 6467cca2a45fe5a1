// Test helpers of the configuration tests: a temporary HOME, environment overrides, stand-in
// programs on PATH that record how they were called, and a log sink.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace tw::test {

namespace fs = std::filesystem;

// Sets (or unsets) an environment variable and restores the previous value at the end.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);
// Permission bits of a file (not following links).
unsigned mode_of(const fs::path& path);

// Stand-in programs in one directory. Every stand-in appends its name and arguments to a shared
// call log before running its body (POSIX sh, shell built-ins only).
class StandIns {
public:
    explicit StandIns(fs::path dir);
    const fs::path& dir() const { return dir_; }

    // Writes an executable script NAME whose body runs after the call is recorded. "$STATE" in
    // the body is a directory the stand-ins may keep files in.
    void add(const std::string& name, const std::string& body);
    // Makes a real program available in the directory under its own name.
    void link(const std::string& name);
    void remove(const std::string& name);

    // Every recorded call: program name, then its arguments.
    std::vector<std::vector<std::string>> calls() const;
    std::vector<std::vector<std::string>> calls_of(const std::string& name) const;
    fs::path state_dir() const { return dir_ / ".state"; }

private:
    fs::path dir_;
    fs::path log_;
};

// Collects every log record (Debug included) while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Record> records() const;
    // A record with this level and message (or message prefix) under the target
    // "tidewick_lib::ccr".
    bool has(log::Level level, const std::string& message) const;
    bool has_prefix(log::Level level, const std::string& prefix) const;
    // The messages, one per line, for failure output.
    std::string dump() const;
    // Waits (up to the limit) until a record with this prefix arrives.
    bool wait_for_prefix(const std::string& prefix, int timeout_ms) const;

private:
    int id_;
    mutable std::mutex mutex_;
    std::vector<log::Record> records_;
};

// A temporary HOME (with an empty ".claude" directory) and a PATH holding only the stand-ins
// (plus sh), for the duration of a test.
struct Sandbox {
    Sandbox();
    TempDir root;
    fs::path home;
    StandIns bin;
    ScopedEnv home_env;
    ScopedEnv path_env;

    fs::path settings() const { return home / ".claude" / "settings.json"; }
    fs::path state() const { return home / ".claude.json"; }
    fs::path router_config() const { return home / ".claude-code-router" / "config.json"; }
};

// Waits until path exists (up to the limit).
bool wait_for_file(const fs::path& path, int timeout_ms);

}  // namespace tw::test
