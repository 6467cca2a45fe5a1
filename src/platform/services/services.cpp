#include "platform/services/services.hpp"

namespace tw::platform::services {

void add_services(App& app, const ServiceSetup& setup) {
    // Always present, whatever the start-up order: application information and resource release.
    add_app_info_service(app);
    add_resources_service(app);

    // The start-up order.
    add_log_service(app, setup.log_file);
    // (The shell service is not offered by this build: nothing of the application uses it.)
    add_opener_service(app);
    add_clipboard_service(app);
    add_notification_service(app, setup.show_notification);
    if (setup.register_application) setup.register_application(app);
    add_global_shortcut_service(app);
    add_autostart_service(app);
    // The self-update service (updater*.cpp): check, download, install, and
    // download-and-install, with its endpoints and key from the application configuration.
    add_updater_service(app);
    add_process_service(app);
    // The protected key store for the provider API key (key_store.cpp), backed by the Secret
    // Service; it never falls back to a file.
    add_key_store_service(app);
}

}  // namespace tw::platform::services
