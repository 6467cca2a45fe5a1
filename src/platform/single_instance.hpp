// One Tidewick per session: the first start owns the application identifier as a name on the
// session bus (a GApplication registration); a later start finds the name taken, asks the owner to
// show its window (the standard Activate call) and ends without touching anything else. Runs on
// the main thread, before the rest of the start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.hpp"

namespace tw::platform {

class SingleInstance {
public:
    enum class Role {
        primary,    // this process owns the identifier; on_activate() hears from later starts
        secondary,  // another process owns it; activate_primary() and end
        alone,      // no session bus or registration refused: running unchecked (reason())
    };

    // Registers `identifier` on the session bus. The registration stays for the process's life
    // (the object is meant to live until the process ends).
    explicit SingleInstance(const std::string& identifier);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    Role role() const;
    const std::string& reason() const;  // why the role is alone; empty otherwise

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

}  // namespace tw::platform
