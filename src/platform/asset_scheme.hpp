// The custom scheme "tidewick" that serves the page to the web view from the compiled-in asset
// table. Only addresses under the page origin are answered from the table; anything else gets a
// 404. Files are decompressed on a worker thread and the answer is handed back to the main thread.
#pragma once

#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace tw::platform::context {
class Assets;
}

namespace tw::platform {

// The scheme and address of the application's own page.
inline constexpr std::string_view kScheme = "tidewick";
inline constexpr std::string_view kPageRoot = "tidewick://localhost/";

// Registers the scheme on web_context as secure (so the page gets secure-context features such as
// crypto.randomUUID and the clipboard API) and CORS-enabled. `assets` must outlive web_context.
void register_asset_scheme(WebKitWebContext* web_context, const context::Assets& assets);

}  // namespace tw::platform
