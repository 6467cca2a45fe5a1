#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "core/env.hpp"
#include "core/text.hpp"

namespace tw::platform {

namespace fs = std::filesystem;

namespace {

// An open directory and its name. The lock file is opened through the descriptor, so that the
// directory that was checked is the one used even if its name is replaced in between.
struct Directory {
    fs::path path;
    int fd = -1;
};

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path, otherwise
// $HOME/.cache (the user database's home when HOME is unset).
tw::Result<fs::path> user_cache_directory() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return fs::path(cache);
    const std::optional<fs::path> home = tw::env::home_dir();
    if (!home || !home->is_absolute()) {
        return tw::Error{std::string("failed to find the cache directory: neither XDG_CACHE_HOME nor the home "
                                     "directory is an absolute path")};
    }
    return *home / ".cache";
}

// Opens the directory `name` in the directory `parent` (a descriptor, or AT_FDCWD for an absolute
// name), made with mode 0700 when missing. `follow`: a link counts as the directory it leads
// to. The error names the step that failed.
tw::Result<Directory> open_directory_at(int parent, const fs::path& path, const char* name, bool follow) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
        return tw::Error{"failed to create the directory " + path.string() + ": " + tw::text::os_error(errno)};
    }
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // Without following, a link fails as "not a directory" or "too many levels of links".
        const int saved = errno;
        struct stat st {};
        if (!follow && ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return tw::Error{"refused the directory " + path.string() + ": it is a symbolic link"};
        }
        return tw::Error{"failed to open the directory " + path.string() + ": " + tw::text::os_error(saved)};
    }
    return Directory{path, fd};
}

// The lock file's own directory, "<cache>/<identifier>/single-instance": opened (never through a
// link) once it is known to be a directory of this user in which no other user may create or
// replace anything. Another user's directory or one that group or others may write in is refused
// (never used, never changed), since whoever can put a file there controls the lock. Only this
// code makes that directory, always with mode 0700, so it is refused only when someone else made
// or changed it. The directories around it may have any mode and may be links: the cache
// directory is often group-writable (a umask of 002) or a link to another disk, and
// "<cache>/<identifier>" is also the web view's cache, made with the umask's mode. The error
// names the step that failed.
tw::Result<Directory> open_own_lock_directory(const fs::path& cache, const std::string& identifier) {
    tw::Result<Directory> around = open_directory_at(AT_FDCWD, cache, cache.c_str(), true);
    if (!around.ok()) return around;
    const fs::path app_path = cache / identifier;
    tw::Result<Directory> app = open_directory_at(around->fd, app_path, identifier.c_str(), true);
    ::close(around->fd);
    if (!app.ok()) return app;
    const fs::path own_path = app_path / "single-instance";
    tw::Result<Directory> own = open_directory_at(app->fd, own_path, "single-instance", false);
    ::close(app->fd);
    if (!own.ok()) return own;
    struct stat st {};
    if (::fstat(own->fd, &st) != 0) {
        const int saved = errno;
        ::close(own->fd);
        return tw::Error{"failed to inspect the directory " + own_path.string() + ": " + tw::text::os_error(saved)};
    }
    std::string refused;
    if (st.st_uid != ::geteuid()) {
        refused = "it belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(::geteuid());
    } else if ((st.st_mode & 022) != 0) {
        refused = "its mode " + mode_text(st.st_mode) +
                  " lets other users create files in it (no write permission for group or others expected)";
    }
    if (!refused.empty()) {
        ::close(own->fd);
        return tw::Error{"refused the directory " + own_path.string() + ": " + refused};
    }
    return own;
}

// The directory of the lock file, opened (see lock_directory()).
tw::Result<Directory> open_lock_directory(const std::string& identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        const int fd = ::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return tw::Error{std::string("failed to open the directory ") + runtime + ": " + tw::text::os_error(errno)};
        }
        return Directory{fs::path(runtime), fd};
    }
    tw::Result<fs::path> cache = user_cache_directory();
    if (!cache.ok()) return std::move(cache).take_error();
    return open_own_lock_directory(*cache, identifier);
}

// The outcome of trying the lock file.
struct Lock {
    enum class State { taken, held, failed } state = State::failed;
    int fd = -1;           // taken: kept open (and so locked) for the process's life
    fs::path path;
    std::string text;      // held: which process holds it; failed: the failed step
};

// The process number the holder wrote into the lock file, for the message; empty when unreadable.
std::string holder_of(int fd) {
    char buffer[32] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0) return {};
    std::string text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return {};
    return text;
}

Lock take_lock(const std::string& identifier) {
    Lock lock;
    tw::Result<Directory> dir = open_lock_directory(identifier);
    if (!dir.ok()) {
        lock.text = dir.error();
        return lock;
    }
    const std::string name = identifier + ".lock";
    lock.path = dir->path / name;
    // Close-on-exec: the programs Tidewick starts (Claude Code in a terminal, the router) must not
    // keep the lock after Tidewick ends, and a restart in place takes it afresh.
    const int fd = ::openat(dir->fd, name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    const int open_error = errno;
    ::close(dir->fd);
    if (fd < 0) {
        lock.text = "failed to open the lock file " + lock.path.string() + ": " + tw::text::os_error(open_error);
        return lock;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        lock.text = "failed to open the lock file " + lock.path.string() + ": it is not a regular file";
        return lock;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            const std::string pid = holder_of(fd);
            lock.state = Lock::State::held;
            lock.text = (pid.empty() ? std::string("another process") : "process " + pid) + " holds the lock file " +
                        lock.path.string();
        } else {
            lock.text = "failed to lock " + lock.path.string() + ": " + tw::text::os_error(errno);
        }
        ::close(fd);
        return lock;
    }
    // The holder's process number, for the message of a later start; the lock itself is what counts.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) {
        ssize_t ignored = ::pwrite(fd, pid.data(), pid.size(), 0);
        (void)ignored;
    }
    lock.state = Lock::State::taken;
    lock.fd = fd;
    return lock;
}

}  // namespace

tw::Result<fs::path> lock_directory(const std::string& identifier) {
    tw::Result<Directory> dir = open_lock_directory(identifier);
    if (!dir.ok()) return std::move(dir).take_error();
    ::close(dir->fd);
    return dir->path;
}

struct SingleInstance::Impl {
    GDBusConnection* bus = nullptr;
    GApplication* app = nullptr;
    Role role = Role::alone;
    std::string reason;
    int lock_fd = -1;
    std::function<void()> handler;

    static void on_activate(GApplication*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        if (impl->handler) impl->handler();
    }

    // Owns the identifier on the bus or finds its owner. Returns why the bus cannot serve, or
    // nothing when it does (role() is then primary or secondary).
    std::optional<std::string> register_on_bus(const std::string& identifier) {
        if (!g_application_id_is_valid(identifier.c_str())) {
            return "the application identifier " + identifier + " is not a valid bus name";
        }
        // The registration below goes on without a word when it cannot reach the bus (the
        // application then simply counts as the only one); connecting first tells that case apart
        // and gives its reason. The registration uses this same shared connection.
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            std::string text = std::string("failed to connect to the session bus: ") +
                               (error != nullptr ? error->message : "unknown error");
            g_clear_error(&error);
            return text;
        }
        app = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        g_signal_connect(app, "activate", G_CALLBACK(Impl::on_activate), this);
        // The exported object is served by the default main context, which the window's event
        // loop runs.
        if (!g_application_register(app, nullptr, &error)) {
            std::string text = std::string("failed to register on the session bus: ") +
                               (error != nullptr ? error->message : "unknown error");
            g_clear_error(&error);
            return text;
        }
        if (g_application_get_dbus_connection(app) == nullptr) {
            return std::string("failed to register on the session bus: the bus connection was lost");
        }
        role = g_application_get_is_remote(app) ? Role::secondary : Role::primary;
        return std::nullopt;
    }
};

SingleInstance::SingleInstance(const std::string& identifier) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    const std::optional<std::string> bus_failure = impl.register_on_bus(identifier);
    // An owner on the bus is the running instance, and it can be asked for its window.
    if (impl.role == Role::secondary) return;

    Lock lock = take_lock(identifier);
    switch (lock.state) {
        case Lock::State::taken:
            impl.lock_fd = lock.fd;
            impl.role = Role::primary;
            if (bus_failure) {
                impl.reason = *bus_failure + "; one instance is kept by the lock file " + lock.path.string() +
                              " instead";
            }
            return;
        case Lock::State::held:
            // Another instance runs without this bus (none, or another one): it cannot be asked
            // for its window, but it owns the hooks and the port.
            impl.role = Role::locked_out;
            impl.reason = lock.text;
            return;
        case Lock::State::failed:
            if (bus_failure) {
                impl.role = Role::alone;
                impl.reason = *bus_failure + "; " + lock.text;
            } else {
                impl.role = Role::primary;
                impl.reason = lock.text + "; one instance is kept by the session bus only, so a start without it "
                                          "would not see this one";
            }
            return;
    }
}

SingleInstance::~SingleInstance() {
    if (impl_->app != nullptr) g_object_unref(impl_->app);
    if (impl_->bus != nullptr) g_object_unref(impl_->bus);
    if (impl_->lock_fd >= 0) ::close(impl_->lock_fd);
}

SingleInstance::Role SingleInstance::role() const { return impl_->role; }
const std::string& SingleInstance::reason() const { return impl_->reason; }

void SingleInstance::on_activate(std::function<void()> handler) { impl_->handler = std::move(handler); }

tw::Status SingleInstance::activate_primary() {
    if (impl_->role != Role::secondary) return tw::Error{"no other instance to activate"};
    // In a remote instance this sends the Activate call without waiting for its answer.
    g_application_activate(impl_->app);
    GDBusConnection* bus = g_application_get_dbus_connection(impl_->app);
    if (bus == nullptr) return tw::Error{"failed to reach the running instance: no session bus connection"};
    GError* error = nullptr;
    if (!g_dbus_connection_flush_sync(bus, nullptr, &error)) {
        std::string text = std::string("failed to send the activation to the running instance: ") +
                           (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return tw::Error{text};
    }
    return {};
}

}  // namespace tw::platform
