// One Tidewick per user. Two means keep it, so that either alone suffices:
// - the session bus: the first start owns the application identifier as a bus name (a
//   GApplication registration); a later start on the same bus finds the name taken, asks the owner
//   to show its window (the standard Activate call) and ends;
// - a lock file: every start that does not find an owner on the bus takes an exclusive lock
//   (flock) on "<identifier>.lock" in the user's runtime directory ($XDG_RUNTIME_DIR), or, when
//   that is unset, in a directory of its own in the user's cache directory,
//   "<cache>/<identifier>/single-instance", made 0700: a place where no other user can create
//   anything first (a directory in /tmp could be made by anyone, who would then turn the check
//   off). It is held for the process's life and released by the system when the process ends,
//   however it ends. A start that finds the lock held ends too: this catches the starts without
//   a usable bus, and the mixed case of one start with the bus and one without.
// A start that can use neither (role alone) runs unchecked; it must then leave shared state that
// belongs to the running instance, such as Claude Code's hooks, as it is.
// Runs on the main thread, before the rest of the start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace tw::platform {

class SingleInstance {
public:
    enum class Role {
        primary,     // this process owns the identifier; on_activate() hears from later starts
        secondary,   // another process owns it on the bus; activate_primary() and end
        locked_out,  // another process holds the lock file but cannot be reached on the bus: end
        alone,       // neither the bus nor the lock file could be used: running unchecked
    };

    // Registers `identifier` on the session bus and takes the lock file "<identifier>.lock" in
    // lock_directory(). Both stay for the process's life (the object is meant to live
    // until the process ends).
    explicit SingleInstance(const std::string& identifier);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const;
    // alone: why neither means could be used. locked_out: which process holds which lock file.
    // primary: empty when both means serve, otherwise which one failed and why, and which one
    // keeps the single instance. secondary: empty.
    const std::string& reason() const;

    // Primary: runs on the main thread whenever a later start asks for the window (dispatched by
    // the main loop).
    void on_activate(std::function<void()> handler);

    // Secondary: sends the owner the request to show its window and waits until it has left
    // this process. The error names the step that failed.
    tw::Status activate_primary();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The directory of the lock file: $XDG_RUNTIME_DIR when it is set to an absolute path. Otherwise
// "<cache>/<identifier>/single-instance" in the user's cache directory ($XDG_CACHE_HOME when it is
// an absolute path, else ~/.cache), each made with mode 0700 when missing. The cache directory and
// "<cache>/<identifier>" may have any mode and may be links; the last directory is used only once
// it is known to be a directory of this user that no other user may write in: a link, another
// user's directory or one that group or others may write in is refused (never used, never
// changed), since whoever can create the lock file there controls the lock. The error names the
// folder and why it was refused, or the step that failed.
tw::Result<std::filesystem::path> lock_directory(const std::string& identifier);

}  // namespace tw::platform
