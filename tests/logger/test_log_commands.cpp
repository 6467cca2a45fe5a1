// The log-file commands on real files in a temporary data directory.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "logger/commands.hpp"
#include "logger/log_paths.hpp"
#include "test_support/files.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/temp.hpp"

namespace {

using namespace tw::test_support;
using tw::CommandArgs;
using tw::CommandResult;

// A brace list such as {{"lines", 2}} reaches this as the object {"lines": 2}, because
// nlohmann::json turns a list made up of pairs that start with a string into an object.
CommandArgs args_of(const std::string& command, const nlohmann::json& object) {
    return CommandArgs{command, object, false};
}

// The JSON string inside a successful answer.
std::string text_of(const CommandResult& r) {
    // EXPECT is used because ASSERT needs a function that returns void. The early return then
    // keeps value() from being read on a failed result, so the caller compares against an empty
    // string after the failure is recorded.
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return {};
    return nlohmann::json::parse(r.value()).get<std::string>();
}

// Gives each test its own temporary tree and points HOME and XDG_DATA_HOME into it, so the
// commands work out their path from the environment as they would in use. log_ is the path they
// are expected to arrive at; SetUp does not create the file, so a test that wants one writes it
// first.
class LogCommands : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", (tmp_.path() / "home").string());
        env_.set("XDG_DATA_HOME", (tmp_.path() / "data").string());
        log_ = tmp_.path() / "data" / "com.quillmere.tidewick" / "logs" / "app.log.log";
    }
    // Sinks are registered for the whole process. One test adds a sink that captures a local
    // vector by reference, which would dangle in the next test if the sink stayed registered.
    void TearDown() override { tw::log::clear_sinks(); }

    TempDir tmp_;
    ScopedEnv env_;
    fs::path log_;
};

// The variable changes between cases within one process, so the path has to be worked out anew on
// each call; a value cached at the first call would fail from the second case on.
TEST_F(LogCommands, PathFollowsTheDataDirectory) {
    struct Case {
        std::optional<std::string> xdg;  // nullopt: unset
        fs::path expected;               // relative to the temporary directory
    };
    const fs::path in_home = fs::path("home") / ".local/share/com.quillmere.tidewick/logs/app.log.log";
    const std::vector<Case> cases = {
        {(tmp_.path() / "data").string(), "data/com.quillmere.tidewick/logs/app.log.log"},
        {std::nullopt, in_home},
        {"", in_home},
        {"relative/data", in_home},  // only an absolute XDG_DATA_HOME counts
    };
    for (const Case& c : cases) {
        // An engaged but empty optional sets the variable to "", which is a different state from
        // unset. Both are expected to fall back to the directory under HOME.
        if (c.xdg) env_.set("XDG_DATA_HOME", *c.xdg);
        else env_.unset("XDG_DATA_HOME");
        tw::Result<fs::path> p = tw::logger::log_file_path();
        ASSERT_TRUE(p.ok()) << p.error();
        EXPECT_EQ(*p, tmp_.path() / c.expected) << (c.xdg ? *c.xdg : "(unset)");
        tw::Result<fs::path> d = tw::logger::log_directory();
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(*d / "app.log.log", *p);
    }
}

// Reading, clearing and asking for information treat an absent file as an ordinary state and
// answer successfully; export has nothing to copy and must fail.
TEST_F(LogCommands, MissingFileIsNormalExceptForExport) {
    EXPECT_EQ(text_of(tw::logger::read_logs(args_of("read_logs", nlohmann::json::object()))),
              "日志文件不存在");
    EXPECT_EQ(text_of(tw::logger::read_logs(args_of("read_logs", {{"lines", 2}}))), "日志文件不存在");
    EXPECT_EQ(text_of(tw::logger::clear_logs(args_of("clear_logs", nlohmann::json::object()))),
              "日志文件不存在");
    EXPECT_FALSE(fs::exists(log_)) << "clear_logs must not create the file";

    CommandResult info = tw::logger::get_log_info(args_of("get_log_info", nlohmann::json::object()));
    ASSERT_TRUE(info.ok());
    // The answer is compared as raw text, so the key order path, size, lines, exists is part of
    // the check. The temporary path goes in unescaped, which works as long as it has no quote or
    // backslash.
    EXPECT_EQ(info.value(), R"({"path":")" + log_.string() + R"(","size":0,"lines":0,"exists":false})");

    CommandResult exported = tw::logger::export_logs(
        args_of("export_logs", {{"targetPath", (tmp_.path() / "copy.log").string()}}));
    ASSERT_FALSE(exported.ok());
    EXPECT_EQ(exported.error(), "日志文件不存在");
    // The failed export must not leave an empty target behind, as it would if the target were
    // created before the source was found to be missing.
    EXPECT_FALSE(fs::exists(tmp_.path() / "copy.log"));
}

TEST_F(LogCommands, LinesAreCountedAndCutFromTheEnd) {
    // The field lines is the number asked for, tail the expected answer, and count the total that
    // get_log_info reports whatever number was asked for. For "a\nb\nc\n" with 2 asked for, the
    // tail is "b\nc" and the count 3.
    struct Case {
        std::string content;
        std::uint64_t lines;
        std::string tail;
        std::uint64_t count;
    };
    const std::vector<Case> cases = {
        {"a\nb\nc\n", 2, "b\nc", 3},
        {"a\nb\nc\n", 5, "a\nb\nc", 3},
        {"a\nb\nc\n", 0, "", 3},
        {"a\nb\nc", 1, "c", 3},          // last line without a line feed counts
        {"", 3, "", 0},
        {"\n", 1, "", 1},                // one empty line
        {"x\n", 1, "x", 1},
        {"x\r\n", 1, "x", 1},            // CR before LF is not part of the line
        {"x\r", 1, "x\r", 1},            // a CR that ends the text is
        {"a\r\r\nb", 2, "a\r\nb", 2},
        {"a\n\n\nb\n", 3, "\n\nb", 4},   // empty lines in the middle count
        {"日志第一行\n第二行 é\n", 1, "第二行 é", 2},
    };
    for (const Case& c : cases) {
        write_file(log_, c.content);
        SCOPED_TRACE(nlohmann::json(c.content).dump());
        EXPECT_EQ(text_of(tw::logger::read_logs(args_of("read_logs", {{"lines", c.lines}}))), c.tail);
        // Without "lines" the file comes back unchanged, with its CRs and its last line feed. With
        // "lines" the kept lines are joined by line feeds and none follows the last: "a\nb\nc\n"
        // with 5 asked for gives "a\nb\nc".
        EXPECT_EQ(text_of(tw::logger::read_logs(args_of("read_logs", nlohmann::json::object()))),
                  c.content);

        CommandResult info = tw::logger::get_log_info(args_of("get_log_info", nlohmann::json::object()));
        ASSERT_TRUE(info.ok()) << info.error();
        const nlohmann::json j = nlohmann::json::parse(info.value());
        EXPECT_EQ(j["lines"].get<std::uint64_t>(), c.count);
        // The size is in bytes, not characters: the five characters before the first line feed of
        // the last case already take 15 bytes in UTF-8.
        EXPECT_EQ(j["size"].get<std::uint64_t>(), c.content.size());
        EXPECT_TRUE(j["exists"].get<bool>());
        EXPECT_EQ(j["path"].get<std::string>(), log_.string());
    }
}

// The text is about 8.7 MB, so the lines asked for lie far from the start, while the count still
// has to cover everything before them. Numbering starts at 0, which makes 199999 the last line and
// 200000 the count.
TEST_F(LogCommands, LargeFileTail) {
    std::string content;
    for (int i = 0; i < 200000; ++i) content += "[2026-03-01][09:05:07][t][INFO] line " + std::to_string(i) + "\n";
    write_file(log_, content);
    EXPECT_EQ(text_of(tw::logger::read_logs(args_of("read_logs", {{"lines", 3}}))),
              "[2026-03-01][09:05:07][t][INFO] line 199997\n"
              "[2026-03-01][09:05:07][t][INFO] line 199998\n"
              "[2026-03-01][09:05:07][t][INFO] line 199999");
    CommandResult info = tw::logger::get_log_info(args_of("get_log_info", nlohmann::json::object()));
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(nlohmann::json::parse(info.value())["lines"].get<std::uint64_t>(), 200000u);
}

TEST_F(LogCommands, UnreadableContentFailsReading) {
    // Invalid UTF-8 near the start, far from the lines asked for: the answer must not depend
    // on how much of the file is returned.
    write_file(log_, "ok\n\xff\xfe broken\n" + std::string(100000, 'x') + "\nlast\n");
    const std::string expected = "Failed to read log file: stream did not contain valid UTF-8";
    // The three requests want the whole text, only the valid last line, and no line at all. Even
    // the last must fail, so validation cannot be skipped when nothing is to be returned.
    for (const nlohmann::json& a : {nlohmann::json::object(), nlohmann::json{{"lines", 1}},
                                    nlohmann::json{{"lines", 0}}}) {
        CommandResult r = tw::logger::read_logs(args_of("read_logs", a));
        ASSERT_FALSE(r.ok()) << a.dump();
        EXPECT_EQ(r.error(), expected);
    }
    CommandResult info = tw::logger::get_log_info(args_of("get_log_info", nlohmann::json::object()));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), expected);

    // A directory where the file should be exists, but cannot be read.
    fs::remove(log_);
    // This makes log_ itself a directory, not just its parents. On Linux a directory can be opened
    // read-only and only the read fails, with EISDIR (21), so a successful open does not prove
    // that there is a file to read.
    fs::create_directories(log_);
    CommandResult dir = tw::logger::read_logs(args_of("read_logs", {{"lines", 1}}));
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), "Failed to read log file: Is a directory (os error 21)");
}

// Clearing has to empty the file in place. The inode and mode checks rule out deleting and
// recreating it or renaming a new one over it, after which the open sink would go on writing to a
// file no longer reachable by this path.
TEST_F(LogCommands, ClearKeepsTheFileAndLogsFirst) {
    write_file(log_, "old line 1\nold line 2\n");
    ::chmod(log_.c_str(), 0600);
    struct stat before {};
    ASSERT_EQ(::stat(log_.c_str(), &before), 0);

    // The logging set-up keeps the file open for appending all the time.
    tw::log::add_sink(tw::log::file_sink(log_.string()));
    tw::log::info("test", "before clearing");

    EXPECT_EQ(text_of(tw::logger::clear_logs(args_of("clear_logs", nlohmann::json::object()))),
              "日志已清空");
    tw::log::info("test", "after clearing");

    struct stat after {};
    ASSERT_EQ(::stat(log_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);

    // The sink is still open here, so its lines must reach the file as they are logged, not only
    // when it is closed.
    const std::string content = read_file(log_);
    const std::size_t first_end = content.find('\n');
    ASSERT_NE(first_end, std::string::npos);
    const std::string first = content.substr(0, first_end);
    EXPECT_EQ(first.front(), '[');
    // The command's own message is the first line left, so it has to be logged after the file is
    // emptied; logged earlier, it would vanish like "before clearing". Only the text after the
    // timestamp is compared, since the time varies.
    EXPECT_TRUE(first.ends_with("][tidewick_lib::logger][INFO] Log file cleared")) << first;
    EXPECT_NE(content.find("after clearing"), std::string::npos);
    EXPECT_EQ(content.find("old line"), std::string::npos);
    EXPECT_EQ(content.find("before clearing"), std::string::npos);

    CommandResult info = tw::logger::get_log_info(args_of("get_log_info", nlohmann::json::object()));
    ASSERT_TRUE(info.ok());
    // The two lines are the command's own message and "after clearing".
    EXPECT_EQ(nlohmann::json::parse(info.value())["lines"].get<int>(), 2);
}

TEST_F(LogCommands, ExportCopiesBytes) {
    // The CR LF and the missing last line feed would show up any conversion of line ends or any
    // line feed added during the copy.
    const std::string content = "line one\nline \xe6\x97\xa5\r\nno final line feed";
    write_file(log_, content);
    std::vector<std::string> records;
    tw::log::add_sink([&](const tw::log::Record& r) { records.push_back(r.target + "|" + r.message); });

    // A new file, and an existing longer one whose content is replaced, not appended to.
    const fs::path fresh = tmp_.path() / "fresh.log";
    const fs::path existing = tmp_.path() / "existing.log";
    // The 500 bytes are far more than the new content, so a target that was overwritten but not
    // truncated would keep a tail of z characters and fail the comparison.
    write_file(existing, std::string(500, 'z'));
    for (const fs::path& target : {fresh, existing}) {
        EXPECT_EQ(text_of(tw::logger::export_logs(args_of("export_logs", {{"targetPath", target.string()}}))),
                  "日志已导出到: " + target.string());
        EXPECT_EQ(read_file(target), content);
    }
    // Exactly one record per export, in the order of the exports. The failed export further down
    // must add none, so the message belongs after a successful copy.
    EXPECT_EQ(records, (std::vector<std::string>{
                           "tidewick_lib::logger|Log file exported to: " + fresh.string(),
                           "tidewick_lib::logger|Log file exported to: " + existing.string()}));

    // A target in a directory that does not exist.
    records.clear();
    CommandResult missing = tw::logger::export_logs(
        args_of("export_logs", {{"targetPath", (tmp_.path() / "no/such/dir/x.log").string()}}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to export log file: No such file or directory (os error 2)");
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(read_file(log_), content);
}

// Opening the target for writing with truncation would empty the source before a byte was copied.
// Comparing path strings is not enough to notice this: the second target is a symbolic link with
// another name that leads to the same file.
TEST_F(LogCommands, ExportOntoTheLogItselfKeepsIt) {
    const std::string content = "keep me\n";
    write_file(log_, content);
    fs::create_symlink(log_, tmp_.path() / "link.log");
    for (const fs::path& target : {log_, tmp_.path() / "link.log"}) {
        CommandResult r = tw::logger::export_logs(args_of("export_logs", {{"targetPath", target.string()}}));
        EXPECT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(read_file(log_), content);
    }
}

// A FIFO, a socket, a directory or a device at the log file, or as the export's target: every
// command answers at once with its own error and leaves the thing as it was.
TEST_F(LogCommands, FilesOfOtherKindsAreErrorsNotHangs) {
    const fs::path target = tmp_.path() / "export.log";
    struct Case {
        const char* name;
        bool at_target;  // the odd file is the export's target (the log file is a plain one)
        std::function<CommandResult()> run;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"read_logs", false, [] { return tw::logger::read_logs(args_of("read_logs", nlohmann::json::object())); },
         "Failed to read log file: "},
        {"read_logs with lines", false, [] { return tw::logger::read_logs(args_of("read_logs", {{"lines", 2}})); },
         "Failed to read log file: "},
        {"get_log_info", false,
         [] { return tw::logger::get_log_info(args_of("get_log_info", nlohmann::json::object())); },
         "Failed to read log file: "},
        {"clear_logs", false, [] { return tw::logger::clear_logs(args_of("clear_logs", nlohmann::json::object())); },
         "Failed to clear log file: "},
        {"export_logs", false,
         [&] { return tw::logger::export_logs(args_of("export_logs", {{"targetPath", target.string()}})); },
         "Failed to export log file: "},
        {"export_logs onto it", true,
         [&] { return tw::logger::export_logs(args_of("export_logs", {{"targetPath", target.string()}})); },
         "Failed to export log file: "},
    };
    for (const auto& odd : odd_files()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " on a " + odd.name);
            const fs::path scratch = tmp_.path() / "scratch";
            // The previous round may have left a directory or another odd file at either place, so
            // remove_all clears both before the next one is made.
            fs::remove_all(log_);
            fs::remove_all(target);
            fs::remove_all(scratch);
            // When the odd file is the target, the log must be a readable plain file, so that the
            // error can only come from the target.
            if (c.at_target) write_file(log_, "a line\n");
            const fs::path odd_path = c.at_target ? target : log_;
            make_odd_file(odd_path, odd.kind, scratch);
            // Opening a FIFO can block until its other end is opened, so the command runs inside
            // must_answer. An ASSERT in the lambda leaves only the lambda, and the check that the
            // odd file is intact still runs.
            must_answer(std::string(c.name) + " on a " + odd.name, [&] {
                CommandResult r = c.run();
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error(), std::string(c.prefix) + odd.cause);
            });
            EXPECT_TRUE(odd_file_intact(odd_path, odd.kind));
        }
    }
}

TEST_F(LogCommands, ExportRefusesATargetWithNul) {
    write_file(log_, "x\n");
    // The explicit length 2 keeps the NUL; built from the bare literal, the string would be empty.
    // A system call given this path would stop at the NUL and see a name ending in "a", which is
    // why the last check looks for that file.
    const std::string target = (tmp_.path() / "a").string() + std::string("\0b", 2);
    CommandResult r = tw::logger::export_logs(args_of("export_logs", {{"targetPath", target}}));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Failed to export log file: ")) << r.error();
    EXPECT_FALSE(fs::exists(tmp_.path() / "a"));
}

}  // namespace
