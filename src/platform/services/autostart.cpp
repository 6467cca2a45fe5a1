#include "platform/services/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "core/env.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/services/services.hpp"

namespace tw::platform::services::autostart {

namespace fs = std::filesystem;

tw::Result<fs::path> entry_path(std::string_view identifier) {
    fs::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else {
        auto home = tw::env::home_dir();
        if (!home) return tw::Error{"failed to locate the autostart directory: no home directory"};
        config = *home / ".config";
    }
    return config / "autostart" / (std::string(identifier) + ".desktop");
}

std::string exec_argument(std::string_view arg) {
    // Reserved characters force quoting; inside quotes ", `, $ and \ take a backslash.
    const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : arg) {
        if (c == '%') {
            out += "%%";  // field codes start with %
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    if (quote) out += '"';
    // The value of a desktop-entry key is itself a string with backslash escapes.
    std::string escaped;
    for (char c : out) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '\n') escaped += "\\n";
        else if (c == '\t') escaped += "\\t";
        else escaped += c;
    }
    return escaped;
}

std::string exec_line(const fs::path& program) {
    // Launchers built on GLib check that Exec's program exists before they turn %% back into %,
    // so a program path holding % would be refused ("Unable to load application information").
    // Such a path goes to /bin/sh as an argument instead; the launcher expands it before the
    // shell runs it, and `exec "$0"` starts exactly that program with no further arguments.
    const std::string path = program.string();
    if (path.find('%') == std::string::npos) return exec_argument(path);
    return "/bin/sh -c " + exec_argument("exec \"$0\"") + " " + exec_argument(path);
}

std::string desktop_entry(std::string_view name, const fs::path& program, std::string_view icon) {
    std::string out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Version=1.0\n";
    out += "Name=" + std::string(name) + "\n";
    out += "Comment=" + std::string(name) + " startup script\n";
    out += "Exec=" + exec_line(program) + "\n";
    out += "Icon=" + std::string(icon) + "\n";
    out += "StartupNotify=false\n";
    out += "Terminal=false\n";
    return out;
}

tw::Status enable(const fs::path& entry, std::string_view name, const fs::path& program, std::string_view icon) {
    std::error_code ec;
    fs::create_directories(entry.parent_path(), ec);
    if (ec) {
        return tw::Error{"failed to create the autostart directory " + entry.parent_path().string() +
                         ": " + ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
    }
    auto st = tw::files::replace_atomic(entry, desktop_entry(name, program, icon));
    if (!st.ok()) return tw::Error{"failed to write the autostart entry " + entry.string() + ": " + st.error()};
    return {};
}

tw::Status disable(const fs::path& entry) {
    // Only an entry is removed: a regular file, or a symbolic link (the link itself, whatever it
    // points to). Anything else standing at the path belongs to someone else and stays. Between
    // the look and the removal the path could change; unlink never removes a directory, so at
    // worst a file that just replaced the entry goes with it.
    const auto failed = [&](const std::string& cause) {
        return tw::Error{"failed to remove the autostart entry " + entry.string() + ": " + cause};
    };
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return failed(tw::text::os_error(errno));
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return failed(tw::files::not_regular_text(st.st_mode));
    if (::unlink(entry.c_str()) != 0 && errno != ENOENT) return failed(tw::text::os_error(errno));
    return {};
}

namespace {

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

}  // namespace

bool is_enabled(const fs::path& entry) {
    // What a desktop's session start does with the entry at the next login: it starts the
    // program only from an entry that loads as an application (a Type=Application entry whose
    // Exec program exists), that is neither hidden nor turned off by the desktop's own startup
    // settings, and that is shown in the current desktop. The file is read without blocking and
    // only when it is a regular file (or a link to one).
    auto text = tw::files::read_all(entry);
    if (!text.ok()) return false;
    std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
    if (!g_key_file_load_from_data(keys.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) return false;
    std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(g_desktop_app_info_new_from_keyfile(keys.get()));
    if (!info) return false;
    if (g_desktop_app_info_get_is_hidden(info.get())) return false;
    // A key that is present but does not read as true turns the entry off, as session managers
    // built on GLib read it.
    static constexpr const char* kEnabledKey = "X-GNOME-Autostart-enabled";
    if (g_desktop_app_info_has_key(info.get(), kEnabledKey) &&
        !g_desktop_app_info_get_boolean(info.get(), kEnabledKey)) {
        return false;
    }
    return g_desktop_app_info_get_show_in(info.get(), nullptr) != FALSE;
}

tw::Result<fs::path> current_program() {
    // The program's path as it was started: after an update replaced the file, /proc/self/exe
    // would name the old one "... (deleted)".
    return running_executable();
}

}  // namespace tw::platform::services::autostart

namespace tw::platform::services {

void add_autostart_service(App& app) {
    App* a = &app;
    auto entry = [a]() { return autostart::entry_path(a->context().identity.identifier); };
    app.services().add_sync("autostart|enable", [a, entry](const ServiceCall&) {
        auto path = entry();
        if (!path.ok()) return tw::CommandResult(tw::Error{path.error()});
        auto program = autostart::current_program();
        if (!program.ok()) return tw::CommandResult(tw::Error{program.error()});
        // The icon is the installed application's (named after the identifier, like its desktop
        // entry); the program is the running one, so an installed program names its installed
        // place.
        const auto& identity = a->context().identity;
        auto st = autostart::enable(*path, identity.product_name, *program, identity.identifier);
        if (!st.ok()) return tw::CommandResult(tw::Error{st.error()});
        return tw::ok_null();
    });
    app.services().add_sync("autostart|disable", [entry](const ServiceCall&) {
        auto path = entry();
        if (!path.ok()) return tw::CommandResult(tw::Error{path.error()});
        auto st = autostart::disable(*path);
        if (!st.ok()) return tw::CommandResult(tw::Error{st.error()});
        return tw::ok_null();
    });
    app.services().add_sync("autostart|is_enabled", [entry](const ServiceCall&) {
        auto path = entry();
        if (!path.ok()) return tw::CommandResult(tw::Error{path.error()});
        return tw::ok_bool(autostart::is_enabled(*path));
    });
}

}  // namespace tw::platform::services
