// Test support of the self-update tests: a test certificate authority made
// with openssl, minisign key pairs made with the minisign tool, and the stand-in update server
// (update_server.py) over TLS and plain HTTP on the loopback interface.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "test_support/files.hpp"
#include "test_support/temp.hpp"

namespace tw::test_support::updater {

namespace fs = std::filesystem;

using tw::test_support::read_file;
using tw::test_support::TempDir;

// Writes the file and gives it the mode.
void write_file(const fs::path& path, std::string_view content, fs::perms mode = fs::perms(0644));
// The names in a directory, sorted.
std::vector<std::string> list_dir(const fs::path& dir);

// Runs a program (found through PATH) and returns its standard output; throws with its standard
// error when it cannot start or fails.
std::string run(const std::string& program, const std::vector<std::string>& args);

// A certificate authority and a server certificate for 127.0.0.1 and localhost signed by it,
// made once per test process.
struct Tls {
    fs::path ca;    // the authority's certificate (PEM): trust it to reach the server
    fs::path cert;  // the server's certificate
    fs::path key;   // the server's key
};
const Tls& tls();

// A minisign key pair in a directory of its own.
class Keys {
public:
    Keys();
    // The public-key setting: base64 of the public-key file.
    std::string pubkey_setting() const;
    // Signs a file; returns the text of the signature file ("ED" form, or "Ed" when legacy).
    std::string sign(const fs::path& file, bool legacy = false,
                     const std::string& trusted_comment = "timestamp:1700000000\tfile:package") const;

private:
    TempDir dir_;
};

// The stand-in update server, started in its own directory; stopped on destruction.
class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    std::string https(std::string_view path) const;  // "https://127.0.0.1:PORT" + path
    std::string http(std::string_view path) const;   // "http://127.0.0.1:PORT" + path
    // Sets the answer for one path (see update_server.py for the route's members).
    void route(const std::string& path, tw::json::Json route);
    // "<scheme> <path>" of every request received so far.
    std::vector<std::string> requests() const;
    const fs::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    tw::json::Json routes_ = tw::json::Json::object();
    pid_t pid_ = -1;
    int stdin_ = -1;
    int https_port_ = 0;
    int http_port_ = 0;
};

// Whether text is the expected one, where each "…" in the expected text stands for any run of
// characters (a port number, a key id, a parser's detail).
bool matches(const std::string& text, const std::string& expected);

// A manifest text offering `version` with a package at url and its signature.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature,
                     const std::string& notes = "Fixes", const std::string& date = "2025-06-01T12:00:00Z");

}  // namespace tw::test_support::updater
