#include "platform/app.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/asset_scheme.hpp"
#include "platform/ipc_entry.hpp"
#include "platform/log_setup.hpp"
#include "platform/main_thread.hpp"
#include "platform/menu_bar.hpp"
#include "platform/navigation.hpp"
#include "platform/page_origin.hpp"

#include <gdk/gdkx.h>
// Xlib's macro would shadow tw::Status.
#undef Status

namespace tw::platform {

struct App::Impl {
    App* self = nullptr;
    std::optional<context::Context> context;
    ServiceRegistry services;
    std::vector<std::string> page_scripts;
    std::function<void(App&)> setup_hook;
    std::function<void(App&)> page_loaded_hook;
    std::vector<std::function<void()>> page_reset_hooks;
    bool automation = false;
    CommandHandler command_handler;
    std::function<tw::Result<std::filesystem::path>()> log_locator;
    ResourceTable resources;

    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::unique_ptr<IpcMessageRouter> message_router;
    IpcEntry ipc;
    std::shared_ptr<WebViewPage> page;
    int exit_code = 0;
    bool loop_running = false;
    bool quit_requested = false;

    WebKitWebView* web_view() const { return view != nullptr ? WEBKIT_WEB_VIEW(view) : nullptr; }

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

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // A new document has replaced the old one (the first load, a reload, a navigation
        // within the page's origin); its scripts run only after this.
        if (event == WEBKIT_LOAD_COMMITTED) {
            impl->page->document_replaced();
            for (auto& hook : impl->page_reset_hooks) hook();
        }
        if (event == WEBKIT_LOAD_FINISHED && impl->page_loaded_hook) impl->page_loaded_hook(*impl->self);
    }

    // ---- automation (WebDriver), only when the program was started for it ----

    static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
        // The session drives the main window's web view; it never gets a second one.
        return static_cast<Impl*>(data)->web_view();
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, impl->context->identity.product_name.c_str());
        const context::SemVer& v = impl->context->package.version;
        webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                            static_cast<guint64>(v.patch));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
    }

    // The driver closes the browsing context when its session ends: the program ends with it.
    static void on_view_close(WebKitWebView*, gpointer data) { static_cast<Impl*>(data)->request_quit(0); }

    void set_default_icon() {
        const context::Icon& icon = context->default_icon;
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
        register_asset_scheme(web_context, context->assets);
        if (automation) {
            webkit_web_context_set_automation_allowed(web_context, TRUE);
            g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
        }
    }

    // ---- the window's size on the monitor it opens on ----

    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };
    Size page_size;          // the web view's current size request
    int fit_rounds = 0;      // fits after the window was shown; a few at most
    bool fit_pending = false;
    bool fit_settled = false;

    // The monitor the window is on once it is on the screen; before that, the monitor under the
    // pointer (where window managers commonly open a new window), else the primary one.
    GdkMonitor* window_monitor() const {
        GdkDisplay* display = gtk_widget_get_display(window);
        GdkWindow* gdk_window = gtk_widget_get_window(window);
        if (gdk_window != nullptr && gdk_window_is_viewable(gdk_window)) {
            return gdk_display_get_monitor_at_window(display, gdk_window);
        }
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer != nullptr) {
            int x = 0, y = 0;
            gdk_device_get_position(pointer, nullptr, &x, &y);
            if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
        }
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        return primary != nullptr ? primary : gdk_display_get_monitor(display, 0);
    }

    // The part of the window's X window that is not drawn (the shadows of a window that draws
    // its own frame on a compositing desktop), which the window manager does not count against
    // the work area; in application pixels.
    static GtkBorder invisible_border(GdkWindow* gdk_window) {
        GtkBorder border{0, 0, 0, 0};
        GdkAtom type = nullptr;
        gint format = 0, length = 0;
        guchar* data = nullptr;
        if (gdk_property_get(gdk_window, gdk_atom_intern_static_string("_GTK_FRAME_EXTENTS"),
                             gdk_atom_intern_static_string("CARDINAL"), 0, 4, FALSE, &type, &format,
                             &length, &data) &&
            format == 32 && length == static_cast<gint>(4 * sizeof(long))) {
            // Format-32 properties arrive as longs; the values are device pixels.
            const long* v = reinterpret_cast<const long*>(data);
            const int scale = std::max(1, gdk_window_get_scale_factor(gdk_window));
            border.left = static_cast<gint16>(v[0] / scale);
            border.right = static_cast<gint16>(v[1] / scale);
            border.top = static_cast<gint16>(v[2] / scale);
            border.bottom = static_cast<gint16>(v[3] / scale);
        }
        g_free(data);
        return border;
    }

    // Sizes the page so that the whole window (page, menu bar, header bar, the frame, whoever
    // draws it) fits the work area of its monitor: the configuration's size where that fits, less
    // in the dimension that does not. Once the window is on the screen it is also moved inside the
    // work area where the smaller size left it hanging out. Returns whether anything changed.
    bool fit_page_to_work_area() {
        const context::WindowConfig& w = context->window;
        GdkMonitor* monitor = window_monitor();
        if (monitor == nullptr) return false;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);

        GdkWindow* gdk_window = gtk_widget_get_window(window);
        const bool shown = gdk_window != nullptr && gdk_window_is_viewable(gdk_window);
        GdkRectangle outer{};
        Size page = page_size;
        if (shown) {
            // The visible frame as drawn now: the window manager's frame included, the undrawn
            // shadow left out; the page is what the web view was given of it.
            gdk_window_get_frame_extents(gdk_window, &outer);
            const GtkBorder hidden = invisible_border(gdk_window);
            outer.x += hidden.left;
            outer.y += hidden.top;
            outer.width -= hidden.left + hidden.right;
            outer.height -= hidden.top + hidden.bottom;
            page = {gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
        } else {
            // Before it is shown: what the window asks for around the page's size request.
            GtkRequisition natural{};
            gtk_widget_get_preferred_size(window, nullptr, &natural);
            outer.width = natural.width;
            outer.height = natural.height;
        }
        const Size chrome{outer.width - page.width, outer.height - page.height};
        const Size fitted{std::max(1, std::min(w.width, area.width - chrome.width)),
                          std::max(1, std::min(w.height, area.height - chrome.height))};
        bool changed = false;
        if (fitted != page_size) {
            page_size = fitted;
            gtk_widget_set_size_request(view, fitted.width, fitted.height);
            gtk_window_set_default_size(GTK_WINDOW(window), fitted.width, fitted.height);
            // A window that cannot be resized takes its new size only when asked for one; it
            // becomes the smallest it may be, the size its content asks for.
            if (shown) gtk_window_resize(GTK_WINDOW(window), 1, 1);
            changed = true;
        }
        if (shown) {
            // Where the frame will be at its new size, moved back inside the work area.
            const int width = fitted.width + chrome.width;
            const int height = fitted.height + chrome.height;
            int dx = 0, dy = 0;
            if (outer.x + width > area.x + area.width) dx = area.x + area.width - width - outer.x;
            if (outer.x + dx < area.x) dx = area.x - outer.x;
            if (outer.y + height > area.y + area.height) dy = area.y + area.height - height - outer.y;
            if (outer.y + dy < area.y) dy = area.y - outer.y;
            if (dx != 0 || dy != 0) {
                int x = 0, y = 0;
                gtk_window_get_position(GTK_WINDOW(window), &x, &y);
                gtk_window_move(GTK_WINDOW(window), x + dx, y + dy);
                changed = true;
            }
        }
        return changed;
    }

    // The window's appearance on the screen and each change of its place or size, until the fit
    // holds: the first shows where the window manager put the window and how large its frame
    // is; a fit that changed something waits for the change to arrive and checks again. The
    // user's later moves are left alone.
    static gboolean on_window_configured(GtkWidget*, GdkEvent*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->fit_settled || impl->fit_pending) return FALSE;
        // Later, from the loop, once for the events that came until then: GTK applies the
        // event's size to the window after this handler.
        impl->fit_pending = true;
        g_idle_add(
            [](gpointer d) -> gboolean {
                auto* self = static_cast<Impl*>(d);
                self->fit_pending = false;
                if (self->window == nullptr || self->fit_settled) return G_SOURCE_REMOVE;
                GdkWindow* gdk_window = gtk_widget_get_window(self->window);
                if (gdk_window == nullptr || !gdk_window_is_viewable(gdk_window)) return G_SOURCE_REMOVE;
                if (!self->fit_page_to_work_area() || ++self->fit_rounds >= 4) self->fit_settled = true;
                return G_SOURCE_REMOVE;
            },
            impl);
        return FALSE;
    }

    void create_window() {
        const context::WindowConfig& w = context->window;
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

        GtkAccelGroup* accel = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window), accel);
        g_object_unref(accel);

        view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content, "is-controlled-by-automation",
                                       automation ? TRUE : FALSE, nullptr));
        if (automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_enable_javascript(settings, w.javascript ? TRUE : FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // The page is drawn without the engine's accelerated compositing: its GL context, the
        // layers' textures and the canvas surfaces live in the web process's own memory when
        // the GL driver renders in software (as under Xvfb), grow with every page visited and
        // are not given back, measured at +130 to +160 MiB after three visits of every page
        // against +30 MiB without. A page of forms, cards and one chart needs no GPU to paint.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // The web view's size is the window's inner size of the configuration; the window
        // cannot be resized, so it wraps the menu bar and this. Where that window would not fit
        // the monitor's work area the page gets less (fit_page_to_work_area) and scrolls.
        page_size = {w.width, w.height};
        gtk_widget_set_size_request(view, w.width, w.height);
        install_navigation_policy(WEBKIT_WEB_VIEW(view));
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);

        MenuBarInputs menu;
        menu.product_name = context->identity.product_name;
        menu.version = context->package.version.to_string();
        menu.window = GTK_WINDOW(window);
        menu.view = WEBKIT_WEB_VIEW(view);
        menu.quit = [this](int code) { request_quit(code); };
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_pack_start(GTK_BOX(box), build_menu_bar(accel, std::move(menu)), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);

        // The window's url "index.html" is served as the root of the page origin (a development
        // build may load the page's development server instead).
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_address().c_str());
        if (!w.maximized && !w.fullscreen) {
            // A first fit from the window's requested size (which counts only shown children),
            // so that it usually opens at its final size; once it is on the screen, the measured
            // frame and the monitor it landed on settle it (on_window_configured).
            gtk_widget_show_all(box);
            fit_page_to_work_area();
            g_signal_connect(window, "map-event", G_CALLBACK(on_window_configured), this);
            g_signal_connect(window, "configure-event", G_CALLBACK(on_window_configured), this);
        }
        if (w.visible) gtk_widget_show_all(window);
        else gtk_widget_show_all(box);
        if (w.maximized) gtk_window_maximize(GTK_WINDOW(window));
        if (w.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
    }
};

// ---------------------------------------------------------------------------------------------

App::App() : impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    Impl* impl = impl_.get();
    impl_->page = make_web_view_page([impl] { return impl->web_view(); });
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
void App::add_page_reset_hook(std::function<void()> hook) {
    impl_->page_reset_hooks.push_back(std::move(hook));
}
void App::set_automation(bool allowed) { impl_->automation = allowed; }
const context::Context& App::context() const { return *impl_->context; }
GtkWindow* App::window() const { return impl_->window ? GTK_WINDOW(impl_->window) : nullptr; }
WebKitWebView* App::web_view() const { return impl_->web_view(); }
std::shared_ptr<PageSink> App::page() const { return impl_->page; }
ResourceTable& App::resources() { return impl_->resources; }

void App::quit(int exit_code) {
    Impl* impl = impl_.get();
    run_on_main([impl, exit_code] { impl->request_quit(exit_code); });
}

void App::present() {
    GtkWidget* window = impl_->window;
    if (window == nullptr) return;
    // Window managers that prevent focus stealing compare the request's time with the user's
    // last action in the focused window: "now" by the X server's clock is a fresh request.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(GTK_WINDOW(window), time);
}

void App::call_page_function(const std::string& body,
                             std::function<void(tw::Result<std::string>)> done) {
    assert_main_thread("App::call_page_function");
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

tw::Result<int> App::run(context::Context context) {
    Impl& impl = *impl_;
    mark_main_thread();
    impl.context.emplace(std::move(context));
    const context::Context& c = *impl.context;

    // Logging first: the log file is prepared when the plugins are set up.
    if (impl.log_locator) {
        auto file = impl.log_locator();
        if (!file.ok()) return tw::Error{"failed to set up logging: " + file.error()};
        auto st = install_logging(*file, kLogSizeLimit, impl.page);
        if (!st.ok()) return tw::Error{"failed to set up logging: " + st.error()};
    }

#ifdef TW_DEV_SERVER
    // Development build: the page comes from the development server.
    {
        const char* dev = std::getenv("TIDEWICK_DEV_URL");
        auto st = use_development_page(dev != nullptr && *dev != '\0' ? dev : "http://localhost:1420/");
        if (!st.ok()) return tw::Error{st.error()};
        std::fprintf(stderr, "development build: showing the page from %s\n", page_address().c_str());
    }
#endif

    // The window's class (WM_CLASS on X11, the application id on Wayland) is the application
    // identifier, the name of the installed desktop entry: docks and task switchers find the
    // entry's icon and name through it.
    g_set_prgname(c.identity.identifier.c_str());
    g_set_application_name(c.identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return tw::Error{"failed to initialise GTK: cannot open the display"};
    }
    // GTK's start-up sets the class from the program name, first letter in capitals.
    gdk_set_program_class(c.identity.identifier.c_str());

    impl.message_router = std::make_unique<IpcMessageRouter>(c.capability, impl.services,
                                                             impl.command_handler, c.window.label);
    Impl* self = &impl;
    impl.ipc.token = new_ipc_token();
    impl.ipc.window_label = c.window.label;
    impl.ipc.message_router = impl.message_router.get();
    impl.ipc.page = impl.page;
    impl.ipc.view = [self] { return self->web_view(); };
    impl.create_web_context();
    impl.content = create_page_content(impl.ipc, impl.page_scripts);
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
