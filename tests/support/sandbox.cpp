#include "test_support/sandbox.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

#include "core/process.hpp"

namespace tw::test {

namespace {

std::string single_quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tw-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Directories the tests made unreadable must become readable again to be removed.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

StandIns::StandIns(fs::path dir) : dir_(std::move(dir)), log_(dir_ / ".calls") {
    fs::create_directories(dir_);
    fs::create_directories(state_dir());
    write_file(log_, "");
}

void StandIns::add(const std::string& name, const std::string& body) {
    const fs::path script = dir_ / name;
    std::string text = "#!/bin/sh\n";
    text += "STATE=" + single_quoted(state_dir().string()) + "\n";
    text += "{ printf '%s' " + single_quoted(name) + "; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\036'; } >> " +
            single_quoted(log_.string()) + "\n";
    text += body;
    text += "\n";
    std::error_code ec;
    fs::remove(script, ec);
    write_file(script, text);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void StandIns::link(const std::string& name) {
    auto real = process::find_in_path(name);
    if (!real) {
        // The stand-in directory may already be PATH: look in the usual places.
        for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
            if (fs::exists(fs::path(dir) / name)) {
                real = (fs::path(dir) / name).string();
                break;
            }
        }
    }
    if (!real) throw std::runtime_error("program not found: " + name);
    std::error_code ec;
    fs::remove(dir_ / name, ec);
    fs::create_symlink(*real, dir_ / name);
}

void StandIns::remove(const std::string& name) {
    std::error_code ec;
    fs::remove(dir_ / name, ec);
}

std::vector<std::vector<std::string>> StandIns::calls() const {
    std::vector<std::vector<std::string>> out;
    const std::string log = read_file(log_);
    std::size_t start = 0;
    while (start < log.size()) {
        std::size_t end = log.find('\036', start);
        if (end == std::string::npos) break;
        std::vector<std::string> call;
        std::string record = log.substr(start, end - start);
        std::size_t field_start = 0;
        for (;;) {
            std::size_t sep = record.find('\037', field_start);
            call.push_back(record.substr(field_start, sep == std::string::npos ? std::string::npos : sep - field_start));
            if (sep == std::string::npos) break;
            field_start = sep + 1;
        }
        out.push_back(std::move(call));
        start = end + 1;
    }
    return out;
}

std::vector<std::vector<std::string>> StandIns::calls_of(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : calls()) {
        if (!call.empty() && call[0] == name) out.push_back(call);
    }
    return out;
}

// Every record of the configuration subsystem goes under this target.
const std::string kConfigTarget = "tidewick_lib::ccr";

LogCapture::LogCapture() {
    log::set_max_level(log::Level::Debug);
    id_ = log::add_sink([this](const log::Record& record) {
        std::lock_guard<std::mutex> guard(mutex_);
        records_.push_back(record);
    });
}

LogCapture::~LogCapture() {
    log::remove_sink(id_);
    log::set_max_level(log::Level::Info);
}

std::vector<log::Record> LogCapture::records() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
}

bool LogCapture::has(log::Level level, const std::string& message) const {
    for (const auto& r : records()) {
        if (r.level == level && r.target == kConfigTarget && r.message == message) return true;
    }
    return false;
}

bool LogCapture::has_prefix(log::Level level, const std::string& prefix) const {
    for (const auto& r : records()) {
        if (r.level == level && r.target == kConfigTarget && r.message.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

std::string LogCapture::dump() const {
    std::string out;
    for (const auto& r : records()) {
        out += std::string(log::level_name(r.level)) + " " + r.target + " " + r.message + "\n";
    }
    return out;
}

bool LogCapture::wait_for_prefix(const std::string& prefix, int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : records()) {
            if (r.message.rfind(prefix, 0) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

Sandbox::Sandbox()
    : home(root.path() / "home"),
      bin(root.path() / "bin"),
      home_env("HOME", home.string()),
      path_env("PATH", bin.dir().string()) {
    fs::create_directories(home / ".claude");
    bin.link("sh");
}

bool wait_for_file(const fs::path& path, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (fs::exists(path, ec)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace tw::test
