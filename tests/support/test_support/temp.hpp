// Temporary directories, a temporary HOME and environment overrides, each undone when the object
// ends, so that a test leaves neither files nor a changed environment behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tw::test_support {

namespace fs = std::filesystem;

// Sets, unsets or only watches environment variables; every variable it touched gets its earlier
// value (or its absence) back when the object ends, whatever happened to it in between.
class ScopedEnv {
public:
    ScopedEnv() = default;
    // The same as set(name, value).
    ScopedEnv(const std::string& name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    // Sets name to value; nullopt unsets it.
    void set(const std::string& name, std::optional<std::string> value);
    void unset(const std::string& name) { set(name, std::nullopt); }
    // Leaves name as it is now but restores this value at the end (for tests that change the
    // variable themselves).
    void keep(const std::string& name);

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory "<prefix>-XXXXXX" under the system's temporary directory, removed with its
// content at the end, also when the test left directories inside it unreadable.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "tw-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A temporary directory as HOME, with nothing of the real home reaching in: CLAUDE_CONFIG_DIR is
// unset and XDG_CONFIG_HOME points to ".config" inside it (not created).
class TempHome {
public:
    explicit TempHome(std::string_view prefix = "tw-home");
    const fs::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv env_;  // declared after dir_: the environment is restored before the files go
};

}  // namespace tw::test_support
