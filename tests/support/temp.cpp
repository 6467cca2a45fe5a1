/*
 * Changes to the environment and temporary directories that are undone when their objects are
 * destroyed. Every change first saves the variable's value, and a temporary home combines both
 * parts. The environment belongs to the whole process, so the changes are visible to all its
 * threads and inherited by children started meanwhile.
 */
#include "test_support/temp.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace tw::test_support {

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) {
    set(name, std::move(value));
}

ScopedEnv::~ScopedEnv() {
    // Latest first, so that a variable touched twice ends with its very first value.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
            ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            ::unsetenv(it->first.c_str());
        }
    }
}

// Only the first value of a name is saved: with HOME at /a, setting /b and then /c keeps /a alone.
void ScopedEnv::keep(const std::string& name) {
    for (const auto& [saved, value] : saved_) {
        if (saved == name) return;
    }
    const char* old = std::getenv(name.c_str());
    // The text is copied because a later setenv may invalidate the pointer; an empty optional
    // records that the variable was unset.
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
    keep(name);
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

TempDir::TempDir(std::string_view prefix) {
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Directories a test made unreadable or unwritable must be opened up again to be removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Links are skipped because changing permissions follows them and would alter a target
        // outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            // Done before the iterator advances, so that it can then enter the directory.
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

TempHome::TempHome(std::string_view prefix) : dir_(prefix) {
    env_.set("HOME", dir_.path().string());
    env_.unset("CLAUDE_CONFIG_DIR");
    env_.set("XDG_CONFIG_HOME", (dir_.path() / ".config").string());
}

}  // namespace tw::test_support
