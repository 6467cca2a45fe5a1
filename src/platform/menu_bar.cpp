/*
 * Builds a GTK menu bar whose commands run boxed callbacks when activated by mouse or shortcut.
 * The inputs move into one shared constant block. Actions that need the view, the quit callback or
 * the About texts share ownership of it, while window actions hold just the raw window pointer.
 * Full-screen and maximize items read the window's state when chosen, so they keep no flag of
 * their own.
 */
#include "platform/menu_bar.hpp"

#include <memory>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tw::platform {

namespace {

using Inputs = std::shared_ptr<const MenuBarInputs>;

// The action is moved to the heap because GTK's C signal passes just a pointer. The signal
// connection owns that box: its destroy notifier deletes it when the handler is disconnected,
// which happens at the latest when the item is destroyed.
GtkWidget* add_item(GtkWidget* menu, GtkAccelGroup* accel, const char* label, guint key,
                    GdkModifierType mods, std::function<void()> action) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    // A key of 0 means the item gets no shortcut.
    if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    auto* boxed = new std::function<void()>(std::move(action));
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }),
        boxed, [](gpointer fn, GClosure*) { delete static_cast<std::function<void()>*>(fn); },
        GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

void add_separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

// Returns the submenu, not the item shown in the bar, so that callers can append entries to it
// directly.
GtkWidget* add_menu(GtkWidget* bar, const char* label) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
}

void editing(const Inputs& in, const char* command) {
    if (in->view != nullptr) webkit_web_view_execute_editing_command(in->view, command);
}

void show_about(const Inputs& in) {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), in->product_name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), in->version.c_str());
    gtk_window_set_transient_for(GTK_WINDOW(about), in->window);
    // Blocks in a nested main loop until the dialog is answered or closed. The dialog is not
    // destroyed by that, hence the explicit destroy afterwards.
    gtk_dialog_run(GTK_DIALOG(about));
    gtk_widget_destroy(about);
}

// A window that is not realized yet has no GdkWindow and counts as not full screen.
bool is_fullscreen(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

}  // namespace

GtkWidget* build_menu_bar(GtkAccelGroup* accel, MenuBarInputs inputs) {
    // The lambdas below copy this pointer, so the inputs outlive this call and go away with the
    // last handler that holds them.
    const Inputs in = std::make_shared<const MenuBarInputs>(std::move(inputs));
    const std::string& name = in->product_name;
    GtkWindow* window = in->window;
    GtkWidget* bar = gtk_menu_bar_new();
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    const auto none = GdkModifierType(0);

    GtkWidget* app = add_menu(bar, name.c_str());
    add_item(app, accel, ("About " + name).c_str(), 0, none, [in] { show_about(in); });
    add_separator(app);
    add_item(app, accel, ("Hide " + name).c_str(), GDK_KEY_h, ctrl, [window] { gtk_window_iconify(window); });
    add_separator(app);
    add_item(app, accel, ("Quit " + name).c_str(), GDK_KEY_q, ctrl, [in] { in->quit(0); });

    GtkWidget* file = add_menu(bar, "_File");
    // Asks the window to close as its title bar button would, so a delete-event handler still has
    // its say. Quit calls the quit callback instead.
    add_item(file, accel, "Close Window", GDK_KEY_w, ctrl, [window] { gtk_window_close(window); });

    GtkWidget* edit = add_menu(bar, "_Edit");
    add_item(edit, accel, "Undo", GDK_KEY_z, ctrl, [in] { editing(in, WEBKIT_EDITING_COMMAND_UNDO); });
    add_item(edit, accel, "Redo", GDK_KEY_z, ctrl_shift, [in] { editing(in, WEBKIT_EDITING_COMMAND_REDO); });
    add_separator(edit);
    add_item(edit, accel, "Cut", GDK_KEY_x, ctrl, [in] { editing(in, WEBKIT_EDITING_COMMAND_CUT); });
    add_item(edit, accel, "Copy", GDK_KEY_c, ctrl, [in] { editing(in, WEBKIT_EDITING_COMMAND_COPY); });
    add_item(edit, accel, "Paste", GDK_KEY_v, ctrl, [in] { editing(in, WEBKIT_EDITING_COMMAND_PASTE); });
    add_item(edit, accel, "Select All", GDK_KEY_a, ctrl,
             [in] { editing(in, WEBKIT_EDITING_COMMAND_SELECT_ALL); });

    GtkWidget* view_menu = add_menu(bar, "_View");
    add_item(view_menu, accel, "Toggle Full Screen", GDK_KEY_F11, none, [window] {
        if (is_fullscreen(window)) gtk_window_unfullscreen(window);
        else gtk_window_fullscreen(window);
    });

    GtkWidget* win = add_menu(bar, "_Window");
    add_item(win, accel, "Minimize", GDK_KEY_m, ctrl, [window] { gtk_window_iconify(window); });
    add_item(win, accel, "Maximize", 0, none, [window] {
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
    });
    add_separator(win);
    // Carries no shortcut because Ctrl+W is already bound to the same action in the File menu.
    add_item(win, accel, "Close Window", 0, none, [window] { gtk_window_close(window); });

    add_menu(bar, "_Help");
    return bar;
}

}  // namespace tw::platform
