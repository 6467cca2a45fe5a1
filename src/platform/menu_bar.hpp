// The window's standard menu bar: the application menu (About, Hide, Quit), File, Edit, View,
// Window and Help, with the usual Ctrl shortcuts.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkAccelGroup GtkAccelGroup;
typedef struct _WebKitWebView WebKitWebView;

namespace tw::platform {

struct MenuBarInputs {
    std::string product_name;        // names the application menu and its items
    std::string version;             // shown by About
    GtkWindow* window = nullptr;     // the window the menus act on (they live inside it)
    WebKitWebView* view = nullptr;   // the target of Undo, Redo, Cut, Copy, Paste, Select All
    std::function<void(int exit_code)> quit;  // Quit: ends the event loop with code 0
};

// Builds the menu bar; its shortcuts are added to accel, which the caller attaches to the window.
GtkWidget* build_menu_bar(GtkAccelGroup* accel, MenuBarInputs inputs);

}  // namespace tw::platform
