// The reference for the start-up figures: a bare GTK window of the application's size with a
// WebKitGTK view that shows an empty page, and nothing else. Prints "@@RENDERED <CLOCK_MONOTONIC
// ns>" once the empty page's document has begun and drawn two frames (the measure the harness's
// --print-first-frame takes of the application), then ends.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void on_rendered(GObject* view, GAsyncResult* result, gpointer) {
    const std::int64_t now = monotonic_ns();
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
        std::fprintf(stderr, "bare window: %s\n", error ? error->message : "script failed");
        std::exit(1);
    }
    g_object_unref(value);
    std::printf("@@RENDERED %lld\n", static_cast<long long>(now));
    std::fflush(stdout);
    std::_Exit(0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* body = "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 1;";
    webkit_web_view_call_async_javascript_function(view, body, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_rendered, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1160, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_widget_set_size_request(view, 1160, 800);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!DOCTYPE html><html><head></head><body></body></html>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
