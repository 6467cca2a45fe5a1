// The self-update steps against the stand-in update server over TLS: check, download, signature
// verification and the replacement of the program file.
#include <fcntl.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sodium.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/services/updater.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = tw::platform::services::updater;
using namespace tw::test_support::updater;
using tw::json::Json;

// Calls the updater's steps directly, without the service layer: comparing versions, checking a
// manifest, downloading a package, verifying its signature and replacing the program. Each fixture
// has its own server, key pair, program directory and download directory, and settings() ties them
// together; a test changes its copy of the settings or the server's routes to bring about one
// condition. Many tests are tables whose cases pair a route or signature with the exact error
// text. The failing installs also compare the program with its old content, since a refusal must
// change nothing. The path below is what the endpoint template expands to for version 0.4.0.
constexpr const char* kManifestPath = "/updates/linux-x86_64/0.4.0";

// The same length and seed give the same bytes on every run, so a failure can be repeated; tests
// pass different seeds where two contents must differ. Each byte is the low 8 bits of one draw.
std::string random_bytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The encoded length from libsodium includes a terminating NUL: 3 bytes need 4 characters and the
// NUL, 5 in all. The resize to strlen drops that NUL, which would otherwise become part of the
// string.
std::string to_base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Decoded data is never longer than its base64 text, so text.size() is room enough, and len then
// gives the real size. No characters are ignored, so a line break inside the text makes it throw;
// callers pass one line or one unbroken value.
std::string from_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        throw std::runtime_error("not base64: " + text);
    }
    out.resize(len);
    return out;
}

// pread takes its own offset, so the whole file is read from byte 0 wherever the descriptor
// stands, and its position is not moved.
std::string fd_content(int fd) {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// A package file opened for install(), as download() would hand it over.
std::shared_ptr<u::Package> package_from(const fs::path& file, const std::string& signature) {
    // No download runs for a package built this way, so there is no earlier signature result for
    // install to lean on. The descriptor goes to the Package and is not closed here. The signature
    // is stored as given, which lets a test pair any text with any file.
    auto release = std::make_shared<u::Release>();
    release->version = "0.5.0";
    release->url = "https://127.0.0.1/package";
    release->signature = signature;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string());
    return std::make_shared<u::Package>(fd, fs::file_size(file), release);
}

// app_dir, program and downloads are built from box and rely on being declared after it. The
// program gets a directory of its own so that a listing of app_dir shows at once whether an
// install left anything behind; package files are kept elsewhere.
class UpdaterTest : public ::testing::Test {
protected:
    UpdateServer server;
    Keys keys;
    TempDir box;
    fs::path app_dir = box.path() / "app";
    fs::path program = app_dir / "tidewick";
    fs::path downloads = box.path() / "downloads";

    void SetUp() override {
        fs::create_directories(app_dir);
        fs::create_directories(downloads);
        // Mode 0751 is unusual on purpose of the comparison: a replacement that took default
        // permissions, or those of the package file, would not end up with it.
        write_file(program, "old program", fs::perms(0751));
    }

    u::Settings settings() const {
        u::Settings s;
        s.endpoints = {server.https("/updates/{{target}}-{{arch}}/{{current_version}}")};
        s.pubkey = keys.pubkey_setting();
        s.current_version = *tw::platform::context::parse_semver("0.4.0");
        s.executable = program;
        s.extra_ca_file = tls().ca.string();
        // One second keeps the stall cases short; their routes pause for 3 seconds, well past this
        // limit.
        s.stall_timeout = std::chrono::seconds(1);
        s.download_dir = downloads;
        return s;
    }

    // Puts a package on the server under `path` and returns its signature.
    std::string publish(const std::string& path, const std::string& content, bool legacy = false) {
        // The counter gives each published package a file of its own, so publishing again on the
        // same path does not overwrite the file an earlier route served.
        const fs::path file = server.dir() / ("package" + std::to_string(next_++));
        write_file(file, content);
        server.route(path, {{"file", file.string()}});
        return keys.sign(file, legacy);
    }

    // Builds by hand what a check would have returned, so download tests can choose the address
    // and the signature without a manifest.
    std::shared_ptr<const u::Release> release_for(const std::string& url, const std::string& signature) {
        auto r = std::make_shared<u::Release>();
        r->version = "0.5.0";
        r->current_version = "0.4.0";
        r->url = url;
        r->signature = signature;
        return r;
    }

private:
    int next_ = 0;
};

// ---- versions ----

TEST(Versions, PrecedenceFollowsSemanticVersioning) {
    // Each version ranks below the next one.
    const char* ordered[] = {"0.3.9",         "0.4.0-alpha",  "0.4.0-alpha.1", "0.4.0-alpha.beta",
                             "0.4.0-beta",    "0.4.0-beta.2", "0.4.0-beta.11", "0.4.0-rc.1",
                             "0.4.0",         "0.4.1",        "0.10.0",        "1.0.0"};
    // Comparing neighbours in both directions covers 11 pairs of the 12 versions. The list
    // includes pairs that a plain text comparison gets wrong: beta.2 before beta.11, and 0.4.1
    // before 0.10.0.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        const auto a = *tw::platform::context::parse_semver(ordered[i]);
        const auto b = *tw::platform::context::parse_semver(ordered[i + 1]);
        EXPECT_LT(u::compare_versions(a, b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(u::compare_versions(b, a), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    // Build metadata does not count in the comparison, so a rebuilt 0.4.0 is not offered as an
    // update.
    EXPECT_EQ(u::compare_versions(*tw::platform::context::parse_semver("0.4.0+build.7"),
                                  *tw::platform::context::parse_semver("0.4.0")),
              0);
}

// ---- check ----

TEST_F(UpdaterTest, CheckFindsNothingNewerOnThisBuildsPath) {
    // The last three manifests have no package for this target and still count as success: the
    // version is judged first, and a missing package matters only once the version is newer.
    // CheckFailuresNameTheStep has the opposite case with 0.5.0.
    struct Case {
        const char* what;
        Json route;
    } cases[] = {
        {"no content", {{"status", 204}}},
        {"the same version", {{"body", manifest("0.4.0", "https://x/p", "sig")}}},
        {"an older version", {{"body", manifest("0.3.9", "https://x/p", "sig")}}},
        {"a pre-release of this version", {{"body", manifest("0.4.0-rc.1", "https://x/p", "sig")}}},
        {"this version with build metadata", {{"body", manifest("0.4.0+build.5", "https://x/p", "sig")}}},
        {"an older version without a package for this target",
         {{"body", R"({"version":"0.1.0","platforms":{}})"}}},
        {"the same version without platforms",
         {{"body", R"({"version":"0.4.0","notes":"Nothing new","pub_date":"2025-06-01T12:00:00Z"})"}}},
        {"an older version without platforms", {{"body", R"({"version":"0.3.0"})"}}},
    };
    for (const auto& c : cases) {
        server.route(kManifestPath, c.route);
        auto r = u::check(settings());
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        // Success with an empty optional means that nothing newer exists; a failed check would
        // have stopped at the assertion before.
        EXPECT_FALSE(r->has_value()) << c.what;
    }
    // The server's log grows over the whole loop, so 8 cases must leave exactly 8 requests, all
    // for the manifest: no retries and no package fetched.
    EXPECT_EQ(server.requests(), std::vector<std::string>(std::size(cases), std::string("https ") + kManifestPath));
}

TEST_F(UpdaterTest, CheckOffersANewerVersionWithItsDetails) {
    // Through a redirect to another HTTPS address, which is followed.
    server.route(kManifestPath, {{"status", 302}, {"location", server.https("/moved")}});
    server.route("/moved", {{"body", manifest("0.5.0-beta.1", "https://example.invalid/p", "SIG", "Notes here",
                                              "2025-06-01T12:00:00Z")}});
    auto r = u::check(settings());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    // The first star unwraps the result and the second the optional inside it, so both assertions
    // above have to come first.
    const u::Release& release = **r;
    EXPECT_EQ(release.version, "0.5.0-beta.1");
    EXPECT_EQ(release.current_version, "0.4.0");
    EXPECT_EQ(release.date, "2025-06-01T12:00:00Z");
    EXPECT_EQ(release.notes, "Notes here");
    // The host lies under the reserved .invalid domain and cannot be resolved, which shows that a
    // check reports the package address without contacting it.
    EXPECT_EQ(release.url, "https://example.invalid/p");
    EXPECT_EQ(release.signature, "SIG");

    // Notes and date may be left out.
    server.route("/moved", {{"body", R"({"version":"0.4.1","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"S"}}})"}});
    r = u::check(settings());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->date, std::nullopt);
    EXPECT_EQ((*r)->notes, std::nullopt);
}

TEST_F(UpdaterTest, CheckFailuresNameTheStep) {
    const std::string p = "Failed to check for updates: ";
    // Column 16 in the missing-version case is the length of the manifest {"platforms":{}}, where
    // the parser reaches the closing brace. The two oversized bodies are the same 2002 bytes; with
    // a length announced the check refuses at the header, without one it refuses while reading.
    struct Case {
        const char* what;
        Json route;
        std::string error;  // see matches()
    } cases[] = {
        {"server error", {{"status", 500}, {"body", "oops"}}, p + "the update server answered with HTTP status 500"},
        {"not found", {{"status", 404}}, p + "the update server answered with HTTP status 404"},
        {"not JSON", {{"body", "<html>"}}, p + "the update manifest cannot be read: …"},
        {"no version", {{"body", R"({"platforms":{}})"}}, p + "the update manifest cannot be read: missing field `version` at line 1 column 16"},
        {"bad version", {{"body", R"({"version":"5","platforms":{}})"}},
         p + "the update manifest's version is not valid: invalid version `5`: expected major.minor.patch"},
        {"no package for this target",
         {{"body", R"({"version":"0.5.0","platforms":{"darwin-x86_64":{"url":"https://h/p","signature":"S"}}})"}},
         p + "the update manifest offers version 0.5.0 but no package for linux-x86_64"},
        {"a newer version without platforms", {{"body", R"({"version":"0.5.0","notes":"New"})"}},
         p + "the update manifest offers version 0.5.0 but no package for linux-x86_64"},
        {"larger than announced cap", {{"body", std::string(2000, ' ') + "{}"}},
         p + "the server announced more than the limit of 1000 bytes"},
        {"larger than the cap, length not announced", {{"body", std::string(2000, ' ') + "{}"}, {"length", nullptr}},
         p + "the response is larger than the limit of 1000 bytes"},
        {"redirect to plain HTTP", {{"status", 301}, {"location", server.http("/plain")}},
         p + "the server redirected to an address that is not HTTPS: " + server.http("/plain")},
        {"stalls", {{"body", "{}"}, {"stall", 3}}, p + "no data arrived from 127.0.0.1:… for 1 s"},
    };
    for (const auto& c : cases) {
        server.route(kManifestPath, c.route);
        auto s = settings();
        // The limit has to be above the small manifests of the other cases and below the 2002
        // bytes of the oversized ones.
        s.max_manifest_bytes = 1000;
        auto r = u::check(s);
        ASSERT_FALSE(r.ok()) << c.what;
        // The expected texts have a … where the wording or the port number is not fixed, so they
        // are matched as patterns rather than compared for equality.
        EXPECT_PRED2(matches, r.error(), c.error) << c.what;
    }
    // Nothing ever reached the plain-HTTP listener.
    for (const auto& req : server.requests()) EXPECT_TRUE(req.starts_with("https ")) << req;
}

TEST_F(UpdaterTest, CheckRefusesAPlainHttpEndpointBeforeConnecting) {
    // A working HTTPS route with a newer version is in place, so the error can only come from
    // looking at the addresses, and the empty request log at the end shows that this happens
    // before any connection.
    server.route(kManifestPath, {{"body", manifest("0.5.0", "https://h/p", "S")}});
    // The second list has its scheme in capitals: it must be recognised as plain HTTP all the
    // same.
    const std::vector<std::vector<std::string>> endpoint_lists = {
        {server.http("/updates/{{target}}-{{arch}}/{{current_version}}")},
        {"HTTP://127.0.0.1/{{current_version}}"},
        // One plain endpoint among HTTPS ones refuses the whole check, before any of them is asked.
        {server.https("/updates/{{target}}-{{arch}}/{{current_version}}"), server.http("/x")},
    };
    for (const auto& endpoints : endpoint_lists) {
        auto s = settings();
        s.endpoints = endpoints;
        auto r = u::check(s);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "The configured updater endpoint must use a secure protocol like `https`.");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdaterTest, CheckTriesTheNextEndpointAfterAFailure) {
    server.route("/down", {{"status", 503}});
    server.route(kManifestPath, {{"body", manifest("0.5.0", "https://h/p", "S")}});
    auto s = settings();
    // The failing endpoint goes in front of the working one, so finding the update proves that the
    // 503 did not end the check.
    s.endpoints.insert(s.endpoints.begin(), server.https("/down"));
    auto r = u::check(s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->has_value());
}

TEST_F(UpdaterTest, CheckVerifiesTheServersCertificate) {
    server.route(kManifestPath, {{"status", 204}});
    auto s = settings();
    // The server would answer 204 to a client that accepted its certificate, so an error here
    // means that the connection itself was refused.
    s.extra_ca_file.clear();  // the system's authorities only: the test authority is not among them
    auto r = u::check(s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Failed to check for updates: the certificate of 127.0.0.1:")) << r.error();
    EXPECT_NE(r.error().find("is not trusted: "), std::string::npos) << r.error();
}

// ---- download ----

TEST_F(UpdaterTest, DownloadStreamsThePackageWithProgressInOrder) {
    // 3145745 bytes: 17 more than a whole 3 MiB, so the last piece does not fill a round-sized
    // buffer.
    const std::string content = random_bytes(3 * 1024 * 1024 + 17);
    for (bool announced : {true, false}) {
        const std::string sig = publish("/package", content);
        // The second round serves package0 again, now without a length. That file holds the same
        // bytes as the newly published one, so the content checks below stay valid for both
        // rounds.
        if (!announced) {
            Json route = {{"file", (server.dir() / "package0").string()}, {"length", nullptr}};
            server.route("/package", route);
        }
        std::vector<u::Progress> events;
        auto package = u::download(settings(), release_for(server.https("/package"), sig),
                                   [&](const u::Progress& p) { events.push_back(p); });
        ASSERT_TRUE(package.ok()) << package.error();
        EXPECT_EQ((*package)->size(), content.size());
        EXPECT_EQ(fd_content((*package)->fd()), content);

        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(events.front().kind, u::Progress::Kind::Started);
        // Without an announced length the total is unknown, and the Started event must say so with
        // an empty optional instead of a number.
        EXPECT_EQ(events.front().content_length, announced ? std::optional<std::uint64_t>(content.size()) : std::nullopt);
        EXPECT_EQ(events.back().kind, u::Progress::Kind::Finished);
        std::uint64_t total = 0;
        // The bounds leave out the first and the last event. Writing i + 1 < size avoids
        // subtracting from an unsigned size.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, u::Progress::Kind::Progress);
            EXPECT_GT(events[i].chunk_length, 0u);
            total += events[i].chunk_length;
        }
        EXPECT_EQ(total, content.size());
    }
    // The package lives in an anonymous file: nothing named is left in the download directory.
    EXPECT_TRUE(list_dir(downloads).empty());
}

TEST_F(UpdaterTest, DownloadFailuresNameTheStep) {
    const std::string p = "Failed to download the update: ";
    const std::string content = random_bytes(200000);
    const fs::path file = server.dir() / "package";
    write_file(file, content);
    const std::string f = file.string();
    struct Case {
        const char* what;
        Json route;
        std::string error;
        bool started;  // whether the "Started" event came
        // The default cap of 1048576 bytes is above the 200000 of the package, so only the two
        // cases that set 150000 can run into it.
        std::uint64_t cap = 1 << 20;
    } cases[] = {
        {"truncated", {{"file", f}, {"send", 100000}}, p + "the connection closed after 100000 of 200000 bytes", true},
        {"not found", {{"status", 404}, {"body", "gone"}}, p + "the server answered with HTTP status 404", false},
        {"server error", {{"status", 500}}, p + "the server answered with HTTP status 500", false},
        {"announced over the cap", {{"file", f}}, p + "the server announced more than the limit of 150000 bytes", false, 150000},
        {"over the cap, length not announced", {{"file", f}, {"length", nullptr}},
         p + "the response is larger than the limit of 150000 bytes", true, 150000},
        // The head arrives at once, the body never: "Started" came, nothing else.
        {"stalls", {{"file", f}, {"stall", 3}}, p + "no data arrived from 127.0.0.1:… for 1 s", true},
        {"redirect to plain HTTP", {{"status", 307}, {"location", server.http("/package")}},
         p + "the server redirected to an address that is not HTTPS: " + server.http("/package"), false},
    };
    for (const auto& c : cases) {
        server.route("/package", c.route);
        auto s = settings();
        s.max_package_bytes = c.cap;
        std::vector<u::Progress> events;
        auto r = u::download(s, release_for(server.https("/package"), "S"),
                             [&](const u::Progress& e) { events.push_back(e); });
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_PRED2(matches, r.error(), c.error) << c.what;
        // Started is reported once the response is accepted, before any of the body arrives. A bad
        // status, a refused redirect and an announced size over the cap therefore come without it,
        // while a cut-off or stalled body comes after it.
        EXPECT_EQ(!events.empty() && events.front().kind == u::Progress::Kind::Started, c.started) << c.what;
        EXPECT_TRUE(events.empty() || events.back().kind != u::Progress::Kind::Finished) << c.what;
    }
    // A package address that is not HTTPS is refused before any connection.
    const auto before = server.requests().size();
    // The count is taken first because the cases above have already filled the log; an unchanged
    // count means that this address was never asked.
    auto r = u::download(settings(), release_for(server.http("/package"), "S"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), p + "the package address is not an HTTPS address: " + server.http("/package"));
    EXPECT_EQ(server.requests().size(), before);
    for (const auto& req : server.requests()) EXPECT_TRUE(req.starts_with("https ")) << req;
    EXPECT_TRUE(list_dir(downloads).empty());
}

// ---- verification ----

TEST_F(UpdaterTest, VerificationAcceptsBothSignatureFormsOverAnyLength) {
    const fs::path file = box.path() / "message";
    // The sizes take in the empty file, a single byte, and one below, at and above 65536, where
    // reading in blocks of that size would show an error at the edge.
    for (std::size_t size : {0, 1, 65535, 65536, 65537, 1000003}) {
        for (bool legacy : {false, true}) {
            write_file(file, random_bytes(size, static_cast<unsigned>(size)));
            const std::string sig = keys.sign(file, legacy);
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            // The same descriptor is verified twice in a row, so the first call must not leave it
            // in a state, such as a position at the end of the file, that spoils the second.
            auto st = u::verify_signature(keys.pubkey_setting(), sig, fd);
            EXPECT_TRUE(st.ok()) << size << (legacy ? " legacy: " : ": ") << st.error();
            // The base64 form a manifest may carry is accepted too.
            st = u::verify_signature(keys.pubkey_setting(), to_base64(sig), fd);
            EXPECT_TRUE(st.ok()) << size << (legacy ? " legacy, base64: " : ", base64: ") << st.error();
            ::close(fd);
            // An empty file has no byte to change, so the negative half does not apply to it.
            if (size == 0) continue;
            // One changed byte anywhere fails.
            std::string changed = read_file(file);
            // Flipping the lowest bit always gives a different byte, whatever the random content
            // was. For size 1 the index is 0; for 65537 it is 32768.
            changed[size / 2] = static_cast<char>(changed[size / 2] ^ 0x01);
            write_file(file, changed);
            const int fd2 = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            st = u::verify_signature(keys.pubkey_setting(), sig, fd2);
            ::close(fd2);
            ASSERT_FALSE(st.ok()) << size;
            EXPECT_EQ(st.error(), "the signature does not match the package");
        }
    }
}

// ---- install ----

TEST_F(UpdaterTest, InstallReplacesTheProgramAtomically) {
    // The second round installs over the program the first one put there, so replacing an already
    // updated file is covered too; the two seeds keep the contents apart.
    for (bool legacy : {false, true}) {
        const std::string content = random_bytes(500000, legacy ? 7 : 8);
        const fs::path file = box.path() / "package";
        write_file(file, content);
        auto package = package_from(file, keys.sign(file, legacy));
        struct stat before {};
        ASSERT_EQ(::stat(program.c_str(), &before), 0);

        auto st = u::install(settings(), *package);
        ASSERT_TRUE(st.ok()) << st.error();
        EXPECT_EQ(read_file(program), content);
        struct stat after {};
        ASSERT_EQ(::stat(program.c_str(), &after), 0);
        // The mask removes the file type and leaves the permission, setuid, setgid and sticky
        // bits, which must equal the mode SetUp gave the old program.
        EXPECT_EQ(after.st_mode & 07777, 0751u);
        EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old, not rewritten
        EXPECT_EQ(list_dir(app_dir), std::vector<std::string>{"tidewick"});
    }
}

TEST_F(UpdaterTest, InstallRefusesABadSignatureAndChangesNothing) {
    const fs::path file = box.path() / "package";
    write_file(file, random_bytes(100000));
    const std::string good = keys.sign(file);
    const std::string good_legacy = keys.sign(file, true);
    Keys other;
    const std::string by_other = other.sign(file);
    const auto line = [](const std::string& text, int n) {
        std::size_t start = 0;
        for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
        return text.substr(start, text.find('\n', start) - start);
    };
    const auto key_id_of = [](const std::string& pubkey_setting) {
        // As the key file's comment line writes it.
        const std::string file = from_base64(pubkey_setting);
        // "public key " is 11 characters long, so start lands on the id that follows it and runs
        // to the end of the first line.
        const auto start = file.find("public key ") + 11;
        return file.substr(start, file.find('\n') - start);
    };
    // The other key's signature with the configured key's id put in its place.
    std::string relabelled = by_other;
    {
        // In the minisign format the decoded line begins with 2 bytes for the algorithm and 8 for
        // the key id, in keys and signatures alike. Copying bytes 2 to 9 makes the signature claim
        // our key, so the id comparison passes and the signature itself has to fail.
        std::string blob = from_base64(line(by_other, 1));
        const std::string our_key = from_base64(line(from_base64(keys.pubkey_setting()), 1));
        blob.replace(2, 8, our_key.substr(2, 8));
        relabelled.replace(relabelled.find(line(by_other, 1)), line(by_other, 1).size(), to_base64(blob));
    }
    std::string comment_changed = good;
    // This inserts a 9 in front of the time, so timestamp:17 would become timestamp:917. The
    // signature over the content stays intact, and only the one covering the trusted comment can
    // notice.
    comment_changed.replace(comment_changed.find("timestamp:"), 10, "timestamp:9");
    std::string signature_flipped = good;
    {
        std::string l = line(good, 1);
        // Character 20 starts the sixth group of four and so holds the upper bits of byte 15. That
        // lies past the 10 bytes of algorithm and key id, so the id still matches and the damage
        // is in the signature. The choice between A and B guarantees a change.
        l[20] = l[20] == 'A' ? 'B' : 'A';
        signature_flipped.replace(signature_flipped.find(line(good, 1)), l.size(), l);
    }
    const std::string tampered_content = random_bytes(100000, 99);

    const std::string p = "Failed to install the update: ";
    // tamper separates two kinds of failure: with it a valid signature meets other bytes, without
    // it the signed bytes meet a bad signature.
    struct Case {
        const char* what;
        std::string signature;
        std::string error;
        bool tamper = false;  // install other bytes than were signed
    } cases[] = {
        {"content changed after signing", good, p + "the signature does not match the package", true},
        {"content changed after signing (legacy form)", good_legacy, p + "the signature does not match the package", true},
        {"a signature byte changed", signature_flipped, p + "the signature does not match the package"},
        {"signed by another key", by_other,
         p + "the signature was made with key " + key_id_of(other.pubkey_setting()) + ", not with the configured key " +
             key_id_of(keys.pubkey_setting())},
        {"another key's signature under this key's id", relabelled, p + "the signature does not match the package"},
        {"trusted comment changed", comment_changed, p + "the signature's trusted comment does not verify"},
        {"not a signature", "hello",
         p + "the signature is not a minisign signature: it is neither a signature file nor its base64"},
        {"empty", "", p + "the signature is not a minisign signature: expected an untrusted comment, a signature line, "
                          "a trusted comment and a second signature line"},
    };
    for (const auto& c : cases) {
        const fs::path served = box.path() / "served";
        // The package is written anew for each case, so a tampered one does not carry over into
        // the next.
        write_file(served, c.tamper ? tampered_content : read_file(file));
        auto st = u::install(settings(), *package_from(served, c.signature));
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_EQ(st.error(), c.error) << c.what;
        EXPECT_EQ(read_file(program), "old program") << c.what;
        EXPECT_EQ(list_dir(app_dir), std::vector<std::string>{"tidewick"}) << c.what;
    }
}

TEST_F(UpdaterTest, InstallIntoAnUnwritableLocationCarriesTheSystemText) {
    const fs::path file = box.path() / "package";
    write_file(file, "new program");
    auto package = package_from(file, keys.sign(file));
    const std::string p = "Failed to install the update: could not write beside " + program.string() + ": ";

    // A directory this user may not write to. Root passes every permission check, so as root the
    // install runs with the file-system identity of an unprivileged user (this thread only).
    fs::permissions(box.path(), fs::perms(0755));
    // Replacing the program needs write permission on its directory, not on the file, so taking
    // that away is enough. box was opened to 0755 first so that the unprivileged identity can
    // still reach app_dir.
    fs::permissions(app_dir, fs::perms(0555));
    const bool as_root = ::geteuid() == 0;
    if (as_root) {
        ::setfsuid(65534);
        // setfsuid does not report failure; it returns the previous identity. The second call
        // therefore returns 65534 only if the first one took effect.
        ASSERT_EQ(::setfsuid(65534), 65534) << "cannot take an unprivileged file-system identity";
    }
    auto st = u::install(settings(), *package);
    // The identity is restored before the assertions, because a failing ASSERT returns from the
    // test and would leave this thread unprivileged for what follows.
    if (as_root) ::setfsuid(0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), p + "Permission denied (os error 13)");
    EXPECT_EQ(read_file(program), "old program");
    fs::permissions(app_dir, fs::perms(0755));

    // A read-only file system: the program's directory bind-mounted read-only in a private mount
    // namespace of a child process.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // A child process takes the mount changes, so they vanish with it. It reports through the pipe
    // and leaves by _exit, which keeps its copy of the fixture from running destructors on
    // directories the parent still uses.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string text;
        // The order matters: a namespace of its own, then private propagation so that nothing
        // spreads to the rest of the system, then app_dir bound onto itself to make it a mount
        // point, and last the remount that makes just that mount read-only. Without the needed
        // privileges a step fails and the test is skipped.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(app_dir.c_str(), app_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, app_dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            text = "@@SKIP no private read-only mount here";
        } else {
            auto r = u::install(settings(), *package);
            text = r.ok() ? "@@OK" : r.error();
        }
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // The read ends when no writer is left, which is why the parent closes its own writing end
    // first; otherwise it would wait for ever after the child has gone.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (text.starts_with("@@SKIP")) GTEST_SKIP() << text;
    EXPECT_EQ(text, p + "Read-only file system (os error 30)");
    EXPECT_EQ(read_file(program), "old program");
    EXPECT_EQ(list_dir(app_dir), std::vector<std::string>{"tidewick"});
}

TEST_F(UpdaterTest, OneInstallReplacesTheProgramAtATime) {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    auto s = settings();
    // The hook runs inside the replacement and counts how many installs are there together.
    // Installs that take turns each see 1, so most stays 1; an overlap would make the second see
    // 2.
    s.before_replace = [&] {
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads seen with the current maximum, so the loop goes on only while
        // this thread's number is still the larger one.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Staying here for 300 ms gives the other thread ample time to enter as well if nothing
        // holds it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        --inside;
    };
    std::vector<std::string> contents = {random_bytes(300000, 1), random_bytes(300000, 2)};
    std::vector<std::shared_ptr<u::Package>> packages;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        const fs::path file = box.path() / ("package" + std::to_string(i));
        write_file(file, contents[i]);
        packages.push_back(package_from(file, keys.sign(file)));
    }
    // Each thread writes its own element and the results are read after both joins, so the vector
    // needs no lock.
    std::vector<tw::Status> results(2);
    std::thread first([&] { results[0] = u::install(s, *packages[0]); });
    std::thread second([&] { results[1] = u::install(s, *packages[1]); });
    first.join();
    second.join();
    EXPECT_TRUE(results[0].ok()) << results[0].error();
    EXPECT_TRUE(results[1].ok()) << results[1].error();
    EXPECT_EQ(most.load(), 1) << "two installs were replacing the program at the same time";
    // Either install may come last, so both contents are acceptable, but the file has to be one of
    // them whole and not a mixture.
    const std::string now = read_file(program);
    EXPECT_TRUE(now == contents[0] || now == contents[1]);
    EXPECT_EQ(list_dir(app_dir), std::vector<std::string>{"tidewick"});
}

TEST_F(UpdaterTest, InstallSweepsWhatAnInterruptedInstallLeft) {
    // A leftover named after the program and ending in .update has to go with the next successful
    // install, while the unrelated notes.txt beside it has to stay.
    write_file(app_dir / ".tidewick.4242.0123456789abcdef.update", "half a program");
    write_file(app_dir / "notes.txt", "kept");
    const fs::path file = box.path() / "package";
    write_file(file, "new program");
    auto st = u::install(settings(), *package_from(file, keys.sign(file)));
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(list_dir(app_dir), (std::vector<std::string>{"notes.txt", "tidewick"}));
}

}  // namespace
