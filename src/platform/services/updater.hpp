// The self-update service: asks the update server whether a newer Tidewick exists, downloads the
// offered package over HTTPS, verifies its minisign signature against the configured public key
// and replaces the running executable with it.
//
// The pieces, each usable on its own (the tests and the benchmark call them directly):
//   check()    GET of the endpoint built from the configured template ({{target}} "linux",
//              {{arch}} "x86_64", {{current_version}} the running version); 204, or a manifest
//              whose version is not newer, means no update. The manifest form is documented in
//              the README's developer section.
//   download() GET of the package, streamed into an anonymous temporary file (memory use does
//              not grow with the package), with progress callbacks, a size cap and a stall
//              time-out. Only HTTPS, with certificate verification, redirects only to HTTPS.
//   install()  verifies the signature (legacy "Ed" and prehashed "ED" minisign signatures, key
//              id, trusted comment) before anything is written, then writes the new executable
//              beside the old one, syncs it, gives it the old file's mode and renames it over the
//              old one. Installs run one at a time: a second one waits for the first (in this
//              process by a mutex, across processes by a lock on the executable's directory).
//
// add_updater_service() (services.hpp) offers them to the page as "updater|check",
// "updater|download", "updater|install" and "updater|download_and_install"; see
// updater_service.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/context/context.hpp"

namespace tw::platform {
class ResourceTable;
class ServiceRegistry;
}  // namespace tw::platform

namespace tw::platform::services::updater {

// The text with which a check refuses an endpoint that is not HTTPS, before any connection.
inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

// This build's update target and architecture, as they appear in the endpoint and the manifest.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

// What the service works with. The application fills it from the compiled-in configuration;
// tests and the benchmark fill it themselves.
struct Settings {
    std::vector<std::string> endpoints;  // templates, see expand_endpoint()
    std::string pubkey;                  // base64 of a minisign public-key file
    context::SemVer current_version;
    std::filesystem::path executable;    // the file an install replaces
    // Certificate authorities trusted besides the system's (PEM file); empty: the system's only.
    std::string extra_ca_file;
    std::uint64_t max_manifest_bytes = 1 << 20;       // 1 MiB
    std::uint64_t max_package_bytes = 256ull << 20;   // 256 MiB
    std::chrono::seconds connect_timeout{30};
    // A transfer that receives nothing for this long is abandoned.
    std::chrono::seconds stall_timeout{30};
    // The whole check (manifest) may take no longer than this.
    std::chrono::seconds check_timeout{60};
    // Where the package is downloaded to (an anonymous file); empty: the temporary directory.
    std::filesystem::path download_dir;
    // Called during install() after the new file is complete and before it is renamed over the
    // executable (tests use it to hold an install at that point).
    std::function<void()> before_replace;
};

// A newer version that the update server offers.
struct Release {
    std::string version;          // as the manifest writes it
    std::string current_version;  // the running version
    std::optional<std::string> date;   // the manifest's pub_date
    std::optional<std::string> notes;  // the manifest's notes
    std::string url;              // the package for this target (https)
    std::string signature;        // the minisign signature file's text, or its base64
};

// Semantic-version precedence (build metadata ignored): negative, zero or positive.
int compare_versions(const context::SemVer& a, const context::SemVer& b);

// Asks the endpoints in order (the first that answers wins); nullopt: no newer version.
tw::Result<std::optional<Release>> check(const Settings& settings);

// One progress event of a download: "Started" (content_length when the server sent one),
// "Progress" (chunk_length bytes arrived), "Finished".
struct Progress {
    enum class Kind { Started, Progress, Finished } kind;
    std::optional<std::uint64_t> content_length;
    std::uint64_t chunk_length = 0;
};
using ProgressHandler = std::function<void(const Progress&)>;

// A downloaded package: an anonymous temporary file that disappears with the last reference.
class Package {
public:
    // The signature check made while the package arrived, and with which key and signature.
    struct Checked {
        std::string pubkey;
        std::string signature;
        tw::Status result;
    };

    Package(int fd, std::uint64_t size, std::shared_ptr<const Release> release,
            std::optional<Checked> checked = std::nullopt);
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }
    // The release it was downloaded for.
    const std::shared_ptr<const Release>& release() const { return release_; }
    const std::optional<Checked>& checked() const { return checked_; }

private:
    int fd_;
    std::uint64_t size_;
    std::shared_ptr<const Release> release_;
    std::optional<Checked> checked_;
};

// Downloads the release's package. While it arrives, a second thread checks its signature against
// settings.pubkey (when the signature can be read at all), so that install() need not read the
// package again.
tw::Result<std::shared_ptr<Package>> download(const Settings& settings,
                                              std::shared_ptr<const Release> release,
                                              const ProgressHandler& progress = {});

// Checks the minisign signature (the text of a signature file, or its base64) of the file behind
// fd against the public key (base64 of a minisign public-key file), reading the file from its
// start. The error says what failed.
tw::Status verify_signature(std::string_view pubkey_base64, std::string_view signature, int fd);

// Verifies the package (by the check made during the download when it was made with the same key
// and signature, else by reading the package again) and replaces settings.executable with it.
tw::Status install(const Settings& settings, const Package& package);

// ---- the service ----

// The operations, registered on a registry with a resource table; `settings` is asked once per
// operation (the application reads its compiled-in configuration there).
void register_operations(ServiceRegistry& services, ResourceTable& resources,
                         std::function<Settings()> settings);

// What a test-only program may change in the settings the application builds (never set by
// Tidewick itself): set before the application starts.
struct Overrides {
    std::optional<std::vector<std::string>> endpoints;
    std::optional<std::string> pubkey;
    std::optional<std::string> extra_ca_file;
    std::optional<std::filesystem::path> executable;
};
void set_overrides(Overrides overrides);

}  // namespace tw::platform::services::updater
