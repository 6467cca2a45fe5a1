// Another busy WebKitGTK program for the soak: a window whose page draws and allocates without
// pause, and whose UI process asks the page for a value every 100 ms (as the application's own
// traffic does), for --seconds seconds, then ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// Each frame pushes 20000 objects and drops them all once there are more than 400000: frame 20
// reaches exactly 400000 and keeps them, frame 21 empties the array, so the title then shows 0.
// kept is declared at the top level of the script, which is what lets the script in ask() name it.
const char kPage[] = R"(<!doctype html><html><body><canvas id="c" width="600" height="400"></canvas><script>
let kept = [];
const g = document.getElementById('c').getContext('2d');
function tick() {
  for (let i = 0; i < 20000; i++) kept.push({n: i, s: 'item ' + i});
  if (kept.length > 400000) kept = [];
  for (let i = 0; i < 300; i++) {
    g.fillStyle = 'hsl(' + Math.floor(Math.random() * 360) + ',60%,50%)';
    g.fillRect(Math.random() * 600, Math.random() * 400, 16, 16);
  }
  document.title = String(kept.length);
  requestAnimationFrame(tick);
}
tick();
</script></body></html>)";

void on_value(GObject* view, GAsyncResult* result, gpointer) {
    // Each request must be finished here. On failure the result is null and, with no error
    // argument, the reason is dropped; otherwise the caller owns the value and must release it.
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    if (value != nullptr) g_object_unref(value);
}

gboolean ask(gpointer view) {
    // The parentheses make the braces an object literal; without them they would open a block.
    const char* script = "({length: kept.length, title: document.title})";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr, on_value,
                                        nullptr);
    // Keeps the timer going whether or not the last answer has arrived, so requests can overlap.
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned seconds = 60;
    // Stops one short of the end so that argv[i + 1] exists: a trailing --seconds without a value
    // is ignored and 60 stays.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--seconds") seconds = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 440);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://soak.invalid/");
    gtk_widget_show_all(window);
    g_timeout_add(100, ask, view);
    g_timeout_add_seconds(seconds, [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr);
    // Closing the window ends the main loop early; otherwise the timer above ends it.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_main();
    return 0;
}
