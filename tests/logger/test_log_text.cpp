// The streaming line reader must give the same answer whatever the chunk size, including when a
// CR LF pair or a multi-byte character is split between two reads.
#include <gtest/gtest.h>

#include "logger/log_text.hpp"
#include "test_support/files.hpp"
#include "test_support/temp.hpp"

namespace {

using namespace tw::test_support;

// The lines of a text, split the plain way.
std::vector<std::string> reference_lines(const std::string& text) {
    // A text that ends in a line feed adds no empty line after it, because the loop stops once
    // start reaches the size. A CR is dropped only in front of a line feed, so "one\rtwo\r" stays
    // one line with both CRs.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        if (lf == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        std::string line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        start = lf + 1;
    }
    return out;
}

TEST(LogText, SameAnswerForEveryChunkSize) {
    TempDir tmp;
    const fs::path file = tmp.path() / "log";
    const std::vector<std::string> texts = {
        "",
        "\n",
        "a\r\nb\r\nc",
        "\r\n\r\n",
        "日志\n𝄞 clef\r\néé\n",
        "one\rtwo\r",
        "x\n\n\ny",
    };
    for (const std::string& text : texts) {
        write_file(file, text);
        const std::vector<std::string> all = reference_lines(text);
        // With one byte per read every pair and every character is split; the sizes up to 8 move
        // the cut to other places, including inside the four-byte clef.
        for (std::size_t chunk = 1; chunk <= 8; ++chunk) {
            for (std::uint64_t keep : {0u, 1u, 2u, 100u}) {
                tw::Result<tw::logger::logtext::Scan> scan =
                    tw::logger::logtext::scan_file(file, keep, chunk);
                ASSERT_TRUE(scan.ok()) << scan.error();
                EXPECT_EQ(scan->line_count, all.size());
                // Keeping more lines than exist must return them all, so the count is capped
                // before stepping back from the end. For three lines, keep 2 gives the last two
                // and keep 100 all three.
                const std::size_t n = std::min<std::size_t>(keep, all.size());
                const std::vector<std::string> want(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
                EXPECT_EQ(std::vector<std::string>(scan->tail.begin(), scan->tail.end()), want)
                    << "chunk " << chunk << " keep " << keep;
            }
        }
    }
}

TEST(LogText, InvalidUtf8FoundForEveryChunkSize) {
    TempDir tmp;
    const fs::path file = tmp.path() / "log";
    // The first text is only wrong once the file ends, so an unfinished sequence has to be checked
    // after the last read too. The literal "a\x80" "b" is in two pieces because \x80b would be
    // read as a single hex escape.
    const std::vector<std::string> texts = {
        "ab\xC3",              // truncated at the end
        "\xC3(\n",             // bad continuation
        "a\x80" "b",           // lone continuation byte
        "\xE6\x97\n",          // sequence cut by a line feed
        "\xC0\xAF",            // overlong form
        "\xED\xA0\x80",        // surrogate
        "\xF8\x88\x80\x80\x80", // five-byte form
        "ok\n\xFF",
    };
    for (const std::string& text : texts) {
        write_file(file, text);
        for (std::size_t chunk = 1; chunk <= 8; ++chunk) {
            tw::Result<tw::logger::logtext::Scan> scan = tw::logger::logtext::scan_file(file, 1, chunk);
            ASSERT_FALSE(scan.ok()) << "chunk " << chunk;
            EXPECT_EQ(scan.error(), "stream did not contain valid UTF-8");
        }
    }
}

TEST(LogText, MissingFileGivesTheSystemText) {
    tw::Result<tw::logger::logtext::Scan> scan =
        tw::logger::logtext::scan_file("/nonexistent/tw/log", 1);
    ASSERT_FALSE(scan.ok());
    // The scan gives the bare system text; a prefix such as "Failed to read log file: " is
    // expected only in the commands' answers.
    EXPECT_EQ(scan.error(), "No such file or directory (os error 2)");
}

}  // namespace
