// The reference for the start-up figures: a bare GTK window of the application's size with a
// WebKitGTK view that shows an empty page, and nothing else. Prints "@@RENDERED <CLOCK_MONOTONIC
// ns>" when the window first draws the view after the empty page's document has begun (the
// measure the harness's --print-draws gives of the application), then ends.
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

gboolean on_draw(GtkWidget*, cairo_t*, gpointer) {
    std::printf("@@RENDERED %lld\n", static_cast<long long>(monotonic_ns()));
    std::fflush(stdout);
    std::_Exit(0);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    g_signal_connect_after(view, "draw", G_CALLBACK(on_draw), nullptr);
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
