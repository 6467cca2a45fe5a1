// Shared fixtures of the usage statistics tests: a temporary HOME, an injected clock and time
// zone, realistic transcript lines, stand-in programs on PATH and captured standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/time.hpp"
#include "test_support/files.hpp"
#include "test_support/temp.hpp"

namespace tw::usage_stats::testing {

namespace fs = std::filesystem;

using tw::test_support::ScopedEnv;
using tw::test_support::read_file;
using tw::test_support::write_file;

// The machine's time zone for the lifetime of the guard.
class ZoneGuard {
public:
    explicit ZoneGuard(const std::string& zone) {
        env_.emplace("TZ", zone);
        time::reload_zone();
    }
    ~ZoneGuard() {
        env_.reset();
        time::reload_zone();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

// The broken-down form of a civil date and time.
inline std::tm civil(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
}

// An instant given as UTC civil time.
inline time::Instant utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    std::tm tm = civil(y, mo, d, h, mi, s);
    return time::Instant(std::chrono::seconds(::timegm(&tm)) + std::chrono::milliseconds(ms));
}

// An instant given as local civil time in the current zone (not for times a change skips or
// repeats).
inline time::Instant local(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    std::tm tm = civil(y, mo, d, h, mi, s);
    tm.tm_isdst = -1;
    return time::Instant(std::chrono::seconds(std::mktime(&tm)) + std::chrono::milliseconds(ms));
}

// RFC 3339 text of an instant in UTC with milliseconds, as Claude Code writes it.
inline std::string rfc3339(time::Instant t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    const std::time_t s = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm tm{};
    ::gmtime_r(&s, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
    return buf;
}

// Fixes the clock for the lifetime of the guard.
class ClockGuard {
public:
    explicit ClockGuard(time::Instant t) { set(t); }
    ~ClockGuard() { time::set_clock(nullptr); }
    void set(time::Instant t) {
        time::set_clock([t] { return t; });
    }
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
};

inline void set_mtime(const fs::path& path, time::Instant t) {
    const auto ns = t.time_since_epoch().count();
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A temporary HOME (and nothing of the real one: CLAUDE_CONFIG_DIR unset, XDG dirs inside).
class TempHome : public tw::test_support::TempHome {
public:
    TempHome() : tw::test_support::TempHome("tw-usage") {}
    fs::path projects() const { return path() / ".claude" / "projects"; }
    fs::path cache_root() const { return path() / ".claude-code-usage-cache"; }
    fs::path entry(const std::string& key) const { return cache_root() / "aggregated" / (key + ".json"); }
};

// Stand-in programs first on PATH for the lifetime of the guard.
class FakeBin {
public:
    explicit FakeBin(const fs::path& dir) : dir_(dir) {
        const char* path = std::getenv("PATH");
        path_.set("PATH", dir.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
        fs::create_directories(dir_);
    }
    void add(const std::string& name, const std::string& script) {
        tw::test_support::write_executable(dir_ / name, script);
    }
    const fs::path& dir() const { return dir_; }

private:
    fs::path dir_;
    ScopedEnv path_;
};

// Realistic transcript lines.
struct Usage {
    std::uint64_t input = 0, output = 0, creation = 0, read = 0;
};

inline std::string assistant_line(time::Instant t, const std::string& id, Usage u,
                                  const std::string& session = "9f1c1c7e-5d0b-4a61-9c1e-2b7f3a0c1d11") {
    std::ostringstream o;
    o << R"({"parentUuid":"7b0a6f0e-1d2c-4e5f-8a9b-0c1d2e3f4a5b","isSidechain":false,"userType":"external",)"
      << R"("cwd":"/home/dev/project","sessionId":")" << session << R"(","version":"1.0.62","gitBranch":"main",)"
      << R"("message":{"id":"msg_)" << id << R"(","type":"message","role":"assistant",)"
      << R"("model":"claude-sonnet-4-20250514","content":[{"type":"text","text":"I'll update the \"parser\" now.\nDone – 完成 ✓"}],)"
      << R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" << u.input
      << R"(,"cache_creation_input_tokens":)" << u.creation << R"(,"cache_read_input_tokens":)" << u.read
      << R"(,"output_tokens":)" << u.output << R"(,"service_tier":"standard"}},)"
      << R"("requestId":"req_)" << id << R"(","type":"assistant","uuid":"a3c1e2f0-)" << id << R"(",)"
      << R"("timestamp":")" << rfc3339(t) << R"("})";
    return o.str();
}

inline std::string user_line(time::Instant t) {
    return std::string(R"({"parentUuid":null,"isSidechain":false,"userType":"external","cwd":"/home/dev/project",)") +
           R"("sessionId":"9f1c1c7e-5d0b-4a61-9c1e-2b7f3a0c1d11","version":"1.0.62","type":"user",)" +
           R"("message":{"role":"user","content":"fix the \"tests\"\tplease"},"uuid":"u-1","timestamp":")" +
           rfc3339(t) + R"("})";
}

inline std::string summary_line() {
    return R"({"type":"summary","summary":"Refactor the transcript reader","leafUuid":"a3c1e2f0-1"})";
}

}  // namespace tw::usage_stats::testing
