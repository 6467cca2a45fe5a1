// The clipboard service: the page puts text on the desktop's clipboard.
#include <string>

#include <gtk/gtk.h>

#include "platform/main_thread.hpp"
#include "platform/services/services.hpp"

namespace tw::platform::services {

// Uses the CLIPBOARD selection, the one for explicit copy and paste, not the primary selection
// that follows the mouse.
tw::Status clipboard_write_text(const std::string& text) {
    assert_main_thread("clipboard_write_text");
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return tw::Error{"no display to hold the clipboard"};
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    // The explicit length spares GTK from searching for a terminating zero. GTK takes its own
    // copy, so the caller's string may go away afterwards.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
}

void add_clipboard_service(App& app) {
    app.services().add_sync("clipboard|write_text", [](const ServiceCall& call) {
        auto text = tw::required_arg<std::string>(call.args, "text");
        (void)tw::optional_arg<std::string>(call.args, "label");  // no labels on this desktop
        // This handler has to run on the main thread, because clipboard_write_text asserts it
        // before touching GTK.
        auto st = clipboard_write_text(text);
        if (!st.ok()) return tw::CommandResult(tw::Error{"failed to write the clipboard: " + st.error()});
        return tw::ok_null();
    });
}

}  // namespace tw::platform::services
