// The application-information service: the page reads the application's name, version,
// identifier, package type and the web engine's version.
#include <string>

#include <webkit2/webkit2.h>

#include "platform/services/services.hpp"

namespace tw::platform::services {

// The handlers keep a pointer to the application, so it must outlive the registry's use of them.
// Name, version, identifier and package type are read from the context at each call, not captured
// at registration.
void add_app_info_service(App& app) {
    const App* a = &app;
    ServiceRegistry& services = app.services();
    services.add_sync("app|name", [a](const ServiceCall&) { return tw::ok_text(a->context().package.name); });
    services.add_sync("app|version", [a](const ServiceCall&) {
        return tw::ok_text(a->context().package.version.to_string());
    });
    services.add_sync("app|identifier",
                      [a](const ServiceCall&) { return tw::ok_text(a->context().identity.identifier); });
    services.add_sync("app|package_type",
                      [a](const ServiceCall&) { return tw::ok_text(a->context().package_type); });
    // Asks the WebKit library loaded at run time through its version functions, rather than the
    // header macros, which would give the version compiled against. It needs nothing from the
    // application, hence the empty capture.
    services.add_sync("app|platform_version", [](const ServiceCall&) {
        return tw::ok_text(std::to_string(webkit_get_major_version()) + "." +
                           std::to_string(webkit_get_minor_version()) + "." +
                           std::to_string(webkit_get_micro_version()));
    });
}

}  // namespace tw::platform::services
