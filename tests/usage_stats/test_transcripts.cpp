// Finding and reading the transcripts in a temporary HOME: which files are read, the warnings
// for bad files and lines, and inputs that must neither hang nor crash the reader.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/text.hpp"
#include "support.hpp"
#include "test_support/odd_files.hpp"
#include "usage_stats/jsonl_parser.hpp"

namespace tw::usage_stats {
namespace {

using namespace tw::usage_stats::testing;

class Transcripts : public ::testing::Test {
protected:
    Transcripts() : zone_("Europe/Berlin"), clock_(local(2025, 1, 15, 14, 7, 33)) {}

    // A transcript with one usage line whose input count identifies the file.
    fs::path transcript(const fs::path& relative, std::uint64_t id, time::Instant mtime) {
        const fs::path p = home_.projects() / relative;
        write_file(p, user_line(local(2025, 1, 15, 9)) + "\n" +
                          assistant_line(local(2025, 1, 15, 9, 0, 1), std::to_string(id), {id, 1, 0, 0}) + "\n");
        set_mtime(p, mtime);
        return p;
    }

    static std::set<std::uint64_t> ids(const std::vector<UsageEntry>& entries) {
        std::set<std::uint64_t> out;
        for (const auto& e : entries) out.insert(e.input_tokens);
        return out;
    }

    TempHome home_;
    ZoneGuard zone_;
    ClockGuard clock_;
};

TEST_F(Transcripts, OnlyJsonlFilesOneLevelDownModifiedTodayOrYesterdayAreRead) {
    transcript("p1/a.jsonl", 1, local(2025, 1, 14, 23, 59));     // yesterday 23:59
    transcript("p1/b.jsonl", 2, local(2025, 1, 13, 23, 59));     // the day before yesterday
    transcript("p1/c.jsonl", 3, local(2025, 1, 16, 0, 1));       // tomorrow (a clock set ahead)
    transcript("p1/d.JSONL", 4, local(2025, 1, 15, 10));         // the case counts
    transcript("p1/e.jsonl.bak", 5, local(2025, 1, 15, 10));
    transcript("notes.jsonl", 6, local(2025, 1, 15, 10));        // directly in projects
    transcript("p1/sub/f.jsonl", 7, local(2025, 1, 15, 10));     // two levels down
    transcript("p2/g.jsonl", 8, local(2025, 1, 15, 0, 0));       // today
    transcript("p2/.jsonl", 9, local(2025, 1, 15, 10));          // a name whose only dot is its first
    transcript("p2/..jsonl", 10, local(2025, 1, 15, 10));        // extension "jsonl" after all

    ::testing::internal::CaptureStdout();
    auto entries = JsonlParser::parse_today_sessions();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(entries.ok()) << entries.error();
    EXPECT_EQ(ids(*entries), (std::set<std::uint64_t>{1, 8, 10}));
}

TEST_F(Transcripts, NoProjectsDirectoryIsAnEmptyListAndAFileInItsPlaceAnError) {
    ::testing::internal::CaptureStdout();
    auto none = JsonlParser::parse_today_sessions();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    write_file(home_.projects(), "not a directory");
    auto bad = JsonlParser::parse_today_sessions();
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Failed to read projects directory: Not a directory (os error 20)");
}

TEST_F(Transcripts, LineWarningsCountLinesFromZero) {
    const fs::path p = home_.projects() / "p" / "s.jsonl";
    std::string content;
    content += assistant_line(local(2025, 1, 15, 9), "1", {1, 0, 0, 0}) + "\r\n";  // line 0, CRLF
    content += "   \r\n";                                                             // line 1: blank
    content += "{\"timestamp\":\r\n";                                                 // line 2: invalid
    content += "{\"a\":\"\xe5\xae\"}\n";                                              // line 3: not UTF-8
    content += summary_line() + "\n";                                                 // line 4
    content += "{\"timestamp\":\"2025-01-15T08:00:00Z\",\"message\":{\"usage\":{\"output_tokens\":42}}}\r";  // line 5, no LF
    write_file(p, content);
    set_mtime(p, local(2025, 1, 15, 10));

    ::testing::internal::CaptureStdout();
    auto entries = JsonlParser::parse_today_sessions();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(entries.ok());
    const std::string q = text::debug_quoted(p.string());
    EXPECT_EQ(out, "Warning: Failed to parse JSON at line 2 in " + q + ": EOF while parsing a value at line 1 column 13\n" +
                       "Warning: Failed to read line 3 in " + q + ": stream did not contain valid UTF-8\n");
    ASSERT_EQ(entries->size(), 2u);
    EXPECT_EQ((*entries)[0].input_tokens, 1u);
    EXPECT_EQ((*entries)[1].output_tokens, 42u);
    EXPECT_EQ((*entries)[1].instant, utc(2025, 1, 15, 8));
    EXPECT_EQ((*entries)[1].utc_offset_seconds, 3600);
}

TEST_F(Transcripts, UnreadableAndOddFilesGiveOneWarningAndReadingGoesOn) {
    transcript("p/good.jsonl", 5, local(2025, 1, 15, 10));
    // Things other than a regular file named like a transcript: each is refused at once (none
    // holds the reader waiting for a writer, nor reads a device without end) with one warning.
    std::vector<std::pair<fs::path, std::string>> odd;  // path, cause in the warning
    for (const auto& kind : tw::test_support::odd_files()) {
        // Without root the devices are the system's own, whose times cannot be set to today.
        const bool device = kind.kind == tw::test_support::OddKind::null_device ||
                            kind.kind == tw::test_support::OddKind::zero_device;
        if (device && ::geteuid() != 0) continue;
        const fs::path p = home_.projects() / "p" / ("odd-" + std::to_string(odd.size()) + ".jsonl");
        tw::test_support::make_odd_file(p, kind.kind, home_.path() / "scratch");
        odd.emplace_back(p, kind.cause);
    }
    // A file that cannot be opened for want of permission (root passes every permission check).
    if (::geteuid() != 0) {
        const fs::path closed = home_.projects() / "p" / "closed.jsonl";
        write_file(closed, "{}\n");
        fs::permissions(closed, fs::perms::none);
        odd.emplace_back(closed, "Permission denied (os error 13)");
    }
    for (const auto& [p, cause] : odd) set_mtime(p, local(2025, 1, 15, 11));

    std::string out;
    tw::Result<std::vector<UsageEntry>> entries = tw::make_error("not read");
    tw::test_support::must_answer("reading transcripts of other kinds", [&] {
        ::testing::internal::CaptureStdout();
        entries = JsonlParser::parse_today_sessions();
        out = ::testing::internal::GetCapturedStdout();
    });
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(ids(*entries), (std::set<std::uint64_t>{5}));
    for (const auto& [p, cause] : odd) {
        const std::string q = text::debug_quoted(p.string());
        EXPECT_NE(out.find("Warning: Failed to parse " + q + ": Failed to open file " + q + ": " + cause + "\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<std::ptrdiff_t>(odd.size())) << out;
}

TEST_F(Transcripts, LinesOfSeveralMegabytesAreRead) {
    const fs::path p = home_.projects() / "p" / "big.jsonl";
    std::string huge = "{\"type\":\"user\",\"message\":{\"content\":\"";
    for (int i = 0; i < 300000; ++i) huge += "line \\\"" + std::to_string(i) + "\\\" é\\n";
    huge += "\"}}";
    ASSERT_GT(huge.size(), 5u << 20);
    std::string content = huge + "\n" + assistant_line(local(2025, 1, 15, 9), "2", {2, 0, 0, 0}) + "\n" + huge + "\n" +
                          assistant_line(local(2025, 1, 15, 9), "3", {3, 0, 0, 0});
    write_file(p, content);
    set_mtime(p, local(2025, 1, 15, 10));

    ::testing::internal::CaptureStdout();
    auto entries = JsonlParser::parse_today_sessions();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(entries.ok());
    EXPECT_EQ(ids(*entries), (std::set<std::uint64_t>{2, 3}));
}

// A string cut short by a backslash and a line feed, in a line long enough that the next quote
// lies in a later 64-byte block (183 characters; 150 keep it in the same block): the line feed
// ends the line, the usage line after it counts, and the lines after keep their numbers.
TEST_F(Transcripts, ALineFeedAfterABackslashEndsTheLine) {
    for (const std::size_t length : {150u, 183u}) {
        const fs::path p = home_.projects() / "p" / "s.jsonl";
        const std::string cut = R"({"a":")" + std::string(length, 'x') + "\\";
        write_file(p, cut + "\n" + assistant_line(local(2025, 1, 15, 9), "1", {7, 0, 0, 0}) + "\n{\"b\":\n");
        set_mtime(p, local(2025, 1, 15, 10));

        ::testing::internal::CaptureStdout();
        auto entries = JsonlParser::parse_today_sessions();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(entries.ok());
        const std::string q = text::debug_quoted(p.string());
        EXPECT_EQ(out, "Warning: Failed to parse JSON at line 0 in " + q + ": " +
                           json::from_text<JsonlRecord>(cut).error() + "\n" + "Warning: Failed to parse JSON at line 2 in " +
                           q + ": EOF while parsing a value at line 1 column 5\n")
            << length;
        ASSERT_EQ(entries->size(), 1u) << length;
        EXPECT_EQ((*entries)[0].input_tokens, 7u);
    }
}

TEST_F(Transcripts, EntriesKeepFileOrderAndTheLocalOffsetOfTheirInstant) {
    const fs::path p = home_.projects() / "p" / "s.jsonl";
    // Summer and winter instants: the offset is the one in force at each instant.
    write_file(p, assistant_line(utc(2025, 7, 1, 12), "1", {1, 0, 0, 0}) + "\n" +
                      assistant_line(utc(2025, 1, 1, 12), "2", {2, 0, 0, 0}) + "\n" +
                      "{\"timestamp\":\"2025-01-15T18:30:45+08:00\",\"message\":{\"usage\":{\"input_tokens\":3}}}\n");
    set_mtime(p, local(2025, 1, 15, 10));
    auto entries = JsonlParser::parse_today_sessions();
    ASSERT_TRUE(entries.ok());
    ASSERT_EQ(entries->size(), 3u);
    EXPECT_EQ((*entries)[0].utc_offset_seconds, 7200);
    EXPECT_EQ((*entries)[1].utc_offset_seconds, 3600);
    EXPECT_EQ((*entries)[2].instant, utc(2025, 1, 15, 10, 30, 45));
}

// Another program truncates a transcript and writes it again while it is being read (the reader
// maps regular files, so lost pages must not end the process): every call succeeds and yields
// some state of the file, a run of its lines each read intact.
TEST(TranscriptsUnderAWriter, AFileTruncatedWhileItIsReadGivesSomeStateOfIt) {
    TempHome home;  // the real clock: the writes keep the file modified today
    const fs::path p = home.projects() / "p" / "s.jsonl";
    constexpr std::size_t kLines = 8000;
    std::string content;
    for (std::size_t i = 0; i < kLines; ++i) {
        content += assistant_line(utc(2025, 1, 15, 9), std::to_string(i), {7, 11, 13, 17}) + "\n";
    }
    write_file(p, content);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        std::size_t cut = 0;
        while (!stop.load()) {
            cut = (cut + content.size() / 7) % content.size();
            if (::ftruncate(fd, static_cast<off_t>(cut)) != 0) break;
            if (::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) break;
        }
        ::close(fd);
    });
    ::testing::internal::CaptureStdout();  // lines cut in half give warnings
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    int calls = 0;
    while (std::chrono::steady_clock::now() < until) {
        auto entries = JsonlParser::parse_today_sessions();
        ++calls;
        ASSERT_TRUE(entries.ok()) << entries.error();
        ASSERT_LE(entries->size(), kLines);
        for (const auto& e : *entries) {
            ASSERT_EQ(e.input_tokens, 7u);
            ASSERT_EQ(e.output_tokens, 11u);
            ASSERT_EQ(e.cache_creation_tokens, 13u);
            ASSERT_EQ(e.cache_read_tokens, 17u);
        }
    }
    ::testing::internal::GetCapturedStdout();
    stop = true;
    writer.join();
    EXPECT_GT(calls, 0);
}

}  // namespace
}  // namespace tw::usage_stats
