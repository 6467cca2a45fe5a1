// The self-update operations as the page reaches them: JSON answers, the update and the package as
// resources, progress messages on the page's channel, and the refusals of ids that name nothing
// of the service's.
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/ipc.hpp"
#include "platform/resource_table.hpp"
#include "platform/services/updater.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
namespace u = tw::platform::services::updater;
using namespace tw::test_support::updater;
using tw::json::Json;

// Drives the updater operations through a service registry, with the update server, the program
// file and the page all under the test's control. A check answers with an id for the update, a
// download turns that id into a second id for the package, and an install takes both; the ids live
// in one resource table that the tests also inspect and close directly. Progress goes to a
// recording page, while results and errors come back as the answer of the call. After a refusal or
// a failure the tests read the program file again to see that it is unchanged.
class RecordingPage : public tw::platform::PageSink {
public:
    void deliver(std::uint64_t channel, std::string message) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(channel, Json::parse(message));
    }
    void emit(std::string, std::string) override {}
    std::vector<std::pair<std::uint64_t, Json>> messages() const {
        // Returning a copy under the lock lets a test walk the messages without racing a delivery
        // from another thread.
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, Json>> messages_;
};

// The settings callback and several initializers read other members, so the order of declaration
// matters: box must exist before program is derived from it, and the server and the keys before
// SetUp uses them. The registry keeps a callback that captures this, so its operations may be
// called only while the fixture lives.
class UpdaterService : public ::testing::Test {
protected:
    UpdateServer server;
    Keys keys;
    TempDir box;
    fs::path program = box.path() / "tidewick";
    tw::platform::ServiceRegistry services;
    tw::platform::ResourceTable resources;
    std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
    // 400000 equal bytes: enough to make a cut-off transfer easy to tell from a whole one, and
    // different from the "old program" text that the refusal tests look for.
    std::string package = std::string(400000, 'n');

    void SetUp() override {
        write_file(program, "old program", fs::perms(0755));
        u::register_operations(services, resources, [this] {
            u::Settings s;
            s.endpoints = {server.https("/updates/{{target}}-{{arch}}/{{current_version}}")};
            s.pubkey = keys.pubkey_setting();
            s.current_version = *tw::platform::context::parse_semver("0.4.0");
            s.executable = program;
            s.extra_ca_file = tls().ca.string();
            return s;
        });
        // The package has to be on disk before offer runs, because offer signs this very file.
        write_file(server.dir() / "package", package);
        server.route("/package", {{"file", (server.dir() / "package").string()}});
        offer("0.5.0");
    }

    // The route names the version that asks, which SetUp fixes at 0.4.0; the version passed in
    // appears only in the manifest. A second call puts a new manifest on the same route, which
    // also undoes an error status a test has set there.
    void offer(const std::string& version) {
        server.route("/updates/linux-x86_64/0.4.0",
                     {{"body", manifest(version, server.https("/package"), keys.sign(server.dir() / "package"),
                                        "Better", "2025-06-01T12:00:00Z")}});
    }

    tw::CommandResult call(const std::string& name, Json args = Json::object()) {
        std::promise<tw::CommandResult> answer;
        tw::platform::ServiceCall c;
        c.name = name;
        c.args = tw::CommandArgs{name, std::move(args), false};
        c.page = page;
        // The handler may answer from another thread. Capturing the promise by reference works
        // because this function does not return on the normal path until the answer has arrived.
        c.respond = [&answer](tw::CommandResult r) { answer.set_value(std::move(r)); };
        // A handler that throws has given no answer, so waiting on the future would block for
        // ever; the exception's text is returned at once instead.
        try {
            (*services.find(name))(c);
        } catch (const std::exception& e) {
            return tw::Error{e.what()};  // the router turns a handler's exception into the answer
        }
        return answer.get_future().get();
    }

    // Each call makes a fresh update resource, even for the same release, which the refusal test
    // uses to get two distinct ids. It throws because the ASSERT macros work only in functions
    // returning void; GoogleTest reports the exception as a failure of the test.
    std::uint32_t check_rid() {
        auto r = call("updater|check");
        if (!r.ok()) throw std::runtime_error(r.error());
        return Json::parse(*r)["rid"];
    }

    static Json channel(int id) { return {{"__channel__", id}}; }
};

TEST_F(UpdaterService, CheckAnswersTheUpdateOrNull) {
    auto r = call("updater|check");
    ASSERT_TRUE(r.ok()) << r.error();
    const Json update = Json::parse(*r);
    EXPECT_EQ(update["version"], "0.5.0");
    EXPECT_EQ(update["currentVersion"], "0.4.0");
    EXPECT_EQ(update["date"], "2025-06-01T12:00:00Z");
    EXPECT_EQ(update["body"], "Better");
    ASSERT_TRUE(update["rid"].is_number_unsigned());
    // The id must already name a live entry in the table the service was registered with, since
    // later calls carry only this number.
    EXPECT_NE(resources.get(update["rid"]), nullptr);

    server.route("/updates/linux-x86_64/0.4.0", {{"status", 204}});
    r = call("updater|check");
    ASSERT_TRUE(r.ok()) << r.error();
    // Having no update is a successful answer holding the JSON text null, not an error.
    EXPECT_EQ(*r, "null");
}

TEST_F(UpdaterService, DownloadThenInstallWithProgressOnTheChannel) {
    const std::uint32_t rid = check_rid();
    auto downloaded = call("updater|download", {{"rid", rid}, {"onEvent", channel(5)}});
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    // The answer is a bare JSON number, so its text can be parsed directly as the id.
    const std::uint32_t bytes_rid = std::stoul(*downloaded);
    EXPECT_NE(bytes_rid, rid);

    const auto messages = page->messages();
    ASSERT_GE(messages.size(), 3u);
    std::uint64_t total = 0;
    // The first message must be Started and the last Finished; those between carry chunk lengths
    // whose sum has to be the 400000 bytes of the package, however many chunks there were.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].first, 5u);
        const Json& m = messages[i].second;
        if (i == 0) {
            EXPECT_EQ(m, Json({{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
        } else if (i + 1 == messages.size()) {
            EXPECT_EQ(m, Json({{"event", "Finished"}}));
        } else {
            EXPECT_EQ(m["event"], "Progress");
            total += m["data"]["chunkLength"].get<std::uint64_t>();
        }
    }
    EXPECT_EQ(total, package.size());
    EXPECT_EQ(read_file(program), "old program");  // a download alone installs nothing

    // Install must leave both ids in the table: the two closes further down return true only if
    // the entries are still there.
    auto installed = call("updater|install", {{"rid", rid}, {"bytesRid", bytes_rid}});
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(*installed, "null");
    EXPECT_EQ(read_file(program), package);

    // Both resources are released through the resource service's table.
    EXPECT_TRUE(resources.close(bytes_rid));
    EXPECT_TRUE(resources.close(rid));
}

TEST_F(UpdaterService, DownloadAndInstallInOneStep) {
    const std::uint32_t rid = check_rid();
    // The package never gets an id the page can see here, so the answer is null and the update's
    // id is the only one involved.
    auto r = call("updater|download_and_install", {{"rid", rid}, {"onEvent", channel(9)}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "null");
    EXPECT_EQ(read_file(program), package);
    const auto messages = page->messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front().second["event"], "Started");
    EXPECT_EQ(messages.back().second["event"], "Finished");
}

TEST_F(UpdaterService, RefusesIdsThatNameNoUpdateOrPackageOfTheService) {
    // Two checks of the same release give two updates. The package is downloaded for the first
    // alone, so pairing it with other_rid has to fail although version and signature are the same.
    const std::uint32_t rid = check_rid();
    const std::uint32_t other_rid = check_rid();
    auto downloaded = call("updater|download", {{"rid", rid}, {"onEvent", channel(1)}});
    ASSERT_TRUE(downloaded.ok()) << downloaded.error();
    const std::uint32_t bytes_rid = std::stoul(*downloaded);
    // The table holds objects of any type, so an id that exists is not enough: the service must
    // also find an object of its own kind behind it.
    const std::uint32_t foreign = resources.add(std::make_shared<int>(7));  // another service's object

    const std::string d = "Failed to download the update: ";
    const std::string i = "Failed to install the update: ";
    // The ids are wrong in different ways: unknown, of the wrong kind, belonging to another
    // service, not downloaded yet, or absent. The combined operation reports a bad update id with
    // the download prefix, since that is its first step.
    struct Case {
        const char* operation;
        Json args;
        std::string error;
    } cases[] = {
        {"updater|download", {{"rid", 999}}, d + "resource id 999 is not an update (released already?)"},
        {"updater|download", {{"rid", bytes_rid}},
         d + "resource id " + std::to_string(bytes_rid) + " is not an update (released already?)"},
        {"updater|download", {{"rid", foreign}},
         d + "resource id " + std::to_string(foreign) + " is not an update (released already?)"},
        {"updater|install", {{"rid", other_rid}}, i + "the update has not been downloaded"},
        {"updater|install", {{"rid", rid}, {"bytesRid", rid}},
         i + "resource id " + std::to_string(rid) + " is not a downloaded package (released already?)"},
        {"updater|install", {{"rid", other_rid}, {"bytesRid", bytes_rid}}, i + "the package was downloaded for another update"},
        {"updater|download_and_install", {{"rid", foreign}},
         d + "resource id " + std::to_string(foreign) + " is not an update (released already?)"},
        {"updater|download", Json::object(),
         "invalid args `rid` for command `updater|download`: command updater|download missing required key rid"},
    };
    for (const auto& c : cases) {
        auto r = call(c.operation, c.args);
        ASSERT_FALSE(r.ok()) << c.operation << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error) << c.operation << " " << c.args.dump();
    }
    EXPECT_EQ(read_file(program), "old program");

    // Without bytesRid, install takes the package downloaded last for the update while it is held.
    ASSERT_TRUE(resources.close(bytes_rid));
    // Closing the package's id has let go of the package, so the update alone no longer leads to
    // one. Downloading again, this time without a progress channel, makes the same call succeed.
    auto r0 = call("updater|install", {{"rid", rid}});
    ASSERT_FALSE(r0.ok());
    EXPECT_EQ(r0.error(), i + "the update has not been downloaded");
    EXPECT_EQ(read_file(program), "old program");
    auto again = call("updater|download", {{"rid", rid}});
    ASSERT_TRUE(again.ok()) << again.error();
    r0 = call("updater|install", {{"rid", rid}});
    ASSERT_TRUE(r0.ok()) << r0.error();
    EXPECT_EQ(read_file(program), package);

    // A released update can no longer be downloaded or installed.
    ASSERT_TRUE(resources.close(rid));
    auto r = call("updater|install", {{"rid", rid}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), i + "resource id " + std::to_string(rid) + " is not an update (released already?)");
}

// The signature is checked while the package arrives; install refuses on that check's outcome.
TEST_F(UpdaterService, InstallRefusesAPackageWhoseSignatureFailedDuringTheDownload) {
    const fs::path other_content = server.dir() / "other";
    write_file(other_content, "something else");
    // A second key pair signs the right bytes, so this case differs from the first in the key and
    // not in the content.
    Keys other_keys;
    const std::string i = "Failed to install the update: ";
    struct Case {
        const char* what;
        std::string signature;
        std::string error;
    } cases[] = {
        {"signature of other content", keys.sign(other_content), i + "the signature does not match the package"},
        {"signature by another key", other_keys.sign(server.dir() / "package"), i + "the signature was made with key …, not with the configured key …"},
        {"trusted comment changed", keys.sign(server.dir() / "package", true, "good"), ""},
        {"no signature", "", i + "the signature is not a minisign signature: …"},
    };
    // A legacy signature whose trusted comment is edited afterwards.
    cases[2].signature.replace(cases[2].signature.find("trusted comment: good"), 21, "trusted comment: evil");
    // The replacement above swaps 21 characters for 21, turning good into evil, so the layout of
    // the signature text stays the same and only the comment's own signature can fail.
    cases[2].error = i + "the signature's trusted comment does not verify";
    for (const auto& c : cases) {
        server.route("/updates/linux-x86_64/0.4.0",
                     {{"body", manifest("0.5.0", server.https("/package"), c.signature)}});
        // The signature travels with the update, so each case needs a new check after its manifest
        // is in place; an id from an earlier case would still carry the earlier signature.
        const std::uint32_t rid = check_rid();
        auto downloaded = call("updater|download", {{"rid", rid}, {"onEvent", channel(1)}});
        // The download is expected to succeed even with a bad signature. The refusal comes from
        // install, which must leave neither a changed program nor an extra file beside it.
        ASSERT_TRUE(downloaded.ok()) << c.what << ": " << downloaded.error();
        auto r = call("updater|install", {{"rid", rid}, {"bytesRid", std::stoul(*downloaded)}});
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_PRED2(matches, r.error(), c.error) << c.what;
        EXPECT_EQ(read_file(program), "old program") << c.what;
        EXPECT_EQ(list_dir(box.path()), std::vector<std::string>{"tidewick"}) << c.what;
    }
}

TEST_F(UpdaterService, FailuresReachThePageAsTheirText) {
    server.route("/updates/linux-x86_64/0.4.0", {{"status", 502}});
    auto r = call("updater|check");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to check for updates: the update server answered with HTTP status 502");

    offer("0.5.0");
    const std::uint32_t rid = check_rid();
    // The server announces the full 400000 bytes but closes after 1000. The route changes after
    // the check, so the update is still offered and the failure falls in the download step.
    server.route("/package", {{"file", (server.dir() / "package").string()}, {"send", 1000}});
    r = call("updater|download_and_install", {{"rid", rid}, {"onEvent", channel(2)}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to download the update: the connection closed after 1000 of 400000 bytes");
    EXPECT_EQ(read_file(program), "old program");
}

}  // namespace
