// Running work on the GTK main thread from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace tw::platform {

// Records the calling thread as the main thread (the one that runs the GTK loop).
void mark_main_thread();
bool on_main_thread();

// Stops a debug build at once, naming `where`, when called off the main thread once the main
// thread is known. WebKit, JSC and GTK objects may only be touched on the main thread: a call
// from another thread corrupts their state silently and fails much later, elsewhere. Release
// builds check nothing.
#ifdef NDEBUG
inline void assert_main_thread(const char*) {}
#else
void assert_main_thread(const char* where);
#endif

// Runs fn on the main thread: at once when called there, otherwise queued on the default main
// context and run by its loop in the order queued.
void run_on_main(std::function<void()> fn);

// Queues fn on the default main context from any thread, the main thread included (then it runs
// on a later turn of the loop, after the current callback has returned).
void post_to_main(std::function<void()> fn);

// Runs fn on the main thread and waits for it; nullopt when it did not run within `limit` (the
// loop is not running, or is busy for that long), in which case fn is dropped without running.
template <class T>
std::optional<T> call_on_main(std::function<T()> fn, std::chrono::milliseconds limit);

}  // namespace tw::platform

#include <future>
#include <memory>
#include <mutex>

namespace tw::platform {

template <class T>
std::optional<T> call_on_main(std::function<T()> fn, std::chrono::milliseconds limit) {
    if (on_main_thread()) return fn();
    struct Shared {
        std::mutex mutex;
        bool abandoned = false;
        std::promise<T> promise;
    };
    auto shared = std::make_shared<Shared>();
    std::future<T> result = shared->promise.get_future();
    run_on_main([shared, fn = std::move(fn)]() {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->abandoned) return;
        shared->promise.set_value(fn());
    });
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    std::lock_guard<std::mutex> lock(shared->mutex);
    // The task may have finished between the wait and taking the lock.
    if (result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return result.get();
    shared->abandoned = true;
    return std::nullopt;
}

}  // namespace tw::platform
