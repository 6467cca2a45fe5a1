#include "test_support/sandbox.hpp"

#include <stdexcept>
#include <system_error>

#include "core/process.hpp"
#include "test_support/files.hpp"

namespace tw::test_support {

namespace {

// Inside single quotes the shell treats only the quote itself specially, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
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

// The log path is built from dir_ because the parameter has already been moved from, so dir_ must
// be initialised first.
StandIns::StandIns(fs::path dir) : dir_(std::move(dir)), log_(dir_ / ".calls") {
    fs::create_directories(dir_);
    fs::create_directories(state_dir());
    write_file(log_, "");
}

void StandIns::add(const std::string& name, const std::string& body) {
    const fs::path script = dir_ / name;
    std::string text = "#!/bin/sh\n";
    text += "STATE=" + single_quoted(state_dir().string()) + "\n";
    // The record is put together first and appended with one write: stand-ins that run at the
    // same time (a router started in the background beside a new install) would otherwise
    // interleave their fields in the log.
    text += "tw_call_record=$(printf '%s' " + single_quoted(name) + "; for a in \"$@\"; do printf '\\037%s' \"$a\"; done; printf '\\036')\n";
    // Command substitution strips trailing newlines, but the record ends in 036, so a newline at
    // the end of the last argument is kept.
    text += "printf '%s' \"$tw_call_record\" >> " + single_quoted(log_.string()) + "\n";
    text += body;
    text += "\n";
    std::error_code ec;
    // The name may currently be a link to a real program, and writing without removing it would go
    // through the link into that program.
    fs::remove(script, ec);
    write_file(script, text);
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void StandIns::link(const std::string& name) {
    auto real = tw::process::find_in_path(name);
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
        // A record without its end mark is left out.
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

Sandbox::Sandbox()
    : home(root.path() / "home"),
      bin(root.path() / "bin"),
      env("HOME", home.string()) {
    env.set("PATH", bin.dir().string());
    fs::create_directories(home / ".claude");
    bin.link("sh");
}

}  // namespace tw::test_support
