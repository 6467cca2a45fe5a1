// Where the application's own page lives: the asset table's origin tidewick://localhost/, or, in
// a development build started against the page's development server, that server's origin. The
// IPC sender check, the navigation policy, the injection of the page scripts and the delivery of
// native messages all ask here, so the two can never disagree.
#pragma once

#include <string>
#include <string_view>

#include "platform/context/context.hpp"

namespace tw::platform {

// Makes `url` (an http(s) address such as "http://localhost:1420/") the page's address instead of
// the asset table's. Called once, before the window exists, and only by a development build;
// the error says why the address is not usable. An empty url goes back to the asset table.
tw::Status use_development_page(std::string_view url);

// The address the window loads: the development page's when one is set, else the page root.
const std::string& page_address();

// origin_of() of the capability, with pages of the development origin counted as the
// application's own (local) when a development page is set.
context::Origin page_origin_of(std::string_view uri);

// The "scheme://authority/" prefix of an http(s) URL; empty when url is not one.
std::string http_origin_prefix(std::string_view url);

}  // namespace tw::platform
