/*
 * Exercises whole-file reads, atomic replacement and locked read-modify-write edits against real
 * files on disk. The tests share a fixture that gives each one a fresh directory and removes it
 * afterwards, so leftover names can be checked exactly. Files are prepared with plain streams and
 * `chmod`, changed through the code under test, then read back together with their mode, inode or
 * link status. Later tests add a child process and threads, to check permission refusal, one lock
 * per file and readers running beside a writer. Error texts are compared literally, including
 * Linux errno numbers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"

namespace fs = std::filesystem;
using namespace tw::files;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` overwrites the six X characters in place, so it needs a writable buffer rather
        // than a string literal.
        std::string tmpl = (fs::temp_directory_path() / "tw-files-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    void TearDown() override {
        // The `error_code` overload keeps a failed clean-up from throwing out of the tear-down.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path at(const std::string& name) const { return dir_ / name; }
    static void put(const fs::path& p, const std::string& content) {
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
    // A failed read is recorded as a test failure and yields an empty string, so the caller
    // carries on. An `ASSERT` macro could not be used here because it returns without a value.
    static std::string get(const fs::path& p) {
        auto r = read_all(p);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : std::string();
    }
    // `stat` follows symbolic links, so this is the mode of the file behind a link. The mask drops
    // the file type and keeps the permission, set-id and sticky bits.
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Names in the directory, so that a test can see that no temporary file was left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        // Directory iteration has no defined order; sorting lets tests compare against a fixed
        // list. Only the top level is listed, not the contents of subdirectories.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path dir_;
};

// Sets the umask for one scope. The umask belongs to the whole process, so the destructor restores
// it even when an `ASSERT` leaves the test early; otherwise later files would get unexpected
// modes.
class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

TEST_F(FilesTest, ReadWholeFiles) {
    // The length is given because the text holds a NUL after the first byte; without it the string
    // would end at "a". The six bytes are a, NUL, b, the two bytes of one accented letter, and a
    // newline.
    const std::string bytes("a\0b\xC3\xA9\n", 6);
    put(at("data"), bytes);
    put(at("bad"), "ok \xFF");
    fs::create_directory(at("sub"));

    EXPECT_EQ(get(at("data")), bytes);
    auto utf8 = read_utf8(at("data"));
    ASSERT_TRUE(utf8.ok());
    EXPECT_EQ(*utf8, bytes);

    // Both readers must report the same system error. The third path uses the regular file "data"
    // as if it were a directory.
    const std::pair<fs::path, std::string> failures[] = {
        {at("missing"), "No such file or directory (os error 2)"},
        {at("sub"), "Is a directory (os error 21)"},
        {at("data/x"), "Not a directory (os error 20)"},
    };
    for (const auto& [path, text] : failures) {
        auto r = read_all(path);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), text);
        auto u = read_utf8(path);
        ASSERT_FALSE(u.ok());
        EXPECT_EQ(u.error(), text);
    }
    // The byte 0xFF never occurs in valid UTF-8. Only the checking reader refuses it; the raw
    // reader below returns the same file unchanged.
    auto bad = read_utf8(at("bad"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(get(at("bad")), "ok \xFF");

    // Larger than any read buffer.
    std::string big(3 * 1024 * 1024 + 7, 'x');
    // The extra 7 bytes leave a partial last block, so a reader that handles only full blocks
    // would lose the tail.
    put(at("big"), big);
    EXPECT_EQ(get(at("big")), big);
}

TEST_F(FilesTest, ReplaceKeepsOrSetsPermissionBits) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // mode of the file before, nullopt: new file
        mode_t umask;
        std::optional<mode_t> create_mode;
        mode_t expected;
    };
    // An existing file keeps its mode whatever the umask or create mode says. A new file without a
    // create mode starts from 0666 less the umask: 0666 with 027 masked out gives 0640. The last
    // row shows that an explicit 0600 is not widened when the umask is 0.
    const Case cases[] = {
        {"existing 0640 kept", 0640, 022, std::nullopt, 0640},
        {"existing 0600 kept despite create mode", 0600, 022, 0644, 0600},
        {"existing 0755 kept under strict umask", 0755, 077, std::nullopt, 0755},
        {"new default", std::nullopt, 022, std::nullopt, 0644},
        {"new default under umask 027", std::nullopt, 027, std::nullopt, 0640},
        {"new 0600", std::nullopt, 022, 0600, 0600},
        {"new 0600 under umask 0", std::nullopt, 0, 0600, 0600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UmaskGuard mask(c.umask);
        // The pointer difference gives the row index, which works only because `c` is a reference
        // into the array. Each row thus gets its own file, f-0 to f-6.
        const fs::path p = at(std::string("f-") + std::to_string(&c - cases));
        if (c.existing) {
            put(p, "old");
            // `chmod` ignores the umask, so the starting mode is exact even under 077, where
            // creation alone would give 0600.
            ASSERT_EQ(::chmod(p.c_str(), *c.existing), 0);
        }
        auto s = replace_atomic(p, "new content", c.create_mode);
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(get(p), "new content");
        EXPECT_EQ(mode_of(p), c.expected);
    }
    EXPECT_EQ(names().size(), std::size(cases));  // no temporary file left
}

TEST_F(FilesTest, ReplaceThroughSymbolicLinks) {
    fs::create_directory(at("real"));
    put(at("real/settings.json"), "{}");
    ::chmod(at("real/settings.json").c_str(), 0600);
    // A relative target is resolved from the directory holding the link, not from the working
    // directory of the process.
    fs::create_symlink("real/settings.json", at("link1"));  // relative link
    fs::create_symlink(at("link1"), at("link2"));           // absolute link to a link

    // The write must pass through link2 and link1 to the real file. Renaming over the given path
    // instead would turn link2 into a regular file and leave the settings untouched.
    auto s = replace_atomic(at("link2"), "{\"a\":1}");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(fs::is_symlink(at("link1")));
    EXPECT_TRUE(fs::is_symlink(at("link2")));
    EXPECT_EQ(fs::read_symlink(at("link1")), "real/settings.json");
    EXPECT_EQ(get(at("real/settings.json")), "{\"a\":1}");
    EXPECT_EQ(mode_of(at("real/settings.json")), 0600u);

    // A dangling link: the file it names is created, the link stays.
    fs::create_symlink("real/new.json", at("dangling"));
    s = replace_atomic(at("dangling"), "fresh");
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(fs::is_symlink(at("dangling")));
    EXPECT_EQ(get(at("real/new.json")), "fresh");

    // A loop of links is an error, not a hang.
    fs::create_symlink(at("loop-b"), at("loop-a"));
    fs::create_symlink(at("loop-a"), at("loop-b"));
    s = replace_atomic(at("loop-a"), "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Too many levels of symbolic links (os error 40)");
}

TEST_F(FilesTest, FailedReplaceLeavesNoTemporaryFile) {
    fs::create_directory(at("target-is-dir"));
    // The refusal must also clean up: the name list below would show any file prepared beside the
    // target.
    auto s = replace_atomic(at("target-is-dir"), "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Is a directory (os error 21)");
    EXPECT_EQ(names(), std::vector<std::string>{"target-is-dir"});

    s = replace_atomic(at("no-such-dir/file"), "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "No such file or directory (os error 2)");
}

// A file its owner made read-only is not replaced, even though the writable directory would let
// the rename through. Root passes every permission check, so the write runs in a child that drops
// to an unprivileged user when the test runs as root.
TEST_F(FilesTest, ReadOnlyFileIsNotReplaced) {
    put(at("settings.json"), "keep");
    ASSERT_EQ(::chmod(at("settings.json").c_str(), 0444), 0);
    // `mkdtemp` creates the directory with mode 0700. Opening it to everyone makes the file's own
    // mode the only reason for the child's refusal.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped first, since a process that has given up root can no longer change
        // it. Exit code 3 tells a failed drop apart from a wrong result, which exits with 1.
        // `_exit` skips the exit handlers and buffered output inherited from the parent.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        const auto s = replace_atomic(at("settings.json"), "new");
        ::_exit(!s.ok() && s.error() == "Permission denied (os error 13)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(get(at("settings.json")), "keep");
    EXPECT_EQ(mode_of(at("settings.json")), 0444u);
    EXPECT_EQ(names(), std::vector<std::string>{"settings.json"});
}

TEST_F(FilesTest, EditLockedOutcomes) {
    const fs::path p = at("state.json");
    // Missing file: the editor sees nullopt and its result creates the file.
    auto s = edit_locked(p, [](const std::optional<std::string>& cur) -> tw::Result<std::optional<std::string>> {
        EXPECT_FALSE(cur.has_value());
        return std::optional<std::string>("one");
    }, 0600);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(get(p), "one");
    EXPECT_EQ(mode_of(p), 0600u);

    // No change requested: the file is not rewritten (same inode).
    struct stat before {};
    // Replacement by renaming puts a new inode under the name, so an unchanged inode number shows
    // that no rewrite took place.
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    s = edit_locked(p, [](const std::optional<std::string>& cur) -> tw::Result<std::optional<std::string>> {
        EXPECT_EQ(cur, "one");
        // An empty optional inside a successful result means "leave the file alone", which differs
        // from both an error and an empty string.
        return std::optional<std::string>();
    });
    ASSERT_TRUE(s.ok());
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_ino, before.st_ino);

    // An error from the editor is passed on and nothing is written.
    s = edit_locked(p, [](const std::optional<std::string>&) -> tw::Result<std::optional<std::string>> {
        return tw::make_error("Failed to parse: bad");
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to parse: bad");
    EXPECT_EQ(get(p), "one");

    // A file that exists but cannot be read is reported, and the editor is not called.
    fs::create_directory(at("dir.json"));
    bool called = false;
    s = edit_locked(at("dir.json"), [&](const std::optional<std::string>&) -> tw::Result<std::optional<std::string>> {
        called = true;
        return std::optional<std::string>("x");
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(called);
}

TEST_F(FilesTest, LockIsSharedByEverySpellingOfAPath) {
    fs::create_directory(at("d"));
    put(at("d/f"), "");
    fs::create_symlink(at("d/f"), at("link"));
    fs::create_directory_symlink(at("d"), at("dlink"));
    std::mutex* first;
    {
        // The inner scope releases the lock before the next spelling is tried. Locking the same
        // `std::mutex` twice from one thread would hang or worse, so only its address is kept.
        auto l = lock_path(at("d/f"));
        first = l.mutex();
    }
    for (const fs::path& spelling :
         {at("d/../d/./f"), at("link"), at("dlink/f"), fs::relative(at("d/f"), fs::current_path())}) {
        SCOPED_TRACE(spelling.string());
        auto l = lock_path(spelling);
        EXPECT_EQ(l.mutex(), first);
        EXPECT_TRUE(l.owns_lock());
    }
    // "d/g" does not exist, so a lock can be taken for a file yet to be created, and it is not
    // shared with its neighbour.
    auto other = lock_path(at("d/g"));
    EXPECT_NE(other.mutex(), first);
}

TEST_F(FilesTest, ConcurrentEditsLoseNoIncrement) {
    fs::create_directory(at("d"));
    // The link dangles at first; whichever edit runs first creates the counter, possibly through
    // the link.
    fs::create_symlink(at("d/counter"), at("counter-link"));
    const fs::path spellings[] = {at("d/counter"), at("counter-link"), at("d/./counter")};
    constexpr int kThreads = 6, kEdits = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEdits; ++i) {
                // Adding the thread number makes threads at the same step use different spellings.
                // If each spelling had its own lock, two edits could read the same number and one
                // increment would vanish, leaving less than 6 * 40 = 240.
                auto s = edit_locked(spellings[(t + i) % 3],
                                     [](const std::optional<std::string>& cur) -> tw::Result<std::optional<std::string>> {
                                         const int n = cur ? std::stoi(*cur) : 0;
                                         return std::optional<std::string>(std::to_string(n + 1));
                                     });
                if (!s.ok()) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(get(at("d/counter")), std::to_string(kThreads * kEdits));
    EXPECT_TRUE(fs::is_symlink(at("counter-link")));
    EXPECT_EQ(names(), (std::vector<std::string>{"counter-link", "d"}));
}

TEST_F(FilesTest, ReadersNeverSeeATornFile) {
    const fs::path p = at("entry.json");
    const std::size_t size = 512 * 1024;
    ASSERT_TRUE(replace_atomic(p, std::string(size, 'a')).ok());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                auto c = read_all(p);
                ++reads;
                // An intact file has the full size and a single repeated letter. The size test
                // comes first, so `front` is not called on an empty string.
                if (!c.ok() || c->size() != size || c->find_first_not_of(c->front()) != std::string::npos) ++torn;
            }
        });
    }
    for (int i = 0; i < 60; ++i) {
        // Successive writes use different letters, so a mix of old and new content shows up as two
        // letters in one read.
        const char fill = static_cast<char>('a' + i % 26);
        ASSERT_TRUE(replace_atomic(p, std::string(size, fill)).ok());
    }
    done = true;
    for (auto& th : readers) th.join();
    // Without at least one read, a torn count of zero would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
