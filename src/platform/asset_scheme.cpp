/*
 * Answers page requests from the asset table. Registration gives WebKit serve_request together
 * with a bare pointer to the table. A request is reduced to a path on the main thread, looked up
 * and decompressed in a spawned task, and completed on the main thread again by finish_found or
 * finish_not_found. An extra reference on the request spans that detour, so an exit added in
 * between has to release it.
 */
#include "platform/asset_scheme.hpp"

#include <memory>
#include <string>
#include <utility>

#include <webkit2/webkit2.h>

#include "core/runtime.hpp"
#include "platform/context/context.hpp"
#include "platform/main_thread.hpp"

namespace tw::platform {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

void finish_found(WebKitURISchemeRequest* request, context::ServeResult result) {
    // The string moves to the heap so that GBytes can wrap its buffer without a copy; the callback
    // deletes it when the last reference to the bytes goes.
    auto* body = new std::string(std::move(result.bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    const gsize size = g_bytes_get_size(bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, result.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", result.mime_type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the local references; the stream holds its own on the bytes and the response its
    // own on the stream.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void finish_not_found(WebKitURISchemeRequest* request) {
    static const char kText[] = "not found";
    // The text is static, so no free function is passed, and the minus one keeps the terminating
    // zero out of the 9-byte body.
    GInputStream* stream = g_memory_input_stream_new_from_data(kText, sizeof kText - 1, nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(sizeof kText - 1));
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", "text/plain");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void serve_request(WebKitURISchemeRequest* request, gpointer data) {
    assert_main_thread("the asset scheme's request handler");
    const auto* assets = static_cast<const context::Assets*>(data);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string_view origin = context::kPageOrigin;
    std::string path;
    // The character after the origin must end the host part; without that test an address whose
    // host merely starts like the origin would be served too.
    if (starts_with(uri, origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                     uri[origin.size()] == '?' || uri[origin.size()] == '#')) {
        path = uri.substr(origin.size());
        // "/app.js?v=2" becomes "/app.js"; an origin followed directly by "?x" leaves nothing and
        // is treated as "/".
        std::size_t cut = path.find_first_of("?#");
        if (cut != std::string::npos) path.resize(cut);
        if (path.empty()) path = "/";
    } else {
        finish_not_found(request);
        return;
    }
    // The closures below hold a bare pointer, so this reference keeps the request valid until the
    // matching unref after the answer.
    g_object_ref(request);
    // Decompression happens off the main thread; the answer is handed back to it.
    tw::runtime::spawn([request, assets, path]() {
        // The shared_ptr lets the second closure be copied without copying the file, and lets it
        // move the bytes out although its captures are const.
        auto result = std::make_shared<context::ServeResult>(assets->serve(path));
        run_on_main([request, result]() {
            assert_main_thread("the asset scheme's answer");
            if (result->found) {
                finish_found(request, std::move(*result));
            } else {
                finish_not_found(request);
            }
            g_object_unref(request);
        });
    });
}

}  // namespace

void register_asset_scheme(WebKitWebContext* web_context, const context::Assets& assets) {
    const std::string scheme(kScheme);
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request,
                                           const_cast<context::Assets*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tw::platform
