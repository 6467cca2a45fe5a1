// The key store against a real Secret Service: gnome-keyring-daemon on a private session bus
// (run_key_store_tests.sh starts the bus and the daemon and picks the suites):
//   KeyStoreNoService.*   a bus with no Secret Service on it
//   KeyStore.*            gnome-keyring with its login keyring unlocked
//   KeyStoreLocked.*      the same keyring after the test locked it
#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/services/services.hpp"

namespace {

namespace fs = std::filesystem;
using tw::platform::services::KeyStoreEntry;
using tw::platform::services::delete_api_key;
using tw::platform::services::read_api_key;
using tw::platform::services::store_api_key;

// Shared by all suites here, so what one test leaves stored is seen by the next one on the same
// keyring; the KeyStore tests therefore delete the entry at their end.
const KeyStoreEntry kEntry{"com.quillmere.tidewick", "provider-api-key"};

// Every item on the bus with our entry's attributes (checked without our code's help).
struct Found {
    std::string label, schema, service, account;
};
// Asks the daemon through libsecret directly, so a mistake in the key store code cannot hide
// itself. Without a connection it records a test failure and returns an empty list.
std::vector<Found> items_on_the_bus(const KeyStoreEntry& entry) {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    EXPECT_NE(service, nullptr) << (error ? error->message : "");
    // Also resets error to null, which GLib requires before the same variable is passed to the
    // next call.
    g_clear_error(&error);
    if (service == nullptr) return {};
    // The table has no destroy functions and only borrows the strings of entry, which outlives it.
    // The casts are needed because GLib takes non-const pointers; nothing is written through them.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
    // The null schema makes the search go by attributes alone, so an item stored under a wrong
    // schema is still found and its schema can be checked. SECRET_SEARCH_ALL asks for every match;
    // without it a duplicate would go unnoticed.
    GList* items = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attrs);
    g_clear_error(&error);
    std::vector<Found> out;
    for (GList* l = items; l != nullptr; l = l->next) {
        auto* item = SECRET_ITEM(l->data);
        Found f;
        gchar* label = secret_item_get_label(item);
        f.label = label ? label : "";
        g_free(label);
        GHashTable* a = secret_item_get_attributes(item);
        // Copies the value into a std::string, because the pointer from the lookup belongs to the
        // table, which is released a few lines below. A missing attribute becomes empty text.
        auto get = [a](const char* k) {
            auto* v = static_cast<const char*>(g_hash_table_lookup(a, k));
            return std::string(v ? v : "");
        };
        // libsecret keeps the schema's name as an ordinary attribute under this key.
        f.schema = get("xdg:schema");
        f.service = get("service");
        f.account = get("account");
        g_hash_table_unref(a);
        out.push_back(f);
    }
    // The search returns a list whose items each carry a reference, so both the list and the
    // references are released here.
    g_list_free_full(items, g_object_unref);
    g_object_unref(service);
    return out;
}

// Every regular file under dir whose bytes contain needle.
std::vector<std::string> files_containing(const fs::path& dir, const std::string& needle) {
    std::vector<std::string> hits;
    std::error_code ec;
    // The error_code overloads keep the walk from throwing: a directory that does not exist just
    // gives no hits.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        // Reads the whole file at once, so a match cannot be lost across the boundary of two
        // blocks.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(needle) != std::string::npos) hits.push_back(it->path().string());
    }
    return hits;
}

fs::path home() {
    const char* h = std::getenv("HOME");
    return h ? fs::path(h) : fs::path();
}

// Runs the page's operations through the service registry and collects the answers in the order
// they arrive.
class Recorder {
public:
    // The tag is copied into the responder, but the recorder is captured by address, so it must
    // outlive every answer still to come. A line reads like "get="abc"" or "set=error: ...".
    tw::platform::Respond respond(std::string tag) {
        return [this, tag](tw::CommandResult r) {
            // Answers may come from another thread than the one waiting in wait_for, so the list
            // is changed only under the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            answers_.push_back(tag + "=" + (r.ok() ? r.value() : "error: " + r.error()));
            changed_.notify_all();
        };
    }
    std::vector<std::string> wait_for(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // After 60 seconds it gives up and returns what has arrived, so a lost answer shows up as
        // a list that differs instead of a test that hangs.
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answers_.size() >= n; });
        return answers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> answers_;
};

// Goes to the registry directly, without the router's sender and capability checks. The name must
// be registered, since the lookup result is dereferenced. The ServiceCall is gone when this
// function returns, so a service that answers later has to take the responder over.
void call(const tw::platform::ServiceRegistry& services, const std::string& name, tw::json::Json args,
          tw::platform::Respond respond) {
    tw::platform::ServiceCall c;
    c.name = name;
    c.args = tw::CommandArgs{name, std::move(args), false};
    c.respond = std::move(respond);
    (*services.find(name))(c);
}

// ---- no Secret Service on the bus ----

TEST(KeyStoreNoService, EveryOperationFailsNamingItsStepAndWritesNoFile) {
    // The clock covers all three operations: together they must fail within 20 seconds, so none
    // may sit waiting for a service that never appears.
    const auto start = std::chrono::steady_clock::now();
    auto got = read_api_key(kEntry);
    auto stored = store_api_key(kEntry, "sk-never-written-anywhere");
    auto deleted = delete_api_key(kEntry);
    ASSERT_FALSE(got.ok());
    ASSERT_FALSE(stored.ok());
    ASSERT_FALSE(deleted.ok());
    // Ends at the opening parenthesis because the detail after it comes from the system; the
    // comparisons below check only the start of the text.
    const std::string missing = "no Secret Service is running on the session bus (";
    EXPECT_EQ(got.error().rfind("Failed to read the API key from the Secret Service: " + missing, 0), 0u)
        << got.error();
    EXPECT_EQ(stored.error().rfind("Failed to store the API key in the Secret Service: " + missing, 0), 0u)
        << stored.error();
    EXPECT_EQ(deleted.error().rfind("Failed to delete the API key from the Secret Service: " + missing, 0), 0u)
        << deleted.error();
    // The error may be shown or logged, so it must not repeat the key. The file search below shows
    // that there is no fallback to storing it on disk.
    EXPECT_EQ(stored.error().find("sk-never"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(files_containing(home(), "sk-never-written-anywhere").empty());
}

// ---- gnome-keyring, unlocked ----

TEST(KeyStore, SetGetOverwriteEmptyAndDelete) {
    // One change to the store and what a read must give afterwards. Empty then_get stands for no
    // entry, which is also how the item count is chosen.
    struct Step {
        const char* what;
        enum { Set, Delete } op;
        std::string key;
        std::string then_get;
    };
    // The order matters, as each step starts from what the one before left. The first clears any
    // leftover and, like the last, shows that deleting a missing entry succeeds.
    const Step steps[] = {
        {"nothing stored yet", Step::Delete, "", ""},
        {"first key", Step::Set, "sk-or-v1-0123456789abcdef", "sk-or-v1-0123456789abcdef"},
        {"overwrite", Step::Set, "sk-or-v1-second", "sk-or-v1-second"},
        {"an empty key removes the entry", Step::Set, "", ""},
        {"text beyond ASCII, quotes and spaces", Step::Set, "ключ \"🔑\" with spaces", "ключ \"🔑\" with spaces"},
        {"delete", Step::Delete, "", ""},
        {"delete again", Step::Delete, "", ""},
    };
    for (const auto& s : steps) {
        auto st = s.op == Step::Set ? store_api_key(kEntry, s.key) : delete_api_key(kEntry);
        ASSERT_TRUE(st.ok()) << s.what << ": " << st.error();
        auto got = read_api_key(kEntry);
        // A missing entry is not an error: the read succeeds and gives empty text.
        ASSERT_TRUE(got.ok()) << s.what << ": " << got.error();
        EXPECT_EQ(*got, s.then_get) << s.what;
        // Overwriting replaces the entry; it never leaves a second one behind.
        EXPECT_EQ(items_on_the_bus(kEntry).size(), s.then_get.empty() ? 0u : 1u) << s.what;
    }
}

TEST(KeyStore, EntryCarriesOurSchemaLabelAndAttributesAndNoFileHoldsTheKey) {
    // Long and distinctive, so that the file search cannot hit it by chance.
    const std::string key = "sk-or-v1-plain-text-never-on-disk-7f3a";
    ASSERT_TRUE(store_api_key(kEntry, key).ok());
    auto items = items_on_the_bus(kEntry);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Tidewick API key");
    EXPECT_EQ(items[0].schema, "com.quillmere.tidewick.ApiKey");
    EXPECT_EQ(items[0].service, "com.quillmere.tidewick");
    EXPECT_EQ(items[0].account, "provider-api-key");
    // The keyring file lives under HOME, encrypted: the key's text is in no file there.
    EXPECT_TRUE(fs::exists(home() / ".local/share/keyrings"));
    EXPECT_TRUE(files_containing(home(), key).empty());
    // Another application's entry (other service attribute) is neither read nor removed.
    const KeyStoreEntry other{"org.example.other", "provider-api-key"};
    ASSERT_TRUE(store_api_key(other, "other-key").ok());
    ASSERT_TRUE(delete_api_key(kEntry).ok());
    auto theirs = read_api_key(other);
    auto ours = read_api_key(kEntry);
    ASSERT_TRUE(theirs.ok() && ours.ok());
    EXPECT_EQ(*theirs, "other-key");
    EXPECT_EQ(*ours, "");
    ASSERT_TRUE(delete_api_key(other).ok());
}

TEST(KeyStore, PageOperationsRunInTheOrderTheyWereMade) {
    tw::platform::ServiceRegistry services;
    // The service gets a function that supplies the entry, so the test can point it at the same
    // entry it reads and deletes directly.
    tw::platform::services::add_key_store_service(services, [] { return kEntry; });
    Recorder r;
    using tw::json::Json;
    // Typed quickly, then cleared and typed again: the last write must win.
    call(services, "keystore|set", Json::object(), r.respond("set without key"));
    // Traced through: a, ab, nothing, abc, so get must give abc. If the delete ran after the last
    // set, get would find nothing; if set ab did, it would give ab.
    call(services, "keystore|set", Json{{"key", "a"}}, r.respond("set a"));
    call(services, "keystore|set", Json{{"key", "ab"}}, r.respond("set ab"));
    call(services, "keystore|delete", Json::object(), r.respond("delete"));
    call(services, "keystore|set", Json{{"key", "abc"}}, r.respond("set abc"));
    call(services, "keystore|get", Json::object(), r.respond("get"));
    // Six calls were made, so six answers are due. Once all are in, no responder is left that
    // could still write to r.
    auto answers = r.wait_for(6);
    // The malformed call is refused at once; the others answer in order.
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "set without key=error: invalid args `key` for command `keystore|set`: "
                           "command keystore|set missing required key key",
                           "set a=null", "set ab=null", "delete=null", "set abc=null", "get=\"abc\""}));
    ASSERT_TRUE(delete_api_key(kEntry).ok());
}

// ---- the same keyring, locked ----

TEST(KeyStoreLocked, FailsWithTheLockedTextInsteadOfPrompting) {
    // Has to happen before locking: a store on a locked keyring fails, and read and delete need an
    // existing item to run into the lock.
    ASSERT_TRUE(store_api_key(kEntry, "sk-stored-before-locking").ok());
    GError* error = nullptr;
    // The collections must be loaded with the service, otherwise the list requested next would be
    // null.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr);
    GList* collections = secret_service_get_collections(service);
    ASSERT_NE(collections, nullptr);
    // Returns how many objects were locked, so 0 would mean the rest of the test ran against an
    // open keyring. Nothing unlocks them again, so tests that need the keyring open cannot follow
    // on the same daemon.
    ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0) << (error ? error->message : "");
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);

    // Nobody is there to answer an unlock prompt, so an operation that opened one would hang; the
    // 20 second limit below catches that.
    const auto start = std::chrono::steady_clock::now();
    auto got = read_api_key(kEntry);
    auto stored = store_api_key(kEntry, "sk-new");
    auto deleted = delete_api_key(kEntry);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Failed to read the API key from the Secret Service: the keyring that holds it is locked");
    ASSERT_FALSE(stored.ok());
    // The text differs from the other two: read and delete name the keyring that holds the
    // existing item, while store names the default keyring, where a key is written.
    EXPECT_EQ(stored.error(), "Failed to store the API key in the Secret Service: the default keyring is locked");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(),
              "Failed to delete the API key from the Secret Service: the keyring that holds it is locked");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // A refused store must not put the key into a file instead.
    EXPECT_TRUE(files_containing(home(), "sk-new").empty());
}

}  // namespace
