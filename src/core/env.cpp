/*
 * Imports PATH in the background and looks up the home directory. One process-wide state, guarded
 * by its mutex, links the import functions: start_path_import marks the import pending before its
 * thread exists, and the finishing step sets PATH, clears the mark, wakes those blocked in
 * wait_for_path and then runs the callbacks queued by after_path_import. The import has to be
 * started before the other two are called, because without a pending import they go ahead at once.
 * The home functions share none of this state and read HOME afresh on each call.
 */
#include "core/env.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.hpp"

namespace tw::env {

namespace {

// The value between double quotes; bytes outside printable ASCII as \xNN so that the error text
// stays valid UTF-8 whatever HOME holds.
std::string quote_raw(std::string_view value) {
    std::string out = "\"";
    // The unsigned type keeps byte 0xE9 at 233, so it prints as \xE9; a negative char would be
    // sign-extended on its way into snprintf.
    for (unsigned char c : value) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

struct PathImport {
    std::mutex mutex;
    std::condition_variable done;
    bool pending = false;
    std::vector<std::function<void()>> after;  // run once the import in progress has finished
};

void run_dropping_exceptions(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
    }
}

PathImport& path_import() {
    static PathImport state;
    return state;
}

}  // namespace

void start_path_import(std::function<std::optional<std::string>()> import) {
    if (std::getenv("PATH") == nullptr) {
        if (auto path = import()) setenv("PATH", path->c_str(), 1);
        return;
    }
    PathImport& state = path_import();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.pending = true;
    }
    auto finish = [&state](const std::optional<std::string>& path) {
        std::vector<std::function<void()>> after;
        {
            // PATH is set and the mark cleared under one lock, so a waiter that sees pending false
            // also finds the new PATH.
            std::lock_guard<std::mutex> lock(state.mutex);
            if (path) setenv("PATH", path->c_str(), 1);
            state.pending = false;
            state.done.notify_all();
            after.swap(state.after);
        }
        // Run outside the lock, because a callback that calls wait_for_path or after_path_import
        // takes the same non-recursive mutex.
        for (const auto& fn : after) run_dropping_exceptions(fn);
    };
    // Shared ownership lets the thread's copy of guarded and the one used in the catch below call
    // the same import.
    auto run = std::make_shared<std::function<std::optional<std::string>()>>(std::move(import));
    auto guarded = [run]() -> std::optional<std::string> {
        try {
            return (*run)();
        } catch (...) {
            return std::nullopt;  // every failure of the import leaves PATH as it was
        }
    };
    try {
        std::thread([guarded, finish] { finish(guarded()); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: import here, as the start did before it overlapped.
        finish(guarded());
    }
}

void wait_for_path() {
    PathImport& state = path_import();
    std::unique_lock<std::mutex> lock(state.mutex);
    state.done.wait(lock, [&state] { return !state.pending; });
}

void after_path_import(std::function<void()> fn) {
    PathImport& state = path_import();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Tested under the lock that finish holds while it takes the queue, so fn is either queued
        // in time or run here, never left behind.
        if (state.pending) {
            state.after.push_back(std::move(fn));
            return;
        }
    }
    run_dropping_exceptions(fn);
}

Result<std::string> home_text_from_env() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return make_error("Failed to get home directory: environment variable not found");
    std::string value(home);
    if (!text::is_valid_utf8(value)) {
        return make_error("Failed to get home directory: environment variable was not valid unicode: " +
                          quote_raw(value));
    }
    return value;
}

std::optional<std::filesystem::path> home_from_env() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    // A HOME that is set but empty gives an empty path here, whereas home_dir goes on to the user
    // database.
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
        // ERANGE means the buffer was too small. From 1024 bytes it doubles up to 1048576, and a
        // further ERANGE at that size ends in nullopt.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') {
            return std::nullopt;
        }
        // pw_dir points into buf, so the path takes its own copy before the buffer is freed.
        return std::filesystem::path(found->pw_dir);
    }
}

}  // namespace tw::env
