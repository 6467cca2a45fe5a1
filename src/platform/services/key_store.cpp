// The protected key store: the provider API key lives in the desktop's Secret Service (through
// libsecret), never in local storage and never in a file of ours.
//
// Why a service and not one of the application's commands: the page reaches it as
// "keystore|get", "keystore|set" {key} and "keystore|delete", in the services' own namespace, so
// that it passes the main window's capability check like every other platform facility (the
// application's own commands skip that check, and the key is the most sensitive thing the page
// hands over). The three operations are granted by name in config/capability.json.
//
// The entry: schema "com.quillmere.tidewick.ApiKey" with the attributes "service" (the
// application's identifier) and "account" ("provider-api-key"), label "Tidewick API key", in the
// Secret Service's default collection.
//
// What never happens: no prompt is ever opened (a locked collection is reported, not unlocked:
// an unlock prompt could wait for a user who is not there), nothing is written to a plain file
// when the Secret Service is missing, and the key appears in no log line and no error text.
//
// Threads: the libsecret calls block on D-Bus round trips, so they run on the async runtime's
// blocking threads, one at a time in the order the page made them (a set followed by a delete must end deleted); the
// answer reaches the page on the main thread through the IPC responder.
#include <libsecret/secret.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/runtime.hpp"
#include "platform/services/services.hpp"

namespace tw::platform::services {

namespace {

const SecretSchema* api_key_schema() {
    static const SecretSchema schema = {
        "com.quillmere.tidewick.ApiKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

constexpr const char* kLabel = "Tidewick API key";

// Takes the GError's text and frees it.
std::string take_message(GError*& error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
    g_clear_error(&error);
    return text;
}

// Connects to the Secret Service on the session bus, with an open session for transferring
// secrets. The cause names what is missing.
tw::Result<GObject*> connect_service() {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) {
        const bool absent = error != nullptr &&
                            (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                             g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
        std::string cause = take_message(error);
        if (absent) return tw::Error{"no Secret Service is running on the session bus (" + cause + ")"};
        return tw::Error{"cannot reach the Secret Service: " + cause};
    }
    return G_OBJECT(service);
}

// The attributes of our entry.
GHashTable* entry_attributes(const KeyStoreEntry& entry) {
    return secret_attributes_build(api_key_schema(), "service", entry.service.c_str(), "account",
                                   entry.account.c_str(), nullptr);
}

// Every item of our entry in any collection, locked ones included (nothing is unlocked).
tw::Result<GList*> find_items(SecretService* service, const KeyStoreEntry& entry) {
    GHashTable* attributes = entry_attributes(entry);
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, api_key_schema(), attributes, SECRET_SEARCH_ALL,
                                              nullptr, &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) return tw::Error{"cannot search the keyring: " + take_message(error)};
    return items;
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

constexpr const char* kLocked = "the keyring that holds it is locked";
constexpr const char* kDefaultLocked = "the default keyring is locked";

// The cause of a failed item or collection call; a locked keyring has its own text (the locked
// state libsecret caches may be older than the keyring's, so the service's answer decides).
std::string cause_of(GError*& error, const char* locked_text) {
    if (error != nullptr && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) {
        g_clear_error(&error);
        return locked_text;
    }
    return take_message(error);
}

}  // namespace

tw::Result<std::string> read_api_key(const KeyStoreEntry& entry) {
    const std::string step = "Failed to read the API key from the Secret Service: ";
    auto connected = connect_service();
    if (!connected.ok()) return tw::Error{step + connected.error()};
    SecretService* service = SECRET_SERVICE(*connected);
    auto found = find_items(service, entry);
    g_object_unref(service);
    if (!found.ok()) return tw::Error{step + found.error()};

    // The newest unlocked item wins; only locked items means the key cannot be read.
    SecretItem* best = nullptr;
    bool saw_locked = false;
    for (GList* l = *found; l != nullptr; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item)) {
            saw_locked = true;
            continue;
        }
        if (best == nullptr || secret_item_get_modified(item) > secret_item_get_modified(best)) best = item;
    }
    if (best == nullptr) {
        free_items(*found);
        if (saw_locked) return tw::Error{step + kLocked};
        return std::string();
    }
    GError* error = nullptr;
    if (!secret_item_load_secret_sync(best, nullptr, &error)) {
        free_items(*found);
        return tw::Error{step + cause_of(error, kLocked)};
    }
    SecretValue* value = secret_item_get_secret(best);
    std::string key;
    if (value != nullptr) {
        const gchar* text = secret_value_get_text(value);
        if (text == nullptr) {
            secret_value_unref(value);
            free_items(*found);
            return tw::Error{step + "the stored entry is not text"};
        }
        key = text;
        secret_value_unref(value);
    }
    free_items(*found);
    return key;
}

tw::Status store_api_key(const KeyStoreEntry& entry, const std::string& key) {
    if (key.empty()) return delete_api_key(entry);
    const std::string step = "Failed to store the API key in the Secret Service: ";
    if (!g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr) ||
        key.find('\0') != std::string::npos) {
        return tw::Error{step + "the key is not valid text"};
    }
    auto connected = connect_service();
    if (!connected.ok()) return tw::Error{step + connected.error()};
    SecretService* service = SECRET_SERVICE(*connected);

    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection == nullptr) {
        g_object_unref(service);
        if (error != nullptr) return tw::Error{step + "cannot open the default keyring: " + take_message(error)};
        return tw::Error{step + "the Secret Service has no default keyring"};
    }
    if (secret_collection_get_locked(collection)) {
        g_object_unref(collection);
        g_object_unref(service);
        return tw::Error{step + kDefaultLocked};
    }

    GHashTable* attributes = entry_attributes(entry);
    SecretValue* value = secret_value_new(key.data(), static_cast<gssize>(key.size()), "text/plain");
    SecretItem* item = secret_item_create_sync(collection, api_key_schema(), attributes, kLabel, value,
                                               SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
    secret_value_unref(value);
    g_hash_table_unref(attributes);
    g_object_unref(collection);
    g_object_unref(service);
    if (item == nullptr) return tw::Error{step + cause_of(error, kDefaultLocked)};
    g_object_unref(item);
    return {};
}

tw::Status delete_api_key(const KeyStoreEntry& entry) {
    const std::string step = "Failed to delete the API key from the Secret Service: ";
    auto connected = connect_service();
    if (!connected.ok()) return tw::Error{step + connected.error()};
    SecretService* service = SECRET_SERVICE(*connected);
    auto found = find_items(service, entry);
    g_object_unref(service);
    if (!found.ok()) return tw::Error{step + found.error()};

    // A locked copy cannot be removed without a prompt: report it rather than leave a key behind
    // while answering success.
    tw::Status result;
    for (GList* l = *found; l != nullptr; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        if (secret_item_get_locked(item)) {
            if (result.ok()) result = tw::Error{step + kLocked};
            continue;
        }
        GError* error = nullptr;
        if (!secret_item_delete_sync(item, nullptr, &error) && result.ok()) {
            result = tw::Error{step + cause_of(error, kLocked)};
        }
        g_clear_error(&error);
    }
    free_items(*found);
    return result;
}

void add_key_store_service(ServiceRegistry& services, std::function<KeyStoreEntry()> entry_of) {
    // One sequence on the runtime's blocking threads: the calls leave the main thread and run in
    // arrival order, and a Secret Service that is slow to answer holds none of the pool's threads.
    auto sequence = std::make_shared<tw::runtime::BlockingSequence>();
    auto run = [sequence](Respond respond, std::function<tw::CommandResult()> body) {
        sequence->post([respond = std::move(respond), body = std::move(body)] {
            respond(tw::guard_command(body));
        });
    };

    services.add("keystore|get", [run, entry_of](ServiceCall& call) {
        run(call.respond, [entry = entry_of()]() -> tw::CommandResult {
            auto key = read_api_key(entry);
            if (!key.ok()) return tw::Error{key.error()};
            return tw::ok_text(*key);
        });
    });
    services.add("keystore|set", [run, entry_of](ServiceCall& call) {
        std::string key;
        try {
            key = tw::required_arg<std::string>(call.args, "key");
        } catch (const tw::ArgumentError& e) {
            call.respond(tw::Error{e.what()});
            return;
        }
        run(call.respond, [entry = entry_of(), key = std::move(key)]() -> tw::CommandResult {
            auto st = store_api_key(entry, key);
            if (!st.ok()) return tw::Error{st.error()};
            return tw::ok_null();
        });
    });
    services.add("keystore|delete", [run, entry_of](ServiceCall& call) {
        run(call.respond, [entry = entry_of()]() -> tw::CommandResult {
            auto st = delete_api_key(entry);
            if (!st.ok()) return tw::Error{st.error()};
            return tw::ok_null();
        });
    });
}

void add_key_store_service(App& app) {
    const App* a = &app;
    add_key_store_service(app.services(), [a] {
        return KeyStoreEntry{a->context().identity.identifier, std::string(kApiKeyAccount)};
    });
}

}  // namespace tw::platform::services
