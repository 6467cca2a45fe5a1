#include "core/files.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tw::files {

namespace {

// Reads everything from fd (which stays open); on failure returns false with errno in *err.
bool read_fd(int fd, std::string& out, int* err) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return true;
        if (errno == EINTR) continue;
        *err = errno;
        return false;
    }
}

// The outcome of opening a path that must be a regular file: the descriptor, or the errno of
// the failed open, or the file type of what stands there instead of a regular file.
struct Opened {
    int fd = -1;
    int error = 0;
    mode_t refused_type = 0;
};

Opened refuse(mode_t mode) {
    Opened r;
    r.refused_type = mode & S_IFMT;
    r.error = S_ISDIR(mode) ? EISDIR : EINVAL;
    return r;
}

// Opens path (links followed) when it is a regular file. What stands there is looked at first,
// so a device is never opened at all; the open itself is non-blocking and the descriptor is
// checked again, for a file that another program put in place between the two steps.
Opened open_regular_fd(const fs::path& path, int flags, mode_t create_mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(st.st_mode);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        Opened r;
        r.error = errno;
        // A socket (ENXIO) or a FIFO that took the file's place meanwhile.
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(st.st_mode);
        return r;
    }
    if (::fstat(fd, &st) != 0) {
        Opened r;
        r.error = errno;
        ::close(fd);
        return r;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(st.st_mode);
    }
    // For a regular file the flag changes nothing; it is cleared so that no later use of the
    // descriptor has to think about it.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    Opened r;
    r.fd = fd;
    return r;
}

std::string opened_error_text(const Opened& opened) {
    if (opened.refused_type != 0) return not_regular_text(opened.refused_type);
    return text::os_error(opened.error);
}

// Reads the whole file; on failure returns false with what went wrong in *failure.
bool read_file(const fs::path& path, std::string& out, Opened* failure) {
    const Opened opened = open_regular_fd(path, O_RDONLY, 0);
    if (opened.fd < 0) {
        *failure = opened;
        return false;
    }
    const bool ok = read_fd(opened.fd, out, &failure->error);
    ::close(opened.fd);
    return ok;
}

bool write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Follows a chain of symbolic links at path itself (not in its directories) to the final
// target, which may not exist yet. Relative link contents are taken against the link's directory.
bool follow_links(const fs::path& path, fs::path& out, int* err) {
    fs::path current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = current;
            return true;
        }
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
            if (n < 0) {
                *err = errno;
                return false;
            }
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        fs::path next(target);
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    *err = ELOOP;
    return false;
}

fs::path absolute_of(const fs::path& path) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs;
}

// The path a lock is keyed by: the final target of any link chain, made absolute with the
// directories' links resolved, so that different spellings of one file share a key.
std::string lock_key(const fs::path& path) {
    fs::path target;
    int err = 0;
    if (!follow_links(absolute_of(path), target, &err)) target = absolute_of(path);
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(target, ec);
    return (ec ? target.lexically_normal() : canonical).string();
}

std::string random_suffix() {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof bytes) {
        std::random_device rd;
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        s.push_back(kHex[b >> 4]);
        s.push_back(kHex[b & 0xF]);
    }
    return s;
}


// Temporary files of the older form (".NAME.<16 hex digits>.tmp", no process id) are removed
// once they are this old. A writer of that form held its file only for one write and flush of a
// small document, well under a second even on a slow disk; ten minutes leaves a wide margin for
// a stalled disk or a stopped process, and still clears keys left by a killed writer soon.
constexpr std::time_t kOldFormStaleSeconds = 10 * 60;

bool is_hex16(std::string_view s) {
    if (s.size() != 16) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The process id in "<pid>.<16 hex>", or 0 when the text has another form.
pid_t pid_of_temp_middle(std::string_view middle) {
    const std::size_t dot = middle.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot > 10 || !is_hex16(middle.substr(dot + 1))) return 0;
    long long pid = 0;
    for (char c : middle.substr(0, dot)) {
        if (c < '0' || c > '9') return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid > 0 && pid <= 0x7fffffff ? static_cast<pid_t>(pid) : 0;
}

// Removes the temporary files of base in dir that no writer will finish: those named with the
// id of a process that no longer exists, and old ones of the form without an id. Only regular
// files of this user are touched; failures are ignored (the next rewrite tries again).
void sweep_stale_temps(const fs::path& dir, const std::string& base) {
    const std::string prefix = "." + base + ".";
    const std::string_view suffix = ".tmp";
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return;
    const int dfd = ::dirfd(d);
    const pid_t self = ::getpid();
    const uid_t owner = ::geteuid();
    const std::time_t now = std::time(nullptr);
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - suffix.size()) != suffix) {
            continue;
        }
        const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        bool stale = false;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
            continue;
        }
        if (is_hex16(middle)) {
            stale = now - st.st_mtim.tv_sec > kOldFormStaleSeconds;
        } else if (const pid_t pid = pid_of_temp_middle(middle); pid != 0 && pid != self) {
            // ESRCH only: EPERM means the process exists under another user.
            stale = ::kill(pid, 0) != 0 && errno == ESRCH;
        }
        if (stale) (void)::unlinkat(dfd, e->d_name, 0);
    }
    ::closedir(d);
}

// What a read saw of the file, compared again just before the rename.
struct Identity {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};
};

Identity identity_from(const struct stat& st) {
    Identity id;
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    id.ctime = st.st_ctim;
    return id;
}

Identity identity_of(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return Identity{};
    return identity_from(st);
}

bool same_identity(const Identity& a, const Identity& b) {
    if (a.exists != b.exists) return false;
    if (!a.exists) return true;
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// Reads the (already resolved) target and notes the identity of what was read: taken from the
// open file before its bytes are read, so that a change during the read also counts as a change.
Snapshot take_snapshot(const fs::path& target, Identity& seen) {
    Snapshot snap;
    const Opened opened = open_regular_fd(target, O_RDONLY, 0);
    if (opened.fd < 0) {
        snap.error = opened.error;
        snap.refused_type = opened.refused_type;
        seen = identity_of(target);
        snap.exists = seen.exists;
        return snap;
    }
    const int fd = opened.fd;
    struct stat st {};
    seen = ::fstat(fd, &st) == 0 ? identity_from(st) : identity_of(target);
    snap.exists = true;
    std::string content;
    int err = 0;
    if (read_fd(fd, content, &err)) {
        snap.content = std::move(content);
    } else {
        snap.error = err;
    }
    ::close(fd);
    return snap;
}

// The final target of path's link chain, made absolute; on failure the path itself and the error.
fs::path resolve_target(const fs::path& path, int* err) {
    fs::path target;
    *err = 0;
    if (!follow_links(absolute_of(path), target, err)) return absolute_of(path);
    return target;
}

// The advisory lock of one file: flock on ".NAME.lock" beside it. Best effort: when the lock
// file cannot be opened (a missing or read-only directory) the rewrite goes on under the
// process-wide lock and the check before the rename, and the write step reports its own error.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() {
        if (fd_ >= 0) {
            (void)::flock(fd_, LOCK_UN);
            ::close(fd_);
        }
    }
    bool held() const { return fd_ >= 0; }

    void acquire(const fs::path& target) {
        if (fd_ >= 0) return;
        const fs::path lock = target.parent_path() / ("." + target.filename().string() + ".lock");
        int fd;
        do {
            fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
        } while (fd < 0 && errno == EINTR);
        // A lock file this user cannot write (made by another user) still serves for flock.
        if (fd < 0 && errno == EACCES) {
            fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        }
        if (fd < 0) return;
        // Something other than a regular file under the lock file's name is not used as a lock.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return;
        }
        int r;
        do {
            r = ::flock(fd, LOCK_EX);
        } while (r != 0 && errno == EINTR);
        if (r != 0) {
            ::close(fd);
            return;
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The replacement itself. With expected set, the target is compared with it just before the
// rename; when it differs, nothing is renamed, the temporary file is removed and *changed is set.
Status replace_checked(const fs::path& path, std::string_view content, std::optional<mode_t> create_mode,
                       Secrecy secrecy, const Identity* expected, bool* changed) {
    int err = 0;
    const fs::path target = resolve_target(path, &err);
    if (err != 0) return make_error(text::os_error(err));

    std::optional<mode_t> keep_mode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        // Only a regular file is replaced: renaming over a FIFO, a socket or a device would take
        // it away from whoever uses it.
        if (!S_ISREG(st.st_mode)) return make_error(not_regular_text(st.st_mode));
        keep_mode = st.st_mode & 07777;
        // A key goes only into a file its owner alone can read and write; a stricter mode stays.
        if (secrecy == Secrecy::holds_key) *keep_mode &= 0600;
        // A file the user made read-only stays unwritten, as a plain write into it would: the
        // rename below would otherwise replace it whenever the directory is writable.
        if (::access(target.c_str(), W_OK) != 0) return make_error(text::os_error(errno));
    } else if (errno != ENOENT) {
        return make_error(text::os_error(errno));
    }

    const fs::path dir = target.parent_path();
    const std::string base = target.filename().string();
    sweep_stale_temps(dir, base);

    // The temporary file is created with the mode the file will have: an existing file's own
    // bits (owner-only for a key), or the creation mode for a new file (umask applied, as for any
    // new file).
    const mode_t new_file_mode = secrecy == Secrecy::holds_key ? 0600 : create_mode.value_or(0644);
    const mode_t open_mode = keep_mode ? (*keep_mode & 0777) : new_file_mode;
    const std::string prefix = "." + base + "." + std::to_string(::getpid()) + ".";
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / (prefix + random_suffix() + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, open_mode);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return make_error(text::os_error(errno));
    }
    if (fd < 0) return make_error(text::os_error(EEXIST));

    auto fail = [&](int e) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return make_error(text::os_error(e));
    };

    // The umask may have taken bits from the mode kept from an existing file (never added any):
    // put them back before a single byte is written.
    if (keep_mode) {
        struct stat tst {};
        if (::fstat(fd, &tst) != 0) return fail(errno);
        if ((tst.st_mode & 07777) != *keep_mode && ::fchmod(fd, *keep_mode) != 0) return fail(errno);
    }
    if (!write_all(fd, content)) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return fail(errno);
    if (expected != nullptr && !same_identity(*expected, identity_of(target))) {
        ::unlink(temp.c_str());
        *changed = true;
        return Status::success();
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);

    // Make the rename itself durable. A failure here cannot undo the replacement and the new
    // content is already visible, so it is not reported.
    const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)::fsync(dir_fd);
        ::close(dir_fd);
    }
    return Status::success();
}

}  // namespace

std::string not_regular_text(mode_t mode) {
    if (S_ISDIR(mode)) return text::os_error(EISDIR);
    const char* kind = S_ISFIFO(mode)  ? "a FIFO"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                                        : "of an unknown type";
    return std::string("not a regular file (") + kind + ")";
}

std::optional<std::string> not_regular(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return not_regular_text(st.st_mode);
}

Result<int> open_regular(const fs::path& path, int flags, mode_t create_mode) {
    const Opened opened = open_regular_fd(path, flags, create_mode);
    if (opened.fd < 0) return make_error(opened_error_text(opened));
    return opened.fd;
}

Result<std::string> read_all(const fs::path& path) {
    std::string content;
    Opened failure;
    if (!read_file(path, content, &failure)) return make_error(opened_error_text(failure));
    return content;
}

Result<std::string> read_utf8(const fs::path& path) {
    auto content = read_all(path);
    if (!content.ok()) return content;
    if (!text::is_valid_utf8(*content)) return make_error("stream did not contain valid UTF-8");
    return content;
}

Snapshot read_snapshot(const fs::path& path) {
    int err = 0;
    const fs::path target = resolve_target(path, &err);
    Identity seen;
    return take_snapshot(target, seen);
}

std::string read_error_text(const Snapshot& snapshot) {
    if (snapshot.refused_type != 0) return not_regular_text(snapshot.refused_type);
    return text::os_error(snapshot.error);
}

Result<std::string> utf8_content(const Snapshot& snapshot) {
    if (!snapshot.content) return make_error(read_error_text(snapshot));
    if (!text::is_valid_utf8(*snapshot.content)) return make_error("stream did not contain valid UTF-8");
    return *snapshot.content;
}

std::unique_lock<std::mutex> lock_path(const fs::path& path) {
    // Never destroyed: pool threads may still take locks while the process exits.
    static auto* registry_mutex = new std::mutex;
    static auto* registry = new std::map<std::string, std::unique_ptr<std::mutex>>;
    const std::string key = lock_key(path);
    std::mutex* m;
    {
        std::lock_guard<std::mutex> guard(*registry_mutex);
        auto& slot = (*registry)[key];
        if (!slot) slot = std::make_unique<std::mutex>();
        m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m);
}

Status replace_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> create_mode,
                      Secrecy secrecy) {
    return replace_checked(path, content, create_mode, secrecy, nullptr, nullptr);
}

Status edit_file(const fs::path& path, const SnapshotEditor& edit, const EditOptions& options) {
    auto process_lock = lock_path(path);
    FileLock file_lock;
    for (int attempt = 0; attempt < kEditAttempts; ++attempt) {
        int err = 0;
        fs::path target = resolve_target(path, &err);
        file_lock.acquire(target);
        Identity seen;
        Snapshot snap;
        if (err != 0) {
            snap.error = err;
        } else {
            snap = take_snapshot(target, seen);
        }
        Result<std::optional<std::string>> next = edit(snap);
        if (!next.ok()) return std::move(next).take_error();
        if (!next->has_value()) return Status::success();

        if (options.directory_mode && !file_lock.held()) {
            // The lock file could not be made, most likely because the directory is missing:
            // create it (another writer may just have done so) and lock before writing. The
            // check before the rename still sees whether another writer came first.
            const fs::path parent = absolute_of(path).parent_path();
            (void)::mkdir(parent.c_str(), *options.directory_mode);
            target = resolve_target(path, &err);
            file_lock.acquire(target);
        }
        bool changed = false;
        Status written = replace_checked(path, **next, options.create_mode, options.secrecy, &seen, &changed);
        if (!written.ok()) return make_error(options.write_error_prefix + written.error());
        if (!changed) return Status::success();
    }
    return make_error(options.write_error_prefix + "the file was changed by another program during each of " +
                      std::to_string(kEditAttempts) + " attempts to rewrite it");
}

Status edit_locked(const fs::path& path, const Editor& edit, std::optional<mode_t> create_mode) {
    EditOptions options;
    options.create_mode = create_mode;
    return edit_file(
        path,
        [&](const Snapshot& snap) -> Result<std::optional<std::string>> {
            if (snap.content) return edit(snap.content);
            if (snap.error != ENOENT) return make_error(read_error_text(snap));
            return edit(std::nullopt);
        },
        options);
}

Result<std::string> keep_copy(const fs::path& path, std::string_view bytes) {
    const std::string base = path.string() + ".bak";
    const auto failed = [&](int err) {
        return make_error("failed to keep a copy of " + path.string() + ": " + text::os_error(err));
    };
    for (int n = 0; n < 1000; ++n) {
        const std::string name = n == 0 ? base : base + "." + std::to_string(n);
        // O_EXCL: a name that exists (a file, a link, anything) is an earlier copy or not ours.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            return failed(errno);
        }
        const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!written) {
            ::unlink(name.c_str());
            return failed(err);
        }
        return name;
    }
    return make_error("failed to keep a copy of " + path.string() + ": " + base + " and its 999 numbered " +
                      "successors all exist");
}

Status CopyKeeper::keep(const fs::path& path, std::string_view bytes, const std::string& reason) {
    for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i].original == path.string() && kept_bytes_[i] == bytes) return Status::success();
    }
    auto copy = keep_copy(path, bytes);
    if (!copy.ok()) return std::move(copy).take_error();
    log::warn(log_target_, "Kept the previous content of " + path.string() + " in " + *copy + ": " + reason);
    kept_.push_back({path.string(), *copy, reason});
    kept_bytes_.emplace_back(bytes);
    return Status::success();
}

Status CopyKeeper::keep_dropped(const fs::path& path, const Snapshot& current, const std::vector<std::string>& drops) {
    if (drops.empty() || !current.content) return Status::success();
    std::string reason;
    for (const std::string& d : drops) reason += (reason.empty() ? "" : "; ") + d;
    return keep(path, *current.content, reason);
}

std::string CopyKeeper::note() const {
    std::string out;
    for (const KeptCopy& k : kept_) {
        out += " (the previous content of " + k.original + " was kept in " + k.copy + ": " + k.reason + ")";
    }
    return out;
}

}  // namespace tw::files
