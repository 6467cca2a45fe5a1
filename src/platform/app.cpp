#include "platform/app.hpp"

#include <sys/random.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/log_setup.hpp"
#include "platform/main_thread.hpp"
#include "platform/scripts.hpp"

namespace tw::platform {

namespace {

constexpr std::string_view kHandlerName = "tidewick";

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string random_token() {
    unsigned char bytes[24];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n <= 0) continue;
        filled += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::uint32_t ResourceTable::add(std::shared_ptr<void> resource) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t rid = next_++;
    items_[rid] = std::move(resource);
    return rid;
}

std::shared_ptr<void> ResourceTable::get(std::uint32_t rid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(rid);
    return it == items_.end() ? nullptr : it->second;
}

bool ResourceTable::close(std::uint32_t rid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.erase(rid) == 1;
}

bool navigation_allowed(std::string_view uri) {
    if (uri == "about:blank" || uri == "about:srcdoc") return true;
    if (starts_with(uri, "blob:")) uri.remove_prefix(5);
    return origin_of(uri).kind == OriginKind::Local;
}

bool opens_externally(std::string_view uri) {
    for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
        if (starts_with(uri, scheme)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------

struct App::Impl {
    App* self = nullptr;
    std::optional<Context> context;
    ServiceRegistry services;
    std::vector<std::string> page_scripts;
    std::function<void(App&)> setup_hook;
    std::function<void(App&)> page_loaded_hook;
    CommandHandler command_handler;
    std::function<tw::Result<std::filesystem::path>()> log_locator;
    ResourceTable resources;

    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::string token = random_token();
    std::unique_ptr<Router> router;
    std::shared_ptr<PageSink> page;
    int exit_code = 0;
    bool loop_running = false;
    bool quit_requested = false;
    bool fullscreen = false;

    // ---- page sink ----
    class WebViewPage : public PageSink {
    public:
        explicit WebViewPage(Impl* impl) : impl_(impl) {}
        void deliver(std::uint64_t channel, std::string message_json) override {
            run_script("window.__TIDEWICK__._deliver(" + std::to_string(channel) + "," +
                       message_json + ")");
        }
        void emit(std::string event, std::string payload_json) override {
            std::string quoted;
            tw::json::append_quoted(quoted, event);
            run_script("window.__TIDEWICK__._emit(" + quoted + "," + payload_json + ")");
        }

    private:
        void run_script(std::string call) {
            Impl* impl = impl_;
            run_on_main([impl, call = std::move(call)]() {
                if (impl->view == nullptr) return;
                auto* view = WEBKIT_WEB_VIEW(impl->view);
                const char* uri = webkit_web_view_get_uri(view);
                // Only the application's own page receives native messages.
                if (uri == nullptr || origin_of(uri).kind != OriginKind::Local) return;
                std::string script = "if (window.__TIDEWICK__) " + call + ";";
                webkit_web_view_evaluate_javascript(view, script.data(),
                                                    static_cast<gssize>(script.size()), nullptr,
                                                    nullptr, nullptr, nullptr, nullptr);
            });
        }
        Impl* impl_;
    };

    // ---- asset scheme ----
    static void serve_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        const std::string_view origin = kPageOrigin;
        std::string path;
        if (starts_with(uri, origin) && (uri.size() == origin.size() || uri[origin.size()] == '/' ||
                                         uri[origin.size()] == '?' || uri[origin.size()] == '#')) {
            path = uri.substr(origin.size());
            std::size_t cut = path.find_first_of("?#");
            if (cut != std::string::npos) path.resize(cut);
            if (path.empty()) path = "/";
        } else {
            finish_not_found(request);
            return;
        }
        g_object_ref(request);
        const Assets* assets = &impl->context->assets;
        // Decompression happens off the main thread; the answer is handed back to it.
        tw::runtime::spawn([request, assets, path]() {
            auto result = std::make_shared<ServeResult>(assets->serve(path));
            run_on_main([request, result]() {
                if (result->found) {
                    finish_found(request, std::move(*result));
                } else {
                    finish_not_found(request);
                }
                g_object_unref(request);
            });
        });
    }

    static void finish_found(WebKitURISchemeRequest* request, ServeResult result) {
        auto* body = new std::string(std::move(result.bytes));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            body);
        const gsize size = g_bytes_get_size(bytes);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, result.mime_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_replace(headers, "Content-Type", result.mime_type.c_str());
        soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static void finish_not_found(WebKitURISchemeRequest* request) {
        static const char kText[] = "not found";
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

    // ---- IPC ----
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(value);
        g_object_ref(js);

        Respond respond = [reply, js](tw::CommandResult result) {
            std::string text = encode_reply(result);
            run_on_main([reply, js, text = std::move(text)]() {
                JSCValue* answer = jsc_value_new_string(js, text.c_str());
                webkit_script_message_reply_return_value(reply, answer);
                g_object_unref(answer);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        };

        if (!jsc_value_is_string(value)) {
            respond(tw::Error{"invalid IPC message: not a string"});
            return TRUE;
        }
        char* raw = jsc_value_to_string(value);
        std::string text = raw != nullptr ? raw : "";
        g_free(raw);
        auto message = parse_message(text);
        if (!message.ok()) {
            respond(tw::Error{message.error()});
            return TRUE;
        }
        IpcMessage m = std::move(message).value();
        if (m.token != impl->token || impl->view == nullptr) {
            answer_once(m.cmd, respond)(tw::Error{foreign_sender_text(m.cmd)});
            return TRUE;
        }
        Sender sender;
        sender.window_label = impl->context->window.label;
        sender.webview_label = impl->context->window.label;
        const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(impl->view));
        sender.url = uri != nullptr ? uri : "";
        impl->router->handle(sender, std::move(m), impl->page, std::move(respond));
        return TRUE;
    }

    // ---- navigation ----
    static void open_external(const std::string& uri) {
        g_app_info_launch_default_for_uri_async(
            uri.c_str(), nullptr, nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* target = static_cast<std::string*>(data);
                GError* error = nullptr;
                if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
                    std::fprintf(stderr, "failed to open %s: %s\n", target->c_str(),
                                 error != nullptr ? error->message : "unknown error");
                    g_clear_error(&error);
                }
                delete target;
            },
            new std::string(uri));
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const std::string uri = webkit_uri_request_get_uri(request);
        const bool link = webkit_navigation_action_get_navigation_type(action) ==
                          WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        const guint mods = webkit_navigation_action_get_modifiers(action);
        const bool new_window_keys = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
        const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                                (link && new_window_keys);

        if (new_window) {
            // Link interception: links meant for a new window that leave the page go to the
            // system's default handler; the web view itself never opens a second window.
            if ((link || webkit_navigation_action_is_user_gesture(action)) &&
                !navigation_allowed(uri) && opens_externally(uri)) {
                open_external(uri);
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (navigation_allowed(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_FINISHED && impl->page_loaded_hook) impl->page_loaded_hook(*impl->self);
    }

    // ---- window and menus ----
    void editing(const char* command) {
        if (view != nullptr) webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(view), command);
    }

    GtkWidget* add_item(GtkWidget* menu, GtkAccelGroup* accel, const char* label, guint key,
                        GdkModifierType mods, std::function<void()> action) {
        GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
        if (key != 0) {
            gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
        auto* boxed = new std::function<void()>(std::move(action));
        g_signal_connect_data(
            item, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer fn) { (*static_cast<std::function<void()>*>(fn))(); }),
            boxed, [](gpointer fn, GClosure*) { delete static_cast<std::function<void()>*>(fn); },
            GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        return item;
    }

    static void add_separator(GtkWidget* menu) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    }

    static GtkWidget* add_menu(GtkWidget* bar, const char* label) {
        GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
        return menu;
    }

    void close_window() {
        if (window != nullptr) gtk_window_close(GTK_WINDOW(window));
    }

    void show_about() {
        const Context& c = *context;
        GtkWidget* about = gtk_about_dialog_new();
        gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), c.identity.product_name.c_str());
        gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), c.package.version.to_string().c_str());
        gtk_window_set_transient_for(GTK_WINDOW(about), GTK_WINDOW(window));
        gtk_dialog_run(GTK_DIALOG(about));
        gtk_widget_destroy(about);
    }

    GtkWidget* build_menu_bar(GtkAccelGroup* accel) {
        const std::string name = context->identity.product_name;
        GtkWidget* bar = gtk_menu_bar_new();
        const auto ctrl = GDK_CONTROL_MASK;
        const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
        const auto none = GdkModifierType(0);

        GtkWidget* app = add_menu(bar, name.c_str());
        add_item(app, accel, ("About " + name).c_str(), 0, none, [this] { show_about(); });
        add_separator(app);
        add_item(app, accel, ("Hide " + name).c_str(), GDK_KEY_h, ctrl,
                 [this] { gtk_window_iconify(GTK_WINDOW(window)); });
        add_separator(app);
        add_item(app, accel, ("Quit " + name).c_str(), GDK_KEY_q, ctrl, [this] { request_quit(0); });

        GtkWidget* file = add_menu(bar, "_File");
        add_item(file, accel, "Close Window", GDK_KEY_w, ctrl, [this] { close_window(); });

        GtkWidget* edit = add_menu(bar, "_Edit");
        add_item(edit, accel, "Undo", GDK_KEY_z, ctrl, [this] { editing(WEBKIT_EDITING_COMMAND_UNDO); });
        add_item(edit, accel, "Redo", GDK_KEY_z, ctrl_shift, [this] { editing(WEBKIT_EDITING_COMMAND_REDO); });
        add_separator(edit);
        add_item(edit, accel, "Cut", GDK_KEY_x, ctrl, [this] { editing(WEBKIT_EDITING_COMMAND_CUT); });
        add_item(edit, accel, "Copy", GDK_KEY_c, ctrl, [this] { editing(WEBKIT_EDITING_COMMAND_COPY); });
        add_item(edit, accel, "Paste", GDK_KEY_v, ctrl, [this] { editing(WEBKIT_EDITING_COMMAND_PASTE); });
        add_item(edit, accel, "Select All", GDK_KEY_a, ctrl,
                 [this] { editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); });

        GtkWidget* view_menu = add_menu(bar, "_View");
        add_item(view_menu, accel, "Toggle Full Screen", GDK_KEY_F11, none, [this] {
            if (fullscreen) gtk_window_unfullscreen(GTK_WINDOW(window));
            else gtk_window_fullscreen(GTK_WINDOW(window));
        });

        GtkWidget* win = add_menu(bar, "_Window");
        add_item(win, accel, "Minimize", GDK_KEY_m, ctrl, [this] { gtk_window_iconify(GTK_WINDOW(window)); });
        add_item(win, accel, "Maximize", 0, none, [this] {
            if (gtk_window_is_maximized(GTK_WINDOW(window))) gtk_window_unmaximize(GTK_WINDOW(window));
            else gtk_window_maximize(GTK_WINDOW(window));
        });
        add_separator(win);
        add_item(win, accel, "Close Window", 0, none, [this] { close_window(); });

        add_menu(bar, "_Help");
        return bar;
    }

    void request_quit(int code) {
        exit_code = code;
        quit_requested = true;
        if (loop_running) gtk_main_quit();
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->view = nullptr;
        impl->window = nullptr;
        if (!impl->quit_requested) impl->request_quit(impl->exit_code);
    }

    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }

    void set_default_icon() {
        const Icon& icon = context->default_icon;
        if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                      static_cast<int>(icon.width),
                                                      static_cast<int>(icon.height),
                                                      static_cast<int>(icon.width * 4));
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    void create_web_context() {
        const std::string& id = context->identity.identifier;
        gchar* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
        gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
        // Persistent storage, so the page's local storage survives restarts.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
        g_free(data_dir);
        g_free(cache_dir);
        web_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);

        const std::string scheme(kScheme);
        webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    void create_content_manager() {
        content = webkit_user_content_manager_new();
        const std::string root(kPageRoot);
        const std::string pattern = root + "*";
        const gchar* allow[] = {pattern.c_str(), nullptr};
        std::vector<std::string> sources;
        sources.push_back(replace_all(std::string(scripts::ipc), "@TIDEWICK_TOKEN@", token));
        for (const auto& s : page_scripts) sources.push_back(s);
        for (const auto& source : sources) {
            WebKitUserScript* script = webkit_user_script_new(
                source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        const std::string handler(kHandlerName);
        g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                         G_CALLBACK(on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                               nullptr);
    }

    void create_window() {
        const WindowConfig& w = context->window;
        set_default_icon();
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
        gtk_window_set_resizable(GTK_WINDOW(window), w.resizable ? TRUE : FALSE);
        gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
        if (w.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        gtk_window_set_decorated(GTK_WINDOW(window), w.decorations ? TRUE : FALSE);
        gtk_window_set_deletable(GTK_WINDOW(window), w.closable ? TRUE : FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window), w.always_on_top ? TRUE : FALSE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), w.skip_taskbar ? TRUE : FALSE);
        if (w.hidden_title) {
            // A header bar whose title area is empty: the title is set for the window list but
            // not drawn; the page starts right below it.
            GtkWidget* bar = gtk_header_bar_new();
            gtk_header_bar_set_custom_title(GTK_HEADER_BAR(bar), gtk_label_new(""));
            gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
            gtk_widget_show_all(bar);
            gtk_window_set_titlebar(GTK_WINDOW(window), bar);
        }
        g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);

        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window), accel);
        g_object_unref(accel);

        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_enable_javascript(settings, w.javascript ? TRUE : FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The web view's size is the window's inner size of the configuration; the window
        // cannot be resized, so it wraps the menu bar and this.
        gtk_widget_set_size_request(view, w.width, w.height);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(box), build_menu_bar(accel), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);

        // The window's url "index.html" is served as the root of the page origin.
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), std::string(kPageRoot).c_str());
        if (w.visible) gtk_widget_show_all(window);
        else gtk_widget_show_all(box);
        if (w.maximized) gtk_window_maximize(GTK_WINDOW(window));
        if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    }
};

// ---------------------------------------------------------------------------------------------

App::App() : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->page = std::make_shared<Impl::WebViewPage>(impl_.get());
}

App::~App() = default;

void App::set_log_file(std::function<tw::Result<std::filesystem::path>()> locate) {
    impl_->log_locator = std::move(locate);
}
ServiceRegistry& App::services() { return impl_->services; }
void App::add_page_script(std::string source) { impl_->page_scripts.push_back(std::move(source)); }
void App::set_setup_hook(std::function<void(App&)> hook) { impl_->setup_hook = std::move(hook); }
void App::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }
void App::set_page_loaded_hook(std::function<void(App&)> hook) {
    impl_->page_loaded_hook = std::move(hook);
}
const Context& App::context() const { return *impl_->context; }
GtkWindow* App::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* App::web_view() const { return impl_->view ? WEBKIT_WEB_VIEW(impl_->view) : nullptr; }
std::shared_ptr<PageSink> App::page() const { return impl_->page; }
ResourceTable& App::resources() { return impl_->resources; }

void App::quit(int exit_code) {
    Impl* impl = impl_.get();
    run_on_main([impl, exit_code] { impl->request_quit(exit_code); });
}

void App::call_page_function(const std::string& body,
                             std::function<void(tw::Result<std::string>)> done) {
    if (impl_->view == nullptr) {
        done(tw::Error{"the web view does not exist"});
        return;
    }
    auto* boxed = new std::function<void(tw::Result<std::string>)>(std::move(done));
    webkit_web_view_call_async_javascript_function(
        WEBKIT_WEB_VIEW(impl_->view), body.data(), static_cast<gssize>(body.size()), nullptr,
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(tw::Result<std::string>)>> fn(
                static_cast<std::function<void(tw::Result<std::string>)>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                std::string text = error != nullptr ? error->message : "unknown JavaScript failure";
                g_clear_error(&error);
                (*fn)(tw::Error{text});
                return;
            }
            char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            std::string text = json != nullptr ? json : "null";
            g_free(json);
            g_object_unref(value);
            (*fn)(std::move(text));
        },
        boxed);
}

tw::Result<int> App::run(Context context) {
    Impl& impl = *impl_;
    mark_main_thread();
    impl.context.emplace(std::move(context));
    const Context& c = *impl.context;

    // Logging first: the log file is prepared when the plugins are set up.
    if (impl.log_locator) {
        auto file = impl.log_locator();
        if (!file.ok()) return tw::Error{"failed to set up logging: " + file.error()};
        auto st = install_logging(*file, kLogSizeLimit, impl.page);
        if (!st.ok()) return tw::Error{"failed to set up logging: " + st.error()};
    }

    g_set_prgname(c.identity.product_name.c_str());
    g_set_application_name(c.identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return tw::Error{"failed to initialise GTK: cannot open the display"};
    }

    impl.router = std::make_unique<Router>(c.capability, impl.services, impl.command_handler,
                                           c.window.label);
    impl.create_web_context();
    impl.create_content_manager();
    impl.create_window();

    if (impl.setup_hook) {
        auto* boxed = new std::function<void()>([this] { impl_->setup_hook(*this); });
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer fn) -> gboolean {
                (*static_cast<std::function<void()>*>(fn))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer fn) { delete static_cast<std::function<void()>*>(fn); });
    }

    if (!impl.quit_requested) {
        impl.loop_running = true;
        gtk_main();
        impl.loop_running = false;
    }
    return impl.exit_code;
}

}  // namespace tw::platform
