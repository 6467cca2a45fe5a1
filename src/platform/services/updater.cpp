// The self-update service's steps: check, download and install (see updater.hpp).
#include "platform/services/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <thread>
#include <map>
#include <mutex>
#include <random>

#include "core/text.hpp"
#include "core/typed.hpp"
#include "platform/services/updater_http.hpp"
#include "platform/services/updater_minisign.hpp"

namespace tw::platform::services::updater {

namespace fs = std::filesystem;

// The manifest the update server answers with (documented in the README's developer section).
struct ManifestPackage {
    std::string url;
    std::string signature;
};
struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Needed only when the version is newer: a server may answer "nothing newer" without it.
    std::optional<std::map<std::string, ManifestPackage>> platforms;
};

}  // namespace tw::platform::services::updater

// The specializations need a namespace that encloses tw::json::Record, so the updater namespace is
// closed here and reopened after them. They come before release_from(), which decodes a Manifest.
template <>
struct tw::json::Record<tw::platform::services::updater::ManifestPackage> {
    using T = tw::platform::services::updater::ManifestPackage;
    static constexpr std::string_view name = "ManifestPackage";
    static constexpr auto fields =
        std::make_tuple(tw::json::field("url", &T::url), tw::json::field("signature", &T::signature));
};

template <>
struct tw::json::Record<tw::platform::services::updater::Manifest> {
    using T = tw::platform::services::updater::Manifest;
    static constexpr std::string_view name = "Manifest";
    static constexpr auto fields = std::make_tuple(
        tw::json::field("version", &T::version), tw::json::field("notes", &T::notes),
        tw::json::field("pub_date", &T::pub_date), tw::json::field("platforms", &T::platforms));
};

namespace tw::platform::services::updater {

namespace {

constexpr std::string_view kCheckFailed = "Failed to check for updates: ";
constexpr std::string_view kDownloadFailed = "Failed to download the update: ";
constexpr std::string_view kInstallFailed = "Failed to install the update: ";

tw::Error failed(std::string_view step, std::string_view cause) {
    return tw::Error{std::string(step) + std::string(cause)};
}

std::string user_agent(const Settings& s) {
    return "tidewick/" + s.current_version.to_string();
}

// Pre-release identifiers compare numerically when both are numbers, else as text; numbers sort
// before text; a shorter list that is a prefix of the other sorts first.
int compare_pre(std::string_view a, std::string_view b) {
    const auto numeric = [](std::string_view s, std::uint64_t& out) {
        const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return !s.empty() && ec == std::errc() && p == s.data() + s.size();
    };
    // One identifier pair per turn: "rc.2" against "rc.10" ties on the text "rc", then compares 2
    // and 10 as numbers and gives -1, where text order would have given 1.
    for (;;) {
        const auto da = a.find('.'), db = b.find('.');
        const std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
        std::uint64_t na = 0, nb = 0;
        const bool a_num = numeric(ia, na), b_num = numeric(ib, nb);
        int c = 0;
        if (a_num && b_num) c = na < nb ? -1 : (na > nb ? 1 : 0);
        else if (a_num != b_num) c = a_num ? -1 : 1;
        else c = ia.compare(ib) < 0 ? -1 : (ia.compare(ib) > 0 ? 1 : 0);
        if (c != 0) return c;
        const bool a_end = da == std::string_view::npos, b_end = db == std::string_view::npos;
        // The pairs so far were equal. If both lists end here they tie; if only a ends, as "alpha"
        // against "alpha.1", a is the lower one.
        if (a_end || b_end) return a_end == b_end ? 0 : (a_end ? -1 : 1);
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

// Turns a manifest body into the offered release. The caller has to look at ok() first and at
// newer second: when the version is not newer, the result is an empty Release that only fills the
// slot.
tw::Result<Release> release_from(const std::string& body, const Settings& s, bool& newer) {
    auto manifest = tw::json::from_text<Manifest>(body);
    if (!manifest.ok()) return tw::Error{"the update manifest cannot be read: " + manifest.error()};
    auto version = context::parse_semver(manifest->version);
    if (!version.ok()) return tw::Error{"the update manifest's version is not valid: " + version.error()};
    newer = compare_versions(*version, s.current_version) > 0;
    if (!newer) return Release{};
    // Target and architecture joined by a hyphen, here "linux-x86_64". A manifest with a newer
    // version but without this key is an error, not "nothing newer".
    const std::string key = std::string(kTarget) + "-" + std::string(kArch);
    const ManifestPackage* package = nullptr;
    if (manifest->platforms) {
        const auto it = manifest->platforms->find(key);
        if (it != manifest->platforms->end()) package = &it->second;
    }
    if (package == nullptr) {
        return tw::Error{"the update manifest offers version " + manifest->version +
                         " but no package for " + key};
    }
    Release r;
    r.version = manifest->version;
    r.current_version = s.current_version.to_string();
    r.date = manifest->pub_date;
    r.notes = manifest->notes;
    r.url = package->url;
    r.signature = package->signature;
    return r;
}

// Writes all of data or reports an error. A single write() may take only part of it, so the view
// is advanced by what was accepted and the rest is tried again; an interrupted call is repeated.
tw::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return tw::Error{tw::text::os_error(errno)};
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// An anonymous file in dir (O_TMPFILE), or a named one removed at once where that is not offered.
tw::Result<int> anonymous_file(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // These three codes are taken as a lack of O_TMPFILE support and lead to the named fallback.
    // Others, such as a missing directory, are reported at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return tw::Error{"could not create a temporary file in " + dir.string() + ": " +
                         tw::text::os_error(errno)};
    }
    std::string name = (dir / "tidewick-update-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return tw::Error{"could not create a temporary file in " + dir.string() + ": " +
                         tw::text::os_error(errno)};
    }
    ::unlink(name.c_str());
    return fd;
}

std::string random_hex() {
    static std::mutex m;
    static std::mt19937_64 gen{std::random_device{}()};
    std::lock_guard lock(m);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
    return buf;
}

// Copies the package into fd, by the kernel where it can.
tw::Status copy_package(const Package& package, int out) {
    // copy_file_range() advances in_off and leaves the package descriptor's own position alone,
    // while the output is written at its current position. Both therefore stay right if the loop
    // changes to pread() and write_all() midway.
    off_t in_off = 0;
    std::uint64_t left = package.size();
    bool kernel_copy = true;
    std::vector<char> buf;
    while (left > 0) {
        if (kernel_copy) {
            const ssize_t n = ::copy_file_range(package.fd(), &in_off, out, nullptr, left, 0);
            if (n > 0) {
                left -= static_cast<std::uint64_t>(n);
                continue;
            }
            // Zero means the end of the package came early; the test of left after the loop turns
            // that into an error instead of installing a truncated executable.
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
                return tw::Error{tw::text::os_error(errno)};
            }
            kernel_copy = false;
            buf.resize(1 << 16);
        }
        const ssize_t n = ::pread(package.fd(), buf.data(), std::min<std::uint64_t>(buf.size(), left), in_off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tw::Error{tw::text::os_error(errno)};
        }
        if (n == 0) break;
        auto st = write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (!st.ok()) return st;
        in_off += n;
        left -= static_cast<std::uint64_t>(n);
    }
    if (left != 0) return tw::Error{"the downloaded package is shorter than it was"};
    return {};
}

// Holds the install lock: a mutex for this process and an advisory lock on the executable's
// directory for other processes of ours.
class InstallLock {
public:
    // guard_ is initialised before this body runs, so threads of this process queue at the mutex
    // and at most one of them waits for the file lock.
    explicit InstallLock(int dir_fd) : guard_(mutex()), dir_fd_(dir_fd) {
        while (::flock(dir_fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // The file lock goes first; guard_ releases the mutex after this body. dir_fd_ is borrowed and
    // has to stay open for the lock's lifetime, which is why install() declares its Fd before the
    // lock.
    ~InstallLock() { ::flock(dir_fd_, LOCK_UN); }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> guard_;
    int dir_fd_;
};

// Removes the temporary files of installs that ended without renaming them (called under the
// install lock, so none of them belongs to a running install).
void sweep_leftovers(int dir_fd, const std::string& prefix) {
    // closedir() closes the descriptor it was given, so the stream gets a duplicate and the
    // caller's dir_fd stays usable for the unlinkat() calls and for the install itself.
    const int fd = ::dup(dir_fd);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return;
    }
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name.starts_with(prefix) && name.ends_with(".update")) stale.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

// Feeds the chunks of a download to a signature check on a thread of its own, so that hashing
// the package overlaps with receiving it. Chunks are gathered into blocks of kBlock bytes; at most
// kQueued blocks wait, and the receiver waits when the check falls behind.
class BackgroundCheck {
public:
    // The thread starts in the initialiser of the last member, thread_, when every field that
    // run() uses already exists; moving thread_ up in the class would break that.
    explicit BackgroundCheck(std::unique_ptr<SignatureCheck> check)
        : check_(std::move(check)), thread_([this] { run(); }) {}

    // Also covers a download that fails before finish(): destroying a joinable std::thread would
    // end the program. The thread still works off the queued blocks before it leaves; a partial
    // block in pending_ is dropped.
    ~BackgroundCheck() {
        close();
        if (thread_.joinable()) thread_.join();
    }

    // Called on the receiving thread. It blocks in hand_over() when four blocks already wait,
    // which slows the download to the pace of the check instead of letting memory grow.
    void push(std::string_view chunk) {
        pending_.append(chunk);
        if (pending_.size() >= kBlock) hand_over();
    }

    // Waits for every chunk to be checked; the check's outcome.
    tw::Status finish() {
        // The last block may be shorter than kBlock. It has to be queued before close(), because
        // the thread leaves once the queue is empty and closed_ is set.
        if (!pending_.empty()) hand_over();
        close();
        // Only after the join is check_ free for this thread; until then run() may be inside
        // update(). A second finish() would join a thread that is no longer joinable, which
        // throws.
        thread_.join();
        return check_->finish();
    }

private:
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kQueued = 4;

    void hand_over() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queue_.size() < kQueued; });
        queue_.push_back(std::move(pending_));
        pending_ = std::string();
        // Room for a full block plus one more chunk of 64 KiB, the receive buffer size that get()
        // asks of libcurl, since the chunk that crosses kBlock is appended whole.
        pending_.reserve(kBlock + 64 * 1024);
        changed_.notify_all();
    }

    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

    void run() {
        for (;;) {
            std::string block;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !queue_.empty() || closed_; });
                // Empty here implies closed_, so blocks queued before close() are still checked.
                if (queue_.empty()) return;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            changed_.notify_all();
            check_->update(reinterpret_cast<const unsigned char*>(block.data()), block.size());
        }
    }

    std::unique_ptr<SignatureCheck> check_;
    std::string pending_;  // the receiver's side only
    // Guards queue_ and closed_. check_ needs no lock: the thread alone uses it until finish() has
    // joined.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    std::thread thread_;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int compare_versions(const context::SemVer& a, const context::SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    if (a.pre.empty() || b.pre.empty()) {
        if (a.pre.empty() == b.pre.empty()) return 0;
        return a.pre.empty() ? 1 : -1;  // a release outranks its pre-releases
    }
    return compare_pre(a.pre, b.pre);
}

tw::Result<std::optional<Release>> check(const Settings& s) {
    std::vector<std::string> urls;
    const std::string current = s.current_version.to_string();
    // Every endpoint is expanded and tested before the first request, so one insecure entry
    // refuses the whole check even if an earlier one would have answered.
    for (const auto& t : s.endpoints) {
        std::string url = context::expand_endpoint(t, kTarget, kArch, current);
        if (!http::is_https(url)) return tw::Error{std::string(kInsecureEndpoint)};
        urls.push_back(std::move(url));
    }
    if (urls.empty()) return failed(kCheckFailed, "no update endpoint is configured");

    std::string last_error;
    // A failed request, an unreadable manifest or one without our package moves on to the next
    // endpoint, and only the last cause is kept. A 204 or a manifest that is not newer counts as
    // an answer and ends the loop.
    for (const auto& url : urls) {
        http::Limits limits;
        limits.max_bytes = s.max_manifest_bytes;
        limits.connect_timeout = s.connect_timeout;
        limits.stall_timeout = s.stall_timeout;
        limits.total_timeout = s.check_timeout;
        limits.extra_ca_file = s.extra_ca_file;
        limits.user_agent = user_agent(s);
        std::string body;
        http::Handlers handlers;
        handlers.head = [](const http::Head& head) -> tw::Status {
            if (head.status == 200 || head.status == 204) return {};
            return tw::Error{"the update server answered with HTTP status " + std::to_string(head.status)};
        };
        handlers.body = [&body](std::string_view chunk) -> tw::Status {
            body.append(chunk);
            return {};
        };
        auto head = http::get(url, limits, handlers);
        if (!head.ok()) {
            last_error = head.error();
            continue;
        }
        if (head->status == 204) return std::optional<Release>();
        bool newer = false;
        auto release = release_from(body, s, newer);
        if (!release.ok()) {
            last_error = release.error();
            continue;
        }
        if (!newer) return std::optional<Release>();
        return std::optional<Release>(std::move(*release));
    }
    return failed(kCheckFailed, last_error);
}

// Takes ownership of fd, which the destructor closes; a file from download() has no name by then,
// so closing it frees the space.
Package::Package(int fd, std::uint64_t size, std::shared_ptr<const Release> release,
                 std::optional<Checked> checked)
    : fd_(fd), size_(size), release_(std::move(release)), checked_(std::move(checked)) {}

Package::~Package() {
    if (fd_ >= 0) ::close(fd_);
}

tw::Result<std::shared_ptr<Package>> download(const Settings& s, std::shared_ptr<const Release> release,
                                              const ProgressHandler& progress) {
    if (!http::is_https(release->url)) {
        return failed(kDownloadFailed, "the package address is not an HTTPS address: " + release->url);
    }
    const fs::path dir = s.download_dir.empty() ? fs::temp_directory_path() : s.download_dir;
    auto fd = anonymous_file(dir);
    if (!fd.ok()) return failed(kDownloadFailed, fd.error());
    Fd file{*fd};

    // No total time-out is set: a large package may take long while data keeps coming, and
    // stall_timeout ends a transfer that stands still.
    http::Limits limits;
    limits.max_bytes = s.max_package_bytes;
    limits.connect_timeout = s.connect_timeout;
    limits.stall_timeout = s.stall_timeout;
    limits.extra_ca_file = s.extra_ca_file;
    limits.user_agent = user_agent(s);
    // A signature that cannot even be read is reported by install(), which reads it again.
    std::optional<BackgroundCheck> check;
    if (auto begun = SignatureCheck::begin(s.pubkey, release->signature); begun.ok()) {
        check.emplace(std::move(*begun));
    }
    std::uint64_t size = 0;
    http::Handlers handlers;
    handlers.head = [&](const http::Head& head) -> tw::Status {
        if (head.status != 200) {
            return tw::Error{"the server answered with HTTP status " + std::to_string(head.status)};
        }
        if (progress) progress(Progress{Progress::Kind::Started, head.content_length, 0});
        return {};
    };
    handlers.body = [&](std::string_view chunk) -> tw::Status {
        auto st = write_all(file.fd, chunk);
        if (!st.ok()) return tw::Error{"could not write the package to " + dir.string() + ": " + st.error()};
        size += chunk.size();
        if (check) check->push(chunk);
        if (progress) progress(Progress{Progress::Kind::Progress, std::nullopt, chunk.size()});
        return {};
    };
    auto head = http::get(release->url, limits, handlers);
    if (!head.ok()) return failed(kDownloadFailed, head.error());
    if (head->content_length && *head->content_length != size) {
        return failed(kDownloadFailed, "the connection closed after " + std::to_string(size) + " of " +
                                           std::to_string(*head->content_length) + " bytes");
    }
    std::optional<Package::Checked> checked;
    // Has to come before release is moved into the Package. A failed check does not fail the
    // download: its result travels with the package and install() refuses on it.
    if (check) checked = Package::Checked{s.pubkey, release->signature, check->finish()};
    if (progress) progress(Progress{Progress::Kind::Finished, std::nullopt, 0});
    auto package = std::make_shared<Package>(file.fd, size, std::move(release), std::move(checked));
    // From here the Package closes the descriptor, so file must forget it; otherwise the returned
    // package would hold a closed one.
    file.fd = -1;
    return package;
}

tw::Status install(const Settings& s, const Package& package) {
    // The result from the download counts only for the same key and signature text. With another
    // key in the settings, or no check made, the package is read again from its descriptor.
    const auto& checked = package.checked();
    auto verified = checked && checked->pubkey == s.pubkey && checked->signature == package.release()->signature
                        ? checked->result
                        : verify_signature(s.pubkey, package.release()->signature, package.fd());
    if (!verified.ok()) return failed(kInstallFailed, verified.error());

    const fs::path& target = s.executable;
    if (target.empty()) return failed(kInstallFailed, "the running program's file cannot be located");
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string name = target.filename().string();
    // Later steps use this descriptor with plain names, so they stay in one directory even if its
    // path changes meanwhile. It also keeps the temporary file on the executable's file system,
    // which renameat() requires.
    Fd dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir_fd.fd < 0) {
        return failed(kInstallFailed, "could not open " + dir.string() + ": " + tw::text::os_error(errno));
    }
    InstallLock lock(dir_fd.fd);

    struct stat old {};
    if (::fstatat(dir_fd.fd, name.c_str(), &old, 0) != 0) {
        return failed(kInstallFailed, "could not read " + target.string() + ": " + tw::text::os_error(errno));
    }
    const std::string temp_prefix = "." + name + ".";
    // Has to run after the lock is taken and before our own temporary file exists, whose name
    // matches the same pattern.
    sweep_leftovers(dir_fd.fd, temp_prefix);
    const std::string temp = temp_prefix + std::to_string(::getpid()) + "." + random_hex() + ".update";

    Fd out{::openat(dir_fd.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700)};
    if (out.fd < 0) {
        return failed(kInstallFailed, "could not write beside " + target.string() + ": " + tw::text::os_error(errno));
    }
    // For failures while out is open. Callers build the cause, with errno in it, before the call,
    // so the close and unlink here cannot change the reported error.
    const auto abandon = [&](const std::string& cause) {
        ::close(out.fd);
        out.fd = -1;
        ::unlinkat(dir_fd.fd, temp.c_str(), 0);
        return failed(kInstallFailed, cause);
    };
    auto copied = copy_package(package, out.fd);
    if (!copied.ok()) return abandon("could not write beside " + target.string() + ": " + copied.error());
    // Keep the old file's owner where we may (running as root), then its mode.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(out.fd, old.st_uid, old.st_gid);
    // Set after the ownership because a change of owner can clear the set-user-ID and set-group-ID
    // bits.
    if (::fchmod(out.fd, old.st_mode & 07777) != 0) {
        return abandon("could not set the mode of the new " + target.string() + ": " + tw::text::os_error(errno));
    }
    // The data must be on disk before the rename, else a crash could leave the executable's name
    // on an incomplete file.
    if (::fsync(out.fd) != 0) {
        return abandon("could not write beside " + target.string() + ": " + tw::text::os_error(errno));
    }
    // close() can still report a delayed write error. out.fd is cleared either way, as Linux
    // releases the descriptor even then and a second close could hit one reused by another thread.
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) {
        const int e = errno;
        ::unlinkat(dir_fd.fd, temp.c_str(), 0);
        return failed(kInstallFailed, "could not write beside " + target.string() + ": " + tw::text::os_error(e));
    }
    // Runs with the install lock held, so a callback that starts another install and waits for it
    // would never return.
    if (s.before_replace) s.before_replace();
    // The rename swaps the name in one step: whoever opens the executable finds the old file or
    // the new one, and the running process keeps its old file.
    if (::renameat(dir_fd.fd, temp.c_str(), dir_fd.fd, name.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(dir_fd.fd, temp.c_str(), 0);
        return failed(kInstallFailed, "could not replace " + target.string() + ": " + tw::text::os_error(e));
    }
    ::fsync(dir_fd.fd);
    return {};
}

}  // namespace tw::platform::services::updater
