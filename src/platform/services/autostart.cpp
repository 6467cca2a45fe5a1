#include "platform/services/autostart.hpp"

#include <cstdlib>
#include <system_error>

#include "core/env.hpp"
#include "core/files.hpp"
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

std::string desktop_entry(std::string_view name, const fs::path& program, std::string_view icon) {
    std::string out;
    out += "[Desktop Entry]\n";
    out += "Type=Application\n";
    out += "Version=1.0\n";
    out += "Name=" + std::string(name) + "\n";
    out += "Comment=" + std::string(name) + " startup script\n";
    out += "Exec=" + exec_argument(program.string()) + "\n";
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
    std::error_code ec;
    fs::remove(entry, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return tw::Error{"failed to remove the autostart entry " + entry.string() + ": " + ec.message() +
                         " (os error " + std::to_string(ec.value()) + ")"};
    }
    return {};
}

bool is_enabled(const fs::path& entry) {
    std::error_code ec;
    return fs::is_regular_file(entry, ec);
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
