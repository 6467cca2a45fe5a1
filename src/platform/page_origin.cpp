/*
 * Holds the page's address and, for a development page, the origin prefix that marks addresses as
 * local. Both are set together, and the origin check falls back to the general rule when no prefix
 * matches.
 */
#include "platform/page_origin.hpp"

#include "platform/asset_scheme.hpp"

namespace tw::platform {

namespace {

// Written once before the window exists, read afterwards on any thread.
std::string& development_prefix() {
    static std::string prefix;
    return prefix;
}

std::string& address() {
    static std::string a(kPageRoot);
    return a;
}

}  // namespace

std::string http_origin_prefix(std::string_view url) {
    std::string_view rest;
    std::string scheme;
    if (url.substr(0, 7) == "http://") scheme = "http://", rest = url.substr(7);
    else if (url.substr(0, 8) == "https://") scheme = "https://", rest = url.substr(8);
    else return {};
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
    return scheme + std::string(authority) + "/";
}

tw::Status use_development_page(std::string_view url) {
    if (url.empty()) {
        development_prefix().clear();
        address() = std::string(kPageRoot);
        return {};
    }
    // Checked before anything is stored, so a refused address leaves the previous page in force.
    std::string prefix = http_origin_prefix(url);
    if (prefix.empty()) {
        return tw::Error{"invalid development server address `" + std::string(url) +
                         "`: expected an http:// or https:// URL"};
    }
    development_prefix() = std::move(prefix);
    address() = std::string(url);
    return {};
}

const std::string& page_address() { return address(); }

context::Origin page_origin_of(std::string_view uri) {
    const std::string& dev = development_prefix();
    if (!dev.empty() && uri.substr(0, dev.size()) == dev) return context::Origin::local();
    return context::origin_of(uri);
}

}  // namespace tw::platform
