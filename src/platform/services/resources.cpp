// The resource service: the page releases an object that another service handed it by id.
#include <cstdint>
#include <string>

#include "platform/services/services.hpp"

namespace tw::platform::services {

void add_resources_service(App& app) {
    ResourceTable* resources = &app.resources();
    app.services().add_sync("resources|close", [resources](const ServiceCall& call) {
        auto rid = tw::required_arg<std::uint32_t>(call.args, "rid");
        if (!resources->close(rid)) {
            return tw::CommandResult(tw::Error{"resource id " + std::to_string(rid) + " is invalid"});
        }
        return tw::ok_null();
    });
}

}  // namespace tw::platform::services
