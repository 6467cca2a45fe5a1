// The self-update service's operations for the page. Checks, downloads and installs run on the
// task pool; the page holds the offered update and the downloaded package as two resources
// (released through "resources|close"), and download progress reaches it over a channel.
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/resource_table.hpp"
#include "platform/services/services.hpp"
#include "platform/services/updater.hpp"

namespace tw::platform::services::updater {

namespace {

std::mutex overrides_mutex;
Overrides overrides;

// The resources this service handed out, by id, so that an id naming another service's object
// (or the wrong one of ours) is refused instead of being taken for an update or a package.
class Handles {
public:
    template <class T>
    std::uint32_t add(ResourceTable& table, std::shared_ptr<T> object) {
        std::shared_ptr<void> held = std::const_pointer_cast<std::remove_const_t<T>>(object);
        const std::uint32_t rid = table.add(held);
        std::lock_guard lock(mutex_);
        std::erase_if(items_, [](const auto& item) { return item.second.owner.expired(); });
        items_[rid] = Item{typeid(T).name(), held};
        return rid;
    }

    template <class T>
    std::shared_ptr<T> get(const ResourceTable& table, std::uint32_t rid) const {
        std::shared_ptr<void> held = table.get(rid);
        if (!held) return nullptr;
        std::lock_guard lock(mutex_);
        auto it = items_.find(rid);
        if (it == items_.end() || it->second.type != typeid(T).name() || it->second.owner.lock() != held) {
            return nullptr;
        }
        return std::static_pointer_cast<T>(held);
    }

    // The package downloaded last for an update, while the page holds it.
    void downloaded(const std::shared_ptr<Package>& package) {
        std::lock_guard lock(mutex_);
        std::erase_if(latest_, [](const auto& item) { return item.second.expired(); });
        latest_[package->release().get()] = package;
    }
    std::shared_ptr<Package> latest(const Release* release) const {
        std::lock_guard lock(mutex_);
        auto it = latest_.find(release);
        return it == latest_.end() ? nullptr : it->second.lock();
    }

private:
    struct Item {
        const char* type = nullptr;
        std::weak_ptr<void> owner;
    };
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Item> items_;
    // A package holds its release, so a release's address is not reused while its entry lives.
    std::map<const Release*, std::weak_ptr<Package>> latest_;
};

std::string progress_message(const Progress& p) {
    std::string out;
    switch (p.kind) {
    case Progress::Kind::Started:
        out = R"({"event":"Started","data":{"contentLength":)";
        out += p.content_length ? std::to_string(*p.content_length) : "null";
        out += "}}";
        break;
    case Progress::Kind::Progress:
        out = R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(p.chunk_length) + "}}";
        break;
    case Progress::Kind::Finished:
        out = R"({"event":"Finished"})";
        break;
    }
    return out;
}

// The progress handler that forwards to the page's channel (none when the call named none).
ProgressHandler channel_progress(const ServiceCall& call) {
    auto channel = call.args.object.contains("onEvent") ? channel_id(call.args.object["onEvent"])
                                                        : std::nullopt;
    if (!channel || !call.page) return {};
    return [page = call.page, id = *channel](const Progress& p) { page->deliver(id, progress_message(p)); };
}

std::string update_json(std::uint32_t rid, const Release& r) {
    tw::json::Json v = tw::json::Json::object();
    v["rid"] = rid;
    v["version"] = r.version;
    v["currentVersion"] = r.current_version;
    v["date"] = r.date ? tw::json::Json(*r.date) : tw::json::Json(nullptr);
    v["body"] = r.notes ? tw::json::Json(*r.notes) : tw::json::Json(nullptr);
    return tw::json::write_compact(v);
}

}  // namespace

void set_overrides(Overrides o) {
    std::lock_guard lock(overrides_mutex);
    overrides = std::move(o);
}

void register_operations(ServiceRegistry& services, ResourceTable& resources,
                         std::function<Settings()> settings_of) {
    // Every operation waits on the network or on another install's lock: they run on the
    // runtime's blocking threads, never holding the pool from the commands.
    auto handles = std::make_shared<Handles>();
    ResourceTable* table = &resources;

    services.add("updater|check", [=](ServiceCall& call) {
        tw::runtime::spawn_blocking([=, respond = call.respond] {
            respond(tw::guard_command([&]() -> tw::CommandResult {
                auto found = check(settings_of());
                if (!found.ok()) return tw::Error{found.error()};
                if (!*found) return tw::ok_null();
                auto release = std::make_shared<const Release>(std::move(**found));
                const std::uint32_t rid = handles->add(*table, release);
                return update_json(rid, *release);
            }));
        });
    });

    // The update named by {rid}, or an error that names the operation's step.
    const auto update_of = [=](const ServiceCall& call, std::string_view step) -> tw::Result<std::shared_ptr<const Release>> {
        const auto rid = tw::required_arg<std::uint32_t>(call.args, "rid");
        auto release = handles->get<const Release>(*table, rid);
        if (!release) {
            return tw::Error{std::string(step) + "resource id " + std::to_string(rid) +
                             " is not an update (released already?)"};
        }
        return release;
    };

    services.add("updater|download", [=](ServiceCall& call) {
        auto release = update_of(call, "Failed to download the update: ");
        if (!release.ok()) return call.respond(tw::Error{release.error()});
        tw::runtime::spawn_blocking([=, respond = call.respond, progress = channel_progress(call)] {
            respond(tw::guard_command([&]() -> tw::CommandResult {
                auto package = download(settings_of(), *release, progress);
                if (!package.ok()) return tw::Error{package.error()};
                const std::uint32_t bytes_rid = handles->add(*table, *package);
                handles->downloaded(*package);
                return std::to_string(bytes_rid);
            }));
        });
    });

    services.add("updater|install", [=](ServiceCall& call) {
        constexpr std::string_view step = "Failed to install the update: ";
        auto release = update_of(call, step);
        if (!release.ok()) return call.respond(tw::Error{release.error()});
        // The package named by bytesRid, or else the one downloaded last for this update.
        std::shared_ptr<Package> package;
        if (const auto bytes_rid = tw::optional_arg<std::uint32_t>(call.args, "bytesRid")) {
            package = handles->get<Package>(*table, *bytes_rid);
            if (!package) {
                return call.respond(tw::Error{std::string(step) + "resource id " + std::to_string(*bytes_rid) +
                                              " is not a downloaded package (released already?)"});
            }
            if (package->release() != *release) {
                return call.respond(tw::Error{std::string(step) + "the package was downloaded for another update"});
            }
        } else {
            package = handles->latest(release->get());
            if (!package) return call.respond(tw::Error{std::string(step) + "the update has not been downloaded"});
        }
        tw::runtime::spawn_blocking([=, respond = call.respond] {
            respond(tw::guard_command([&]() -> tw::CommandResult {
                auto st = install(settings_of(), *package);
                if (!st.ok()) return tw::Error{st.error()};
                return tw::ok_null();
            }));
        });
    });

    services.add("updater|download_and_install", [=](ServiceCall& call) {
        auto release = update_of(call, "Failed to download the update: ");
        if (!release.ok()) return call.respond(tw::Error{release.error()});
        tw::runtime::spawn_blocking([=, respond = call.respond, progress = channel_progress(call)] {
            respond(tw::guard_command([&]() -> tw::CommandResult {
                const Settings s = settings_of();
                auto package = download(s, *release, progress);
                if (!package.ok()) return tw::Error{package.error()};
                auto st = install(s, **package);
                if (!st.ok()) return tw::Error{st.error()};
                return tw::ok_null();
            }));
        });
    });
}

}  // namespace tw::platform::services::updater

namespace tw::platform::services {

void add_updater_service(App& app) {
    // The program's path is taken now, before an install can replace the file behind it.
    const auto executable = running_executable();
    const App* a = &app;
    updater::register_operations(app.services(), app.resources(), [a, executable] {
        const auto& context = a->context();
        updater::Settings s;
        s.endpoints = context.updater.endpoints;
        s.pubkey = context.updater.pubkey;
        s.current_version = context.identity.version;
        if (executable.ok()) s.executable = *executable;
        std::lock_guard lock(updater::overrides_mutex);
        const auto& o = updater::overrides;
        if (o.endpoints) s.endpoints = *o.endpoints;
        if (o.pubkey) s.pubkey = *o.pubkey;
        if (o.extra_ca_file) s.extra_ca_file = *o.extra_ca_file;
        if (o.executable) s.executable = *o.executable;
        return s;
    });
}

}  // namespace tw::platform::services
