/*
 * Builds what updater tests need around a real HTTPS exchange: a short-lived certificate chain, a
 * signing key pair, a local Python server, and the manifest text to serve. The certificates are
 * made by the first call that needs them and shared by the whole process, while keys and servers
 * have their own directories. Test and server communicate through files: routes are written as
 * JSON for the server, and requests are read back from a log. External tools run through one
 * helper that turns failure into an exception, so a broken setup stops a test early.
 */
#include "update_fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "core/process.hpp"

namespace tw::test_support::updater {

// Permissions are set after writing and replace the old mode outright, so the result is exactly
// the mode given, whatever the umask.
void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
    tw::test_support::write_file(path, content);
    fs::permissions(path, mode);
}

// Directory iteration has no defined order, so the names are sorted to let tests compare the whole
// list.
std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns standard output alone; standard error appears only in the exception text when the
// program exits unsuccessfully.
std::string run(const std::string& program, const std::vector<std::string>& args) {
    tw::process::Options options;
    options.timeout = std::chrono::seconds(60);
    auto out = tw::process::run(program, args, options);
    if (!out.ok()) throw std::runtime_error(program + " could not start: " + out.error());
    if (!out->success()) throw std::runtime_error(program + " failed (" + out->status_text() + "): " + out->err);
    return out->out;
}

const Tls& tls() {
    // Declared before the certificates, so the directory exists when they are made and the
    // returned paths stay valid until the process exits.
    static const TempDir dir;
    static const Tls made = [] {
        const fs::path d = dir.path();
        Tls t{d / "ca.pem", d / "server.pem", d / "server.key"};
        run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", (d / "ca.key").string(), "-out", t.ca.string(), "-days", "2",
                        "-subj", "/CN=Tidewick update test CA", "-addext",
                        "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
        run("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", t.key.string(), "-out", (d / "server.csr").string(), "-subj",
                        "/CN=localhost"});
        write_file(d / "server.ext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                   "extendedKeyUsage=serverAuth\n");
        run("openssl", {"x509", "-req", "-in", (d / "server.csr").string(), "-CA", t.ca.string(),
                        "-CAkey", (d / "ca.key").string(), "-CAcreateserial", "-out", t.cert.string(),
                        "-days", "2", "-extfile", (d / "server.ext").string()});
        return t;
    }();
    return made;
}

Keys::Keys() : dir_("tw-update-keys") {
    // -W creates the key without a password, so signing never stops at a prompt.
    run("minisign", {"-G", "-W", "-p", (dir_.path() / "key.pub").string(), "-s",
                     (dir_.path() / "key.sec").string()});
}

std::string Keys::pubkey_setting() const {
    // Encodes the whole public key file, comment line included; -w0 keeps the result on one line.
    return run("base64", {"-w0", (dir_.path() / "key.pub").string()});
}

// Each call reuses the same signature file, so the text is returned by value and earlier results
// stay intact.
std::string Keys::sign(const fs::path& file, bool legacy, const std::string& trusted_comment) const {
    const fs::path sig = dir_.path() / "last.minisig";
    std::vector<std::string> args = {"-S", "-s", (dir_.path() / "key.sec").string(), "-m", file.string(),
                                     "-x", sig.string(), "-t", trusted_comment};
    if (legacy) args.push_back("-l");
    run("minisign", args);
    return read_file(sig);
}

UpdateServer::UpdateServer() {
    const Tls& t = tls();
    // Writing a first route creates the routes file before the server is started with its path.
    route("/", {{"status", 404}});
    write_file(dir_.path() / "requests.log", "");
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the server. If it inherited the write end
    // of its own stdin, closing ours would never give it end-of-file. dup2 clears the flag on
    // descriptors 0 and 1.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::vector<std::string> argv = {"python3", TW_UPDATE_SERVER, "--cert", t.cert.string(), "--key",
                                           t.key.string(), "--routes", (dir_.path() / "routes.json").string(),
                                           "--log", (dir_.path() / "requests.log").string()};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_ = in_pipe[1];
    // The server prints its ports once it listens. Python with its TLS module can take many
    // seconds to start on a busy machine; a signal that interrupts the wait is not an answer.
    std::string line;
    pollfd p{out_pipe[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        // Waiting in one-second slices lets the loop recheck the deadline even when nothing
        // arrives.
        const int ready = ::poll(&p, 1, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        char buf[256];
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the server closed its output, usually by exiting; the parse below then
        // reports whatever was read.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    std::istringstream fields(line);
    std::string word;
    // The HTTPS port comes first: "PORTS 4433 8080" gives 4433 for HTTPS and 8080 for HTTP.
    fields >> word >> https_port_ >> http_port_;
    if (word != "PORTS" || https_port_ == 0) throw std::runtime_error("the update server did not start: " + line);
}

// Closing stdin signals the end to the server, which then gets about one second (50 checks, 20 ms
// apart) to exit before it is killed. Either way it is reaped, leaving no zombie.
UpdateServer::~UpdateServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
        int status = 0;
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
            ::usleep(20000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
}

std::string UpdateServer::https(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

std::string UpdateServer::http(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

// The file is written under another name and renamed over the old one, so a server reading at that
// moment sees either the old table or the new one, never half of it. Setting an existing path
// replaces its route.
void UpdateServer::route(const std::string& path, tw::json::Json r) {
    routes_[path] = std::move(r);
    const fs::path file = dir_.path() / "routes.json";
    write_file(dir_.path() / "routes.json.new", routes_.dump());
    fs::rename(dir_.path() / "routes.json.new", file);
}

// The log is created empty before the server starts, so this gives an empty list when nothing has
// been requested.
std::vector<std::string> UpdateServer::requests() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_.path() / "requests.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Compares text with a pattern in which each "…" stands for any run of characters, even none.
// Without one, the texts must be equal.
bool matches(const std::string& text, const std::string& expected) {
    const std::string gap = "…";
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const auto at = expected.find(gap, start);
        parts.push_back(expected.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + gap.size();
    }
    if (parts.size() == 1) return text == expected;
    if (!text.starts_with(parts.front())) return false;
    std::size_t pos = parts.front().size();
    // Middle parts are taken at their earliest position, which leaves the most room for later
    // ones. With "a…b…c" and "a1b2c", pos goes from 1 to 3 after "b", and "c" must then end the
    // text.
    for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
        pos = text.find(parts[i], pos);
        if (pos == std::string::npos) return false;
        pos += parts[i].size();
    }
    // The length check stops the last part from reusing characters already matched: "ab…bc" must
    // not match "abc", since 3 is less than 2 + 2.
    return text.size() >= pos + parts.back().size() && text.ends_with(parts.back());
}

// Values go in unchecked, so a test can also build a manifest with a wrong signature or a
// malformed version.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& notes, const std::string& date) {
    tw::json::Json m = {{"version", version},
                        {"notes", notes},
                        {"pub_date", date},
                        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    return m.dump();
}

}  // namespace tw::test_support::updater
