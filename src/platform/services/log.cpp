// The log service: records go to standard output, the log file and the page (set up inside
// App::run(), see platform/log_setup.hpp), and the page may write records of its own.
#include <string>
#include <utility>

#include "core/log.hpp"
#include "platform/services/services.hpp"

namespace tw::platform::services {

void add_log_service(App& app, std::function<tw::Result<std::filesystem::path>()> log_file) {
    app.set_log_file(std::move(log_file));
    app.services().add_sync("log|log", [](const ServiceCall& call) {
        auto level = tw::required_arg<std::uint64_t>(call.args, "level");
        auto message = tw::required_arg<std::string>(call.args, "message");
        auto location = tw::optional_arg<std::string>(call.args, "location");
        if (level < 1 || level > 5) {
            return tw::CommandResult(tw::Error{tw::invalid_args_prefix("level", call.name) +
                                               "level must be 1 to 5"});
        }
        std::string target = "webview";
        if (location) target += ":" + *location;
        tw::log::write(static_cast<tw::log::Level>(level), target, message);
        return tw::ok_null();
    });
}

}  // namespace tw::platform::services
