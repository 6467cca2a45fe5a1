// A small program that stands in for Tidewick in the end-to-end update test: it offers the
// self-update operations on a service registry exactly as the application does and calls them as
// the page's install action does (check, download with a progress channel, install, release,
// restart). Built twice, as version TW_STAND_IN_VERSION "0.4.0" and "0.5.0"; the newer build is
// the package the test server offers.
//
//   updater_stand_in_<v> <endpoint template> <pubkey setting> <CA file> [--no-restart]
//
// Output lines: "@@VERSION v", "@@CHECK <json>", "@@EVENT <json>", "@@DOWNLOADED <rid>",
// "@@INSTALLED", "@@NONE" (no update offered), "@@ERROR <text>" (and exit status 1).
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>

#include "core/json.hpp"
#include "platform/ipc.hpp"
#include "platform/resource_table.hpp"
#include "platform/services/services.hpp"
#include "platform/services/updater.hpp"

namespace {

namespace updater = tw::platform::services::updater;

std::mutex output_mutex;

void line(const std::string& text) {
    std::lock_guard lock(output_mutex);
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class PrintingPage : public tw::platform::PageSink {
public:
    void deliver(std::uint64_t, std::string message) override { line("@@EVENT " + message); }
    void emit(std::string, std::string) override {}
};

// Calls one operation as the page would and waits for its answer.
tw::CommandResult call(const tw::platform::ServiceRegistry& services, const std::string& name,
                       tw::json::Json args, std::shared_ptr<tw::platform::PageSink> page) {
    std::promise<tw::CommandResult> answer;
    tw::platform::ServiceCall c;
    c.name = name;
    c.args = tw::CommandArgs{name, std::move(args), false};
    c.page = std::move(page);
    c.respond = [&answer](tw::CommandResult r) { answer.set_value(std::move(r)); };
    (*services.find(name))(c);
    return answer.get_future().get();
}

[[noreturn]] void fail(const std::string& text) {
    line("@@ERROR " + text);
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <endpoint> <pubkey> <ca-file> [--no-restart]\n", argv[0]);
        return 2;
    }
    const bool restart = !(argc > 4 && std::string(argv[4]) == "--no-restart");
    // As the application does when it registers the service.
    const auto executable = tw::platform::services::running_executable();
    line("@@VERSION " TW_STAND_IN_VERSION);

    // A stand-in that failed to replace itself would find the update again after each restart.
    const char* generation = std::getenv("TW_STAND_IN_GENERATION");
    const int gen = generation ? std::atoi(generation) : 0;
    if (gen > 1) fail("restarted more than once");
    setenv("TW_STAND_IN_GENERATION", std::to_string(gen + 1).c_str(), 1);

    tw::platform::ServiceRegistry services;
    tw::platform::ResourceTable resources;
    updater::register_operations(services, resources, [&] {
        updater::Settings s;
        s.endpoints = {argv[1]};
        s.pubkey = argv[2];
        s.extra_ca_file = argv[3];
        s.current_version = *tw::platform::context::parse_semver(TW_STAND_IN_VERSION);
        if (executable.ok()) s.executable = *executable;
        return s;
    });
    auto page = std::make_shared<PrintingPage>();

    auto checked = call(services, "updater|check", tw::json::Json::object(), page);
    if (!checked.ok()) fail(checked.error());
    line("@@CHECK " + *checked);
    const auto update = tw::json::Json::parse(*checked);
    if (update.is_null()) {
        line("@@NONE");
        return 0;
    }
    const std::uint32_t rid = update["rid"];
    auto downloaded = call(services, "updater|download",
                           {{"rid", rid}, {"onEvent", {{"__channel__", 7}}}}, page);
    if (!downloaded.ok()) fail(downloaded.error());
    line("@@DOWNLOADED " + *downloaded);
    const std::uint32_t bytes_rid = std::stoul(*downloaded);
    auto installed = call(services, "updater|install", {{"rid", rid}, {"bytesRid", bytes_rid}}, page);
    if (!installed.ok()) fail(installed.error());
    line("@@INSTALLED");
    resources.close(bytes_rid);
    resources.close(rid);
    if (!restart) return 0;
    auto st = tw::platform::services::restart_process();
    fail(st.error());
}
