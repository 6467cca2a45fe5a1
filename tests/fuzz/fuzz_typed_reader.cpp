// Fuzzing of the typed JSON reader, and of the untyped document reader built on the same text
// reader, on arbitrary bytes. No input may crash them; a refused text gets an error text that ends
// with the position (" at line L column C"); and whatever they accept survives the writers: written
// in the compact or the pretty form and read again it is the same record (or document), and the
// same text read as an untyped document and then converted gives the same record. Read as JSON5,
// a text gives positioned errors too, a strict JSON text gives what strict reading gives, and a
// JSON5 document is written as plain JSON that reads back as the same document.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/typed.hpp"
#include "usage_stats/cache.hpp"
#include "usage_stats/jsonl_parser.hpp"
#include "usage_stats/records.hpp"

namespace {

using namespace tw;
using namespace tw::usage_stats;

[[noreturn]] void fail(const char* what, std::string_view detail) {
    std::fprintf(stderr, "fuzz_typed_reader: check failed: %s\n%s\n", what,
                 text::debug_quoted(detail.substr(0, 4096)).c_str());
    std::abort();
}

#define CHECK(cond, detail)                  \
    do {                                     \
        if (!(cond)) fail(#cond, (detail)); \
    } while (0)

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "... at line L column C", L from 1.
bool ends_with_position(const std::string& error) {
    const std::size_t at = error.rfind(" at line ");
    if (at == std::string::npos || at == 0) return false;
    const std::string_view tail = std::string_view(error).substr(at + 9);
    const std::size_t column = tail.find(" column ");
    if (column == std::string_view::npos) return false;
    return digits(tail.substr(0, column)) && tail[0] != '0' && digits(tail.substr(column + 8));
}

template <class T>
void typed(std::string_view text) {
    const auto read = json::from_text<T>(text);
    if (!read.ok()) {
        CHECK(ends_with_position(read.error()), read.error());
        return;
    }
    const std::string compact = json::to_compact(*read);
    const auto again = json::from_text<T>(compact);
    CHECK(again.ok(), compact);
    CHECK(json::to_compact(*again) == compact, compact);
    const std::string pretty = json::to_pretty(*read);
    const auto from_pretty = json::from_text<T>(pretty);
    CHECK(from_pretty.ok(), pretty);
    CHECK(json::to_compact(*from_pretty) == compact, pretty);

    const auto document = json::parse_document(text);
    CHECK(document.ok(), text);
    const auto converted = json::from_value<T>(*document);
    CHECK(converted.ok(), std::string(text) + "\n" + converted.error());
    CHECK(json::to_compact(*converted) == compact, text);
}

template <class T>
void typed_json5(std::string_view text) {
    const auto read = json::from_text<T>(text, json::LoneSurrogates::Refuse, json::Syntax::Json5);
    const auto strict = json::from_text<T>(text);
    if (!read.ok()) {
        CHECK(ends_with_position(read.error()), read.error());
        CHECK(!strict.ok(), std::string(text) + "\n" + read.error());
        return;
    }
    if (strict.ok()) CHECK(json::to_compact(*read) == json::to_compact(*strict), text);
}

void untyped(std::string_view text) {
    const auto document = json::parse_document(text);
    if (!document.ok()) {
        CHECK(ends_with_position(document.error()), document.error());
        return;
    }
    const std::string compact = json::write_compact(*document);
    const auto again = json::parse_document(compact);
    CHECK(again.ok(), compact);
    CHECK(json::write_compact(*again) == compact, compact);
    const std::string pretty = json::write_pretty(*document);
    const auto from_pretty = json::parse_document(pretty);
    CHECK(from_pretty.ok(), pretty);
    CHECK(json::write_compact(*from_pretty) == compact, pretty);
}

void untyped_json5(std::string_view text) {
    const auto document = json::parse_document(text, json::Syntax::Json5);
    const auto strict = json::parse_document(text);
    if (!document.ok()) {
        CHECK(ends_with_position(document.error()), document.error());
        CHECK(!strict.ok(), std::string(text) + "\n" + document.error());
        return;
    }
    const std::string compact = json::write_compact(*document);
    if (strict.ok()) CHECK(json::write_compact(*strict) == compact, text);
    const auto plain = json::parse_document(compact);
    CHECK(plain.ok(), compact);
    CHECK(json::write_compact(*plain) == compact, compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    typed<JsonlRecord>(text);
    typed<UsageReport>(text);
    typed<std::vector<DailyUsageItem>>(text);
    typed<UsageQuery>(text);
    typed<CachedData<UsageReport>>(text);
    untyped(text);
    typed_json5<JsonlRecord>(text);
    typed_json5<UsageReport>(text);
    untyped_json5(text);
    return 0;
}
