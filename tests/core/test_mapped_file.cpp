#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/mapped_file.hpp"
#include "test_support/temp.hpp"

namespace fs = std::filesystem;
using tw::files::MappedFile;

namespace {

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    }
    // A file of `size` bytes 'a'..'z' repeated, opened for reading.
    int file_of(std::size_t size) {
        const fs::path p = dir_ / "t.jsonl";
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
        std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }
    void truncate_to(std::size_t size) { ASSERT_EQ(::truncate((dir_ / "t.jsonl").c_str(), static_cast<off_t>(size)), 0); }

    tw::test_support::TempDir tmp_{"tw-mapped"};
    fs::path dir_ = tmp_.path();
    std::size_t page_ = 4096;
};

TEST_F(MappedFileTest, ReadsTheFileAndRefusesWhatCannotBeMapped) {
    const int fd = file_of(10000);
    auto mapped = MappedFile::map(fd, 10000);
    ::close(fd);
    ASSERT_TRUE(mapped.has_value());
    {
        MappedFile::Reading reading(*mapped);
        ASSERT_EQ(mapped->size(), 10000u);
        EXPECT_EQ(mapped->data()[0], 'a');
        EXPECT_EQ(mapped->data()[9999], static_cast<char>('a' + 9999 % 26));
    }
    EXPECT_FALSE(mapped->cut_short());

    const int empty = file_of(0);
    errno = 0;
    EXPECT_FALSE(MappedFile::map(empty, 0).has_value());
    EXPECT_EQ(errno, EINVAL);
    ::close(empty);

    const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    EXPECT_FALSE(MappedFile::map(dir, 4096).has_value());
    ::close(dir);
}

// Another program truncates the file while it is mapped: the pages it lost read as zeros, the
// bytes it kept as they were, and the mapping says it was cut short, instead of the process
// ending with SIGBUS.
TEST_F(MappedFileTest, PagesLostToTruncationReadAsZeros) {
    const std::size_t size = 3 * page_ + 100;
    const int fd = file_of(size);
    auto mapped = MappedFile::map(fd, size);
    ::close(fd);
    ASSERT_TRUE(mapped.has_value());
    truncate_to(page_ + 10);
    std::size_t zeros = 0;
    std::size_t kept = 0;
    {
        MappedFile::Reading reading(*mapped);
        for (std::size_t i = 0; i < size; ++i) {
            const char c = mapped->data()[i];
            if (c == '\0') {
                ++zeros;
            } else if (c == static_cast<char>('a' + i % 26)) {
                ++kept;
            }
        }
    }
    EXPECT_TRUE(mapped->cut_short());
    EXPECT_EQ(kept, page_ + 10);
    EXPECT_EQ(zeros, size - (page_ + 10));

    // A second mapping read whole, after the first was cut short, is not.
    const int again = ::open((dir_ / "t.jsonl").c_str(), O_RDONLY | O_CLOEXEC);
    auto whole = MappedFile::map(again, page_ + 10);
    ::close(again);
    ASSERT_TRUE(whole.has_value());
    {
        MappedFile::Reading reading(*whole);
        EXPECT_EQ(whole->data()[page_ + 9], static_cast<char>('a' + (page_ + 9) % 26));
    }
    EXPECT_FALSE(whole->cut_short());
}

// Mapping the pages in ahead of the read touches them, so it meets lost pages too: inside a
// Reading scope that counts as cut short, outside one it must not touch anything.
TEST_F(MappedFileTest, FaultingInMeetsLostPagesOnlyInsideAReadingScope) {
    const std::size_t size = 300 * 1024;
    const int fd = file_of(size);
    auto mapped = MappedFile::map(fd, size);
    ::close(fd);
    ASSERT_TRUE(mapped.has_value());
    truncate_to(10);
    mapped->fault_in();  // would end the process with SIGBUS if it touched the pages
    EXPECT_FALSE(mapped->cut_short());
    {
        MappedFile::Reading reading(*mapped);
        mapped->fault_in();
        EXPECT_TRUE(mapped->cut_short());
        EXPECT_EQ(mapped->data()[9], 'j');
        EXPECT_EQ(mapped->data()[size - 1], '\0');
    }
}

// Outside a Reading scope the handler does not swallow the fault: the process still ends.
TEST_F(MappedFileTest, FaultsOutsideAReadingScopeStillEndTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::size_t size = 3 * page_;
    EXPECT_EXIT(
        {
            const int fd = file_of(size);
            auto mapped = MappedFile::map(fd, size);
            ::close(fd);
            { MappedFile::Reading reading(*mapped); }  // installs the handler
            truncate_to(10);
            volatile char c = mapped->data()[2 * page_];
            (void)c;
        },
        [](int status) {
            // Killed by SIGBUS, or (under a sanitizer, which handled SIGBUS first) failed.
            return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
        },
        "");
}

}  // namespace
