// The whole update of a running program: a copy of the stand-in program (version 0.4.0) checks
// the test server, downloads the 0.5.0 build with progress, verifies it, replaces its own file and
// restarts; the restarted process is the new version, which finds nothing newer.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "update_fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tw::test_support::updater;
using tw::json::Json;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        // Without a further newline nl is npos, and the huge count makes substr take the rest of
        // the text. "a\nb" gives a and b; "a\n" gives just a, because start is then 2 and the loop
        // ends.
        out.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

TEST(UpdaterEndToEnd, TheRestartedProgramIsTheNewVersion) {
    UpdateServer server;
    Keys keys;
    TempDir box;
    const fs::path program = box.path() / "tidewick";
    fs::copy_file(TW_STAND_IN_OLD, program);
    fs::permissions(program, fs::perms(0755));
    const std::string new_build = read_file(TW_STAND_IN_NEW);
    const fs::path package = server.dir() / "tidewick-0.5.0";
    write_file(package, new_build);
    server.route("/pkg/tidewick-0.5.0", {{"file", package.string()}});
    server.route("/updates/linux-x86_64/0.4.0",
                 {{"body", manifest("0.5.0", server.https("/pkg/tidewick-0.5.0"), keys.sign(package))}});
    server.route("/updates/linux-x86_64/0.5.0", {{"status", 204}});

    tw::process::Options options;
    options.timeout = std::chrono::seconds(60);
    options.env["TW_STAND_IN_GENERATION"] = std::nullopt;
    auto run = tw::process::run(program.string(),
                                {server.https("/updates/{{target}}-{{arch}}/{{current_version}}"),
                                 keys.pubkey_setting(), tls().ca.string()},
                                options);
    ASSERT_TRUE(run.ok()) << run.error();
    const std::string describe = "status " + run->status_text() + "\n" + run->out + run->err;
    ASSERT_TRUE(run->success()) << describe;

    // What the first process did, then what the restarted one did.
    std::vector<std::string> steps;
    std::vector<Json> events;
    for (const auto& l : lines_of(run->out)) {
        if (l.starts_with("@@EVENT ")) {
            events.push_back(Json::parse(l.substr(8)));
            // The number of progress messages depends on how the data arrives, so just the first
            // event marks its place among the steps.
            if (events.size() == 1) steps.push_back("@@EVENT");
            continue;
        }
        // The brace tells an offered update from "@@CHECK null", which goes into the steps
        // unchanged. The prefix up to the space is 8 characters, so substr(8) keeps the brace.
        if (l.starts_with("@@CHECK {")) {
            const Json update = Json::parse(l.substr(8));
            EXPECT_EQ(update["version"], "0.5.0");
            EXPECT_EQ(update["currentVersion"], "0.4.0");
            steps.push_back("@@CHECK update");
            continue;
        }
        steps.push_back(l.starts_with("@@DOWNLOADED ") ? "@@DOWNLOADED" : l);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"@@VERSION 0.4.0", "@@CHECK update", "@@EVENT", "@@DOWNLOADED",
                                               "@@INSTALLED", "@@VERSION 0.5.0", "@@CHECK null", "@@NONE"}))
        << describe;

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), Json({{"event", "Started"}, {"data", {{"contentLength", new_build.size()}}}}));
    EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
    std::uint64_t total = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["event"], "Progress");
        total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(total, new_build.size());

    EXPECT_EQ(read_file(program), new_build);
    EXPECT_EQ(fs::status(program).permissions(), fs::perms(0755));
    EXPECT_EQ(list_dir(box.path()), std::vector<std::string>{"tidewick"});
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"https /updates/linux-x86_64/0.4.0", "https /pkg/tidewick-0.5.0",
                                        "https /updates/linux-x86_64/0.5.0"}));
}

}  // namespace
