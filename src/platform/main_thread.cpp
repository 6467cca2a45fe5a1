#include "platform/main_thread.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <glib.h>

namespace tw::platform {

namespace {
std::atomic<std::thread::id> g_main_id{};

gboolean run_queued(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    return G_SOURCE_REMOVE;
}

void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() { g_main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return g_main_id.load() == std::this_thread::get_id(); }

#ifndef NDEBUG
void assert_main_thread(const char* where) {
    if (g_main_id.load() == std::thread::id{} || on_main_thread()) return;
    std::fprintf(stderr, "%s was called off the main thread\n", where);
    std::abort();
}
#endif

void run_on_main(std::function<void()> fn) {
    if (on_main_thread()) {
        fn();
        return;
    }
    // Always queue from other threads: g_main_context_invoke would run fn on the calling thread
    // whenever the main loop does not own the context at that moment.
    post_to_main(std::move(fn));
}

void post_to_main(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_queued, boxed, free_queued);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

}  // namespace tw::platform
