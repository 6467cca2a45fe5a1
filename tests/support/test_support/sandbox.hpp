// Stand-in programs that record how they were called, and a sandbox of a temporary HOME with a
// PATH holding only such stand-ins, for the tests of the commands that run Claude Code's tools.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/temp.hpp"

namespace tw::test_support {

namespace fs = std::filesystem;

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

// A temporary HOME (with an empty ".claude" directory) and a PATH holding only the stand-ins
// (plus sh), for the duration of a test.
struct Sandbox {
    Sandbox();
    TempDir root{"tw-sandbox"};
    fs::path home;
    StandIns bin;
    ScopedEnv env;

    fs::path settings() const { return home / ".claude" / "settings.json"; }
    fs::path state() const { return home / ".claude.json"; }
    fs::path router_config() const { return home / ".claude-code-router" / "config.json"; }
};

}  // namespace tw::test_support
