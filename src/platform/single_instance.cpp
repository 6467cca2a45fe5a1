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

// `dir`, created with mode 0700 when missing, opened once it is known to be a directory of this
// user in which no other user may create or replace anything: another user's directory or one
// that group or others may write in is refused (never used, never changed), since whoever can
// put a file there controls the lock. Entering or reading it is no threat (a usual ~/.cache is
// 0755). A link is followed (people link ~/.cache to another disk): the checks are made on the
// directory it leads to, through the descriptor the lock file is then opened with. The error
// names the step that failed.
tw::Result<Directory> open_own_directory(const fs::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return tw::Error{"failed to create the directory " + dir.string() + ": " + tw::text::os_error(errno)};
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return tw::Error{"failed to open the directory " + dir.string() + ": " + tw::text::os_error(errno)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int saved = errno;
        ::close(fd);
        return tw::Error{"failed to inspect the directory " + dir.string() + ": " + tw::text::os_error(saved)};
    }
    std::string refused;
    if (st.st_uid != ::geteuid()) {
        refused = "it belongs to user " + std::to_string(st.st_uid) + ", not to user " + std::to_string(::geteuid());
    } else if ((st.st_mode & 022) != 0) {
        refused = "its mode " + mode_text(st.st_mode) +
                  " lets other users create files in it (no write permission for group or others expected)";
    }
    if (!refused.empty()) {
        ::close(fd);
        return tw::Error{"refused the directory " + dir.string() + ": " + refused};
    }
    return Directory{dir, fd};
}

// The directory of the lock file, opened (see lock_directory()).
tw::Result<Directory> open_lock_directory() {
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
    return open_own_directory(*cache);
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
    tw::Result<Directory> dir = open_lock_directory();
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

tw::Result<fs::path> lock_directory() {
    tw::Result<Directory> dir = open_lock_directory();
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
