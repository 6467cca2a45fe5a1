#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "test_support/odd_files.hpp"
#include "test_support/temp.hpp"

namespace fs = std::filesystem;
using namespace tw::files;

namespace {

class FilesTest : public ::testing::Test {
protected:
    fs::path at(const std::string& name) const { return dir_ / name; }
    static void put(const fs::path& p, const std::string& content) {
        std::ofstream out(p, std::ios::binary);
        out << content;
    }
    static std::string get(const fs::path& p) {
        auto r = read_all(p);
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : std::string();
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Names in the directory, so that a test can see that no temporary file was left behind.
    std::vector<std::string> names() const { return names_in(dir_); }
    static std::vector<std::string> names_in(const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    static std::vector<fs::path> temps_in(const fs::path& dir) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".tmp") out.push_back(e.path());
        }
        return out;
    }

    tw::test_support::TempDir tmp_{"tw-files"};
    fs::path dir_ = tmp_.path();
};

// Counters kept as "name=count" lines, the content of the multi-writer tests.
std::map<std::string, int> counters(const std::string& text) {
    std::map<std::string, int> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    return out;
}

std::string bump(const std::optional<std::string>& text, const std::string& name) {
    auto c = counters(text.value_or(""));
    ++c[name];
    std::string out;
    for (const auto& [k, v] : c) out += k + "=" + std::to_string(v) + "\n";
    return out;
}

// Writes a file as a program that knows nothing of our locks would: a temporary file of its own
// renamed over the target.
void foreign_replace(const fs::path& p, const std::string& content) {
    const fs::path temp = p.parent_path() / "foreign-writer.tmp";
    std::ofstream(temp, std::ios::binary) << content;
    fs::rename(temp, p);
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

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

// A copy kept before a rewrite takes the first free name, never writes through anything that
// stands at a name (an earlier copy, a link someone left there), and is owner-only.
TEST_F(FilesTest, KeptCopiesTakeTheFirstFreeNameAndOverwriteNothing) {
    UmaskGuard umask(0);
    const fs::path file = at("settings.json");
    const fs::path victim = at("victim");
    put(victim, "not to be written");
    put(at("settings.json.bak"), "earlier copy");
    fs::create_symlink(victim, at("settings.json.bak.1"));
    fs::create_directory(at("settings.json.bak.2"));

    auto copy = keep_copy(file, "old bytes");
    ASSERT_TRUE(copy.ok()) << copy.error();
    EXPECT_EQ(*copy, at("settings.json.bak.3").string());
    EXPECT_EQ(get(*copy), "old bytes");
    EXPECT_EQ(mode_of(*copy), 0600u);
    EXPECT_EQ(get(at("settings.json.bak")), "earlier copy");
    EXPECT_EQ(get(victim), "not to be written");

    // One keeper copies the same bytes once (an edit that runs again), other bytes again.
    CopyKeeper keeper("tidewick_lib::test");
    ASSERT_TRUE(keeper.keep(file, "v1", "why").ok());
    ASSERT_TRUE(keeper.keep(file, "v1", "why").ok());
    ASSERT_TRUE(keeper.keep(file, "v2", "why").ok());
    ASSERT_EQ(keeper.kept().size(), 2u);
    EXPECT_EQ(keeper.kept()[0].copy, at("settings.json.bak.4").string());
    EXPECT_EQ(keeper.kept()[1].copy, at("settings.json.bak.5").string());
    EXPECT_EQ(keeper.note(), " (the previous content of " + file.string() + " was kept in " +
                                 at("settings.json.bak.4").string() + ": why) (the previous content of " +
                                 file.string() + " was kept in " + at("settings.json.bak.5").string() + ": why)");

    // A folder that cannot be written: the copy fails with the step named, and nothing is left.
    const fs::path locked = at("locked");
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms(0500));
    if (::access(locked.c_str(), W_OK) != 0) {  // root writes anyway
        auto refused = keep_copy(locked / "f", "x");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "failed to keep a copy of " + (locked / "f").string() +
                                       ": Permission denied (os error 13)");
    }
}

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

// A content holding a key leaves the file readable and writable by its owner only, whatever mode
// the file had and whatever the umask; a stricter mode stays. Both writers: the blind rewrite and
// the read-modify-write.
TEST_F(FilesTest, ContentHoldingAKeyEndsOwnerOnly) {
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // nullopt: new file
        mode_t umask;
        mode_t expected;
        bool needs_root;  // a file without the owner's write bit is written only by root
    };
    const Case cases[] = {
        {"0644", 0644, 022, 0600, false},      {"0666", 0666, 0, 0600, false},
        {"0640", 0640, 022, 0600, false},      {"0660", 0660, 022, 0600, false},
        {"0604", 0604, 022, 0600, false},      {"0755", 0755, 022, 0600, false},
        {"0600", 0600, 022, 0600, false},      {"0200 stays", 0200, 022, 0200, false},
        {"0400 stays", 0400, 022, 0400, true}, {"new, umask 0", std::nullopt, 0, 0600, false},
        {"new, umask 022", std::nullopt, 022, 0600, false}, {"new, umask 077", std::nullopt, 077, 0600, false},
    };
    for (const bool through_edit : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (through_edit ? " (edit_file)" : " (replace_atomic)"));
            if (c.needs_root && ::geteuid() != 0) continue;
            UmaskGuard mask(c.umask);
            const fs::path p = at(std::string("key-") + (through_edit ? "e-" : "r-") + std::to_string(&c - cases));
            if (c.existing) {
                put(p, "old");
                ASSERT_EQ(::chmod(p.c_str(), *c.existing), 0);
            }
            tw::Status s;
            if (through_edit) {
                EditOptions options;
                options.create_mode = 0644;  // overruled by the key
                options.secrecy = Secrecy::holds_key;
                s = edit_file(p, [](const Snapshot&) -> tw::Result<std::optional<std::string>> {
                    return std::optional<std::string>("key=secret");
                }, options);
            } else {
                s = replace_atomic(p, "key=secret", 0644, Secrecy::holds_key);
            }
            ASSERT_TRUE(s.ok()) << s.error();
            EXPECT_EQ(mode_of(p), c.expected);
        }
    }
    for (const auto& name : names()) EXPECT_EQ(fs::path(name).extension(), name[0] == '.' ? ".lock" : "") << name;
}

// A FIFO, a socket, a directory or a device where a file is expected (directly or behind a
// link) is an error at once for every read and every rewrite, and is left as it was: nothing
// waits for a FIFO's other end, reads a device without end, or renames over it.
TEST_F(FilesTest, OnlyRegularFilesAreReadOrReplaced) {
    const auto write_new = [](const Snapshot&) -> tw::Result<std::optional<std::string>> {
        return std::optional<std::string>("new");
    };
    for (const auto& odd : tw::test_support::odd_files()) {
        SCOPED_TRACE(odd.name);
        tw::test_support::TempDir dir("tw-odd");
        const fs::path p = dir.path() / "settings.json";
        tw::test_support::make_odd_file(p, odd.kind, dir.path() / "scratch");
        const std::string cause = odd.cause;
        tw::test_support::must_answer(std::string("files on a ") + odd.name, [&] {
            for (const auto& read : {read_all(p), read_utf8(p)}) {
                ASSERT_FALSE(read.ok());
                EXPECT_EQ(read.error(), cause);
            }
            const Snapshot snap = read_snapshot(p);
            EXPECT_TRUE(snap.exists);
            EXPECT_FALSE(snap.content.has_value());
            EXPECT_EQ(read_error_text(snap), cause);
            EXPECT_EQ(utf8_content(snap).error(), cause);
            EXPECT_EQ(not_regular(p), cause);

            auto opened = open_regular(p, O_WRONLY | O_APPEND | O_CREAT);
            ASSERT_FALSE(opened.ok());
            EXPECT_EQ(opened.error(), cause);

            for (const auto secrecy : {Secrecy::plain, Secrecy::holds_key}) {
                tw::Status s = replace_atomic(p, "new", std::nullopt, secrecy);
                ASSERT_FALSE(s.ok());
                EXPECT_EQ(s.error(), cause);
            }
            // An editor that writes whatever it found is refused at the write.
            EditOptions options;
            options.write_error_prefix = "Failed to write settings.json: ";
            tw::Status s = edit_file(p, write_new, options);
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), "Failed to write settings.json: " + cause);
            bool called = false;
            s = edit_locked(p, [&](const std::optional<std::string>&) -> tw::Result<std::optional<std::string>> {
                called = true;
                return std::optional<std::string>("new");
            });
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), cause);
            EXPECT_FALSE(called);
        });
        EXPECT_TRUE(tw::test_support::odd_file_intact(p, odd.kind));
        EXPECT_TRUE(temps_in(dir.path()).empty());
    }
    // A link to a regular file is that file: read and rewritten through the link.
    put(at("real.json"), "old");
    fs::create_symlink(at("real.json"), at("link.json"));
    EXPECT_EQ(not_regular(at("link.json")), std::nullopt);
    EXPECT_EQ(get(at("link.json")), "old");
    ASSERT_TRUE(replace_atomic(at("link.json"), "new", std::nullopt, Secrecy::holds_key).ok());
    EXPECT_TRUE(fs::is_symlink(at("link.json")));
    EXPECT_EQ(get(at("real.json")), "new");
    EXPECT_EQ(mode_of(at("real.json")), 0600u);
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

// A writer killed in the middle of writing its temporary file (here by the file-size limit, which
// stops it at a known byte) leaves the key only under the mode the file itself would have; the
// next rewrite removes what it left.
TEST_F(FilesTest, WriterKilledMidRewriteLeavesNoKeyInAFileOthersCanRead) {
    const std::string key = "sk-ant-SECRET-0123456789abcdefghijklmnop";
    constexpr rlim_t kWritten = 12;  // bytes the writer gets out before it is killed
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // nullopt: no file yet
        mode_t umask;
        std::optional<mode_t> create_mode;
        mode_t temp_mode;
    };
    const Case cases[] = {
        {"new file for a key", std::nullopt, 022, 0600, 0600},
        {"existing 0600, default creation mode", 0600, 022, std::nullopt, 0600},
        {"existing 0600 under umask 0", 0600, 0, std::nullopt, 0600},
        {"existing 0644", 0644, 022, 0600, 0644},
        {"existing 0640 under umask 077", 0640, 077, std::nullopt, 0640},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sub = at(std::string("case-") + std::to_string(&c - cases));
        fs::create_directory(sub);
        const fs::path p = sub / "settings.json";
        if (c.existing) {
            put(p, "{}");
            ASSERT_EQ(::chmod(p.c_str(), *c.existing), 0);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::umask(c.umask);
            ::signal(SIGXFSZ, SIG_DFL);
            const rlimit no_core{0, 0};
            const rlimit size{kWritten, kWritten};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::setrlimit(RLIMIT_FSIZE, &size);
            (void)replace_atomic(p, key, c.create_mode);
            ::_exit(0);
        }
        const int status = wait_for(child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was not stopped mid-write";
        EXPECT_EQ(WTERMSIG(status), SIGXFSZ);

        const auto temps = temps_in(sub);
        ASSERT_EQ(temps.size(), 1u);
        const std::string name = temps[0].filename().string();
        const std::string prefix = ".settings.json." + std::to_string(child) + ".";
        EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
        EXPECT_EQ(name.size(), prefix.size() + 16 + 4) << name;
        EXPECT_EQ(mode_of(temps[0]), c.temp_mode);
        EXPECT_EQ(get(temps[0]), key.substr(0, kWritten));
        EXPECT_EQ(fs::exists(p), c.existing.has_value());

        UmaskGuard mask(c.umask);
        ASSERT_TRUE(replace_atomic(p, "{}", c.create_mode).ok());
        EXPECT_TRUE(temps_in(sub).empty());
        EXPECT_EQ(mode_of(p), c.existing.value_or(c.temp_mode));
    }
}

// Which temporary files a rewrite removes: those of the same target whose writer is gone, and old
// ones of the earlier form without a process id; nothing else.
TEST_F(FilesTest, RewriteSweepsStaleTemporaryFilesOfItsTarget) {
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    wait_for(dead);
    const pid_t alive = ::fork();
    ASSERT_GE(alive, 0);
    if (alive == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::string hex = "0123456789abcdef";
    const std::string d = std::to_string(dead), a = std::to_string(alive), self = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool swept;
        bool old = false;  // modification time an hour ago
    };
    const std::vector<Case> cases = {
        {".settings.json." + d + "." + hex + ".tmp", true},
        {".settings.json." + a + "." + hex + ".tmp", false},
        {".settings.json." + self + "." + hex + ".tmp", false},
        {".settings.json." + hex + ".tmp", true, true},
        {".settings.json." + hex + ".tmp.x", false, true},
        {".settings.json.fedcba9876543210.tmp", false},
        {".other.json." + d + "." + hex + ".tmp", false},
        {".other.json." + hex + ".tmp", false, true},
        {".settings.json." + d + ".0123.tmp", false},
        {".settings.json.lock", false},
    };
    for (const auto& c : cases) {
        put(at(c.name), "sk-key");
        if (c.old) {
            const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, at(c.name).c_str(), times, 0), 0);
        }
    }
    ASSERT_TRUE(replace_atomic(at("settings.json"), "{}").ok());
    ::kill(alive, SIGKILL);
    wait_for(alive);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(at(c.name)), !c.swept) << c.name;
}

// Writers killed with SIGKILL at random points of a rewrite loop (one of them holding the file
// lock of a read-modify-write): whatever they leave is readable by its owner only, the next
// write removes it, and the lock of a killed writer does not block anyone.
TEST_F(FilesTest, WritersKilledAtRandomLeaveNothingAfterTheNextWrite) {
    const fs::path p = at("settings.json");
    put(p, "{}");
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    const std::string content = "{\"env\":{\"ANTHROPIC_API_KEY\":\"sk-ant-KEY\"}," + std::string(64 * 1024, ' ') + "}";
    constexpr int kRounds = 20, kWriters = 3;
    int leftovers = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (;;) {
                    if (w == 0) {
                        (void)edit_locked(p, [&](const std::optional<std::string>&) -> tw::Result<std::optional<std::string>> {
                            return std::optional<std::string>(content);
                        });
                    } else {
                        (void)replace_atomic(p, content);
                    }
                }
            }
            writers.push_back(child);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + round % 7));
        for (pid_t w : writers) ::kill(w, SIGKILL);
        for (pid_t w : writers) wait_for(w);
        for (const auto& temp : temps_in(dir_)) {
            ++leftovers;
            EXPECT_EQ(mode_of(temp), 0600u) << temp;
        }
        ASSERT_TRUE(edit_locked(p, [](const std::optional<std::string>& cur) -> tw::Result<std::optional<std::string>> {
                        EXPECT_TRUE(cur == "{}" || cur->size() > 64 * 1024) << "a torn file";
                        return std::optional<std::string>("{}");
                    }).ok());
        EXPECT_TRUE(temps_in(dir_).empty()) << "round " << round;
    }
    EXPECT_EQ(mode_of(p), 0600u);
    // With fsync in every rewrite, kills land inside one most of the time; none in all rounds
    // would mean the test never saw a killed writer's file.
    EXPECT_GT(leftovers, 0);
}

// Several processes incrementing their own counter in one file, through different spellings of
// its path (one a symbolic link): the advisory lock makes every read-modify-write whole.
TEST_F(FilesTest, ProcessesEditingOneFileLoseNoUpdate) {
    fs::create_directory(at("d"));
    fs::create_symlink(at("d/counters"), at("link"));
    const fs::path spellings[] = {at("d/counters"), at("link")};
    constexpr int kProcesses = 2, kEdits = 1000;
    std::vector<pid_t> children;
    for (int n = 0; n < kProcesses; ++n) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const std::string name = "p" + std::to_string(n);
            for (int i = 0; i < kEdits; ++i) {
                const auto s = edit_locked(spellings[n], [&](const std::optional<std::string>& cur) -> tw::Result<std::optional<std::string>> {
                    return std::optional<std::string>(bump(cur, name));
                }, 0600);
                if (!s.ok()) ::_exit(1);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        const int status = wait_for(child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(counters(get(at("d/counters"))), (std::map<std::string, int>{{"p0", kEdits}, {"p1", kEdits}}));
    EXPECT_TRUE(fs::is_symlink(at("link")));
    EXPECT_EQ(names_in(at("d")), (std::vector<std::string>{".counters.lock", "counters"}));
    EXPECT_EQ(mode_of(at("d/.counters.lock")), 0600u);
}

// Another program changes the file between our read and our rename without taking our lock: the
// change is seen before the rename, the edit is redone on the new content, and nothing is lost.
TEST_F(FilesTest, ChangesByAWriterWithoutTheLockAreRedoneNotLost) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // nullopt: no file
        std::function<void(const fs::path&)> change;
        std::map<std::string, int> after;
        mode_t mode;
    };
    const std::vector<Case> cases = {
        // The other program's file has its own mode (0644 here), which the rewrite keeps.
        {"replaced by a rename", "ours=0\n", [](const fs::path& p) { foreign_replace(p, bump(read_all(p).value(), "theirs")); },
         {{"ours", 1}, {"theirs", 1}}, 0644},
        {"rewritten in place", "ours=0\n",
         [](const fs::path& p) {
             const std::string next = bump(read_all(p).value(), "theirs");
             std::ofstream(p, std::ios::binary | std::ios::trunc) << next;
         },
         {{"ours", 1}, {"theirs", 1}}, 0600},
        {"created while absent", std::nullopt, [](const fs::path& p) { foreign_replace(p, "theirs=7\n"); },
         {{"ours", 1}, {"theirs", 7}}, 0644},
        {"removed", "ours=3\ntheirs=1\n", [](const fs::path& p) { fs::remove(p); }, {{"ours", 1}}, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UmaskGuard mask(022);
        const fs::path p = at("state.json");
        fs::remove(p);
        if (c.before) {
            put(p, *c.before);
            ::chmod(p.c_str(), 0600);
        }
        int calls = 0;
        auto s = edit_locked(p, [&](const std::optional<std::string>& cur) -> tw::Result<std::optional<std::string>> {
            if (++calls == 1) c.change(p);
            return std::optional<std::string>(bump(cur, "ours"));
        });
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(counters(get(p)), c.after);
        EXPECT_EQ(mode_of(p), c.mode);
    }
    EXPECT_TRUE(temps_in(dir_).empty());

    // A file that changes before every rename: bounded attempts, then a clear error; the other
    // program's content stands.
    const fs::path p = at("busy.json");
    put(p, "theirs=0\n");
    int calls = 0;
    EditOptions options;
    options.write_error_prefix = "Failed to write busy.json: ";
    auto s = edit_file(p, [&](const Snapshot& snap) -> tw::Result<std::optional<std::string>> {
        ++calls;
        foreign_replace(p, bump(read_all(p).value(), "theirs"));
        return std::optional<std::string>(bump(snap.content, "ours"));
    }, options);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to write busy.json: the file was changed by another program during each of 10 "
                         "attempts to rewrite it");
    EXPECT_EQ(calls, kEditAttempts);
    EXPECT_EQ(counters(get(p)), (std::map<std::string, int>{{"theirs", kEditAttempts}}));
    EXPECT_TRUE(temps_in(dir_).empty());
}

// The same with a real second process that knows nothing of our lock: it rewrites the file (read,
// add its own count, rename) whenever the editor asks it to, between our read and our rename.
TEST_F(FilesTest, AProcessIgnoringTheLockLosesNothingToOurRewrites) {
    const fs::path p = at("settings.json");
    put(p, "");
    int ask[2], done[2];
    ASSERT_EQ(::pipe(ask), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ask[1]);
        ::close(done[0]);
        char b;
        while (::read(ask[0], &b, 1) == 1) {
            auto text = read_all(p);
            if (!text.ok()) ::_exit(1);
            foreign_replace(p, bump(*text, "theirs"));
            if (::write(done[1], &b, 1) != 1) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(ask[0]);
    ::close(done[1]);
    constexpr int kEdits = 200;
    int calls = 0;
    for (int i = 0; i < kEdits; ++i) {
        bool asked = false;
        auto s = edit_locked(p, [&](const std::optional<std::string>& cur) -> tw::Result<std::optional<std::string>> {
            ++calls;
            if (i % 2 == 0 && !asked) {
                asked = true;
                char b = 'x';
                EXPECT_EQ(::write(ask[1], &b, 1), 1);
                EXPECT_EQ(::read(done[0], &b, 1), 1);
            }
            return std::optional<std::string>(bump(cur, "ours"));
        });
        ASSERT_TRUE(s.ok()) << s.error();
    }
    ::close(ask[1]);
    const int status = wait_for(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::close(done[0]);
    EXPECT_EQ(counters(get(p)), (std::map<std::string, int>{{"ours", kEdits}, {"theirs", kEdits / 2}}));
    EXPECT_EQ(calls, kEdits + kEdits / 2) << "every change by the other process costs one redo";
}

// What an edit sees of files that are missing or cannot be read, and the creation of a missing
// parent directory only when something is about to be written.
TEST_F(FilesTest, EditFileSnapshotsAndMissingDirectory) {
    put(at("plain"), "x");
    fs::create_directory(at("dir"));
    fs::create_symlink(at("nowhere"), at("dangling"));
    struct Case {
        const char* name;
        fs::path path;
        bool exists;
        std::optional<std::string> content;
        int error;
    };
    const Case cases[] = {
        {"a file", at("plain"), true, "x", 0},
        {"missing", at("missing"), false, std::nullopt, ENOENT},
        {"parent is a file", at("plain/settings.json"), false, std::nullopt, ENOTDIR},
        {"a directory", at("dir"), true, std::nullopt, EISDIR},
        {"dangling link", at("dangling"), false, std::nullopt, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot plain = read_snapshot(c.path);
        EXPECT_EQ(plain.exists, c.exists);
        EXPECT_EQ(plain.content, c.content);
        EXPECT_EQ(plain.error, c.error);
        std::optional<Snapshot> seen;
        auto s = edit_file(c.path, [&](const Snapshot& snap) -> tw::Result<std::optional<std::string>> {
            seen = snap;
            return std::optional<std::string>();
        });
        ASSERT_TRUE(s.ok()) << s.error();
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->exists, c.exists);
        EXPECT_EQ(seen->content, c.content);
        EXPECT_EQ(seen->error, c.error);
    }

    UmaskGuard mask(022);
    EditOptions options;
    options.create_mode = 0600;
    options.directory_mode = 0700;
    options.write_error_prefix = "Failed to write settings.json: ";
    const auto write_x = [](const Snapshot&) -> tw::Result<std::optional<std::string>> { return std::optional<std::string>("x"); };
    // Nothing to write, or a failed edit: no directory appears.
    ASSERT_TRUE(edit_file(at("new/settings.json"), [](const Snapshot&) -> tw::Result<std::optional<std::string>> {
        return std::optional<std::string>();
    }, options).ok());
    ASSERT_FALSE(edit_file(at("new/settings.json"), [](const Snapshot&) -> tw::Result<std::optional<std::string>> {
        return tw::make_error("Failed to parse: x");
    }, options).ok());
    EXPECT_FALSE(fs::exists(at("new")));

    auto s = edit_file(at("new/settings.json"), write_x, options);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(mode_of(at("new")), 0700u);
    EXPECT_EQ(mode_of(at("new/settings.json")), 0600u);
    EXPECT_EQ(names_in(at("new")), (std::vector<std::string>{".settings.json.lock", "settings.json"}));

    // Without the option, or where a plain file stands in the directory's place, the write fails
    // with the system's text after the prefix.
    options.directory_mode.reset();
    s = edit_file(at("other/settings.json"), write_x, options);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to write settings.json: No such file or directory (os error 2)");
    options.directory_mode = 0700;
    s = edit_file(at("plain/settings.json"), write_x, options);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to write settings.json: Not a directory (os error 20)");
    EXPECT_EQ(get(at("plain")), "x");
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
