#include "core/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"

namespace tw::files {

namespace {

// Reads the whole file; on failure returns false with errno in *err.
bool read_file(const fs::path& path, std::string& out, int* err) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *err = errno;
        return false;
    }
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
        if (n == 0) break;
        if (errno == EINTR) continue;
        *err = errno;
        ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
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

}  // namespace

Result<std::string> read_all(const fs::path& path) {
    std::string content;
    int err = 0;
    if (!read_file(path, content, &err)) return make_error(text::os_error(err));
    return content;
}

Result<std::string> read_utf8(const fs::path& path) {
    auto content = read_all(path);
    if (!content.ok()) return content;
    if (!text::is_valid_utf8(*content)) return make_error("stream did not contain valid UTF-8");
    return content;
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

Status replace_atomic(const fs::path& path, std::string_view content, std::optional<mode_t> create_mode) {
    fs::path target;
    int err = 0;
    if (!follow_links(absolute_of(path), target, &err)) return make_error(text::os_error(err));

    std::optional<mode_t> keep_mode;
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
        keep_mode = st.st_mode & 07777;
        // A file the user made read-only stays unwritten, as a plain write into it would: the
        // rename below would otherwise replace it whenever the directory is writable.
        if (::access(target.c_str(), W_OK) != 0) return make_error(text::os_error(errno));
    } else if (errno != ENOENT) {
        return make_error(text::os_error(errno));
    }

    const fs::path dir = target.parent_path();
    const std::string base = target.filename().string();
    // New files get create_mode through open(), so the process umask applies as for any new file.
    const mode_t open_mode = create_mode.value_or(0644);

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / ("." + base + "." + random_suffix() + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, open_mode);
        if (fd < 0 && errno != EEXIST && errno != EINTR) return make_error(text::os_error(errno));
    }
    if (fd < 0) return make_error(text::os_error(EEXIST));

    auto fail = [&](int e) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return make_error(text::os_error(e));
    };

    if (!write_all(fd, content)) return fail(errno);
    if (keep_mode && ::fchmod(fd, *keep_mode) != 0) return fail(errno);
    if (::fsync(fd) != 0) return fail(errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) return fail(errno);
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

Status edit_locked(const fs::path& path, const Editor& edit, std::optional<mode_t> create_mode) {
    auto lock = lock_path(path);
    std::optional<std::string> current;
    {
        std::string content;
        int err = 0;
        if (read_file(path, content, &err)) {
            current = std::move(content);
        } else if (err != ENOENT) {
            return make_error(text::os_error(err));
        }
    }
    Result<std::optional<std::string>> next = edit(current);
    if (!next.ok()) return std::move(next).take_error();
    if (!next->has_value()) return Status::success();
    return replace_atomic(path, **next, create_mode);
}

}  // namespace tw::files
