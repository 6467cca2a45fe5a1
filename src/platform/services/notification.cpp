// The notification service: the page shows desktop notifications, through its own calls or
// through the replacement of the web view's Notification object that this service injects.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gio/gio.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/scripts.hpp"
#include "platform/services/services.hpp"

namespace tw::platform::services {

namespace {

constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

// One bus call to the bus itself; null with error set when it fails.
GVariant* call_bus(GDBusConnection* bus, const char* method, GVariant* parameters, const char* reply_type,
                   GError** error) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, parameters,
                                       G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                       error);
}

tw::Result<bool> ask_bus(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* owned = call_bus(bus, "NameHasOwner", g_variant_new("(s)", kNotificationsName), "(b)", &error);
    if (owned == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        return tw::Error{"Failed to ask the session bus for a notification server: " + text};
    }
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    if (has_owner) return true;

    // No server runs now, but the bus may start one on the first notification.
    GVariant* names = call_bus(bus, "ListActivatableNames", nullptr, "(as)", &error);
    if (names == nullptr) {
        std::string text = error->message;
        g_error_free(error);
        return tw::Error{"Failed to ask the session bus for a notification server: " + text};
    }
    bool activatable = false;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(names, "(as)", &iter);
    while (g_variant_iter_loop(iter, "&s", &name)) {
        if (std::string_view(name) == kNotificationsName) activatable = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return activatable;
}

// Whether notifications can show now; a bus that cannot be asked counts as "no", with a warning.
bool notifications_can_show() {
    tw::Result<bool> present = notification_server_present();
    if (present.ok()) return *present;
    tw::log::warn("notification", present.error());
    return false;
}

}  // namespace

tw::Result<bool> notification_server_present(const std::string& bus_address) {
    GError* error = nullptr;
    GDBusConnection* bus =
        bus_address.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
            : g_dbus_connection_new_for_address_sync(
                  bus_address.c_str(),
                  GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                       G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    if (bus == nullptr) {
        std::string text = error != nullptr ? error->message : "no session bus";
        g_clear_error(&error);
        return tw::Error{"Failed to connect to the session bus: " + text};
    }
    tw::Result<bool> present = ask_bus(bus);
    // A connection of our own is closed; the process's shared session connection stays open.
    if (!bus_address.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return present;
}

void add_notification_service(App& app, ShowNotification show) {
    app.add_page_script(std::string(scripts::notification));
    // The user is never asked: the answer is whether a notification server can show anything, so
    // that the page does not report notifications as allowed when every one would fail. Both ask
    // the bus, on the runtime's blocking threads: a bus or a notification server that does not
    // answer holds a call until the bus's own time limit.
    app.services().add("notification|is_permission_granted", [](ServiceCall& call) {
        Respond respond = call.respond;
        tw::runtime::spawn_blocking([respond] { respond(tw::ok_bool(notifications_can_show())); });
    });
    app.services().add("notification|request_permission", [](ServiceCall& call) {
        Respond respond = call.respond;
        tw::runtime::spawn_blocking(
            [respond] { respond(tw::ok_text(notifications_can_show() ? "granted" : "denied")); });
    });
    auto shared = std::make_shared<ShowNotification>(std::move(show));
    app.services().add("notification|notify", [shared](ServiceCall& call) {
        auto title = tw::required_arg<std::string>(call.args, "title");
        auto body = tw::optional_arg<std::string>(call.args, "body").value_or("");
        Respond respond = call.respond;
        tw::runtime::spawn_blocking([shared, title, body, respond]() {
            tw::Status st = (*shared)(title, body);
            if (st.ok()) respond(tw::ok_null());
            else respond(tw::Error{"failed to show the notification: " + st.error()});
        });
    });
}

}  // namespace tw::platform::services
