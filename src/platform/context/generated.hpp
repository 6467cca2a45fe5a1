// The tables that tw_context_gen writes into the build directory (generated_config.cpp and
// generated_assets.cpp). Only context.cpp reads them; everyone else uses context.hpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/context/context.hpp"

namespace tw::platform::context::generated {

struct Grant {
    std::string_view operation;  // "<service>|<operation>"
    int times = 1;               // how many permissions grant it (each adds one identical entry)
};

struct Scope {
    std::string_view service;                // "opener"
    std::span<const std::string_view> allow;  // URL globs
    std::span<const std::string_view> deny;
};

struct ConfigData {
    std::string_view product_name;
    std::string_view identifier;
    std::string_view version;  // parsed as a semantic version by build_context()
    std::string_view authors;
    std::string_view description;
    std::string_view package_type;

    std::span<const std::string_view> updater_endpoints;
    std::string_view updater_pubkey;

    std::uint32_t icon_width = 0;
    std::uint32_t icon_height = 0;
    std::span<const std::uint8_t> icon_rgba;

    std::string_view capability_identifier;
    bool capability_local = true;
    std::span<const std::string_view> capability_windows;
    std::span<const std::string_view> capability_webviews;
    std::span<const Grant> grants;                // byte order of the operation name
    std::span<const std::string_view> catalogue;  // every known operation, byte order
    std::span<const Scope> scopes;
};

struct AssetData {
    std::span<const AssetEntry> entries;               // byte order of the key
    std::span<const std::string_view> script_hashes;   // "'sha256-...'" tokens
};

const ConfigData& config_data();
// Sets the window settings that config/app.json gives; the rest keep WindowConfig's defaults.
void apply_window_config(WindowConfig& window);
const AssetData& asset_data();

}  // namespace tw::platform::context::generated
