// Untyped JSON documents: Claude Code's settings and state files, the router configuration,
// command arguments. nlohmann::json keeps object keys in a std::map, hence in byte order,
// which is exactly the key order these documents are written back in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tw::json {

using Json = nlohmann::json;

// How a reader treats a \u escape of a surrogate that is not one half of a pair ("\ud800" or
// "\udc00" alone, a leading half followed by anything but a trailing one). JavaScript strings may
// hold such halves and JSON.stringify writes them as these escapes, so Claude Code's files and the
// page's messages can carry them.
//  - Refuse: a fault, "lone leading surrogate in hex escape" or "lone trailing surrogate in hex
//    escape".
//  - Keep: the half becomes its three-byte form in generalized UTF-8 (ED A0..BF 80..BF, the form
//    JavaScript engines use inside), a byte sequence that no valid UTF-8 text contains; the writer
//    turns exactly these back into the escape (append_quoted). Such a string is not UTF-8 text:
//    whatever hands a string on to something other than a JSON writer checks it first
//    (has_lone_surrogate).
enum class LoneSurrogates { Refuse, Keep };

// The grammar a text is read with.
//  - Json: strict JSON (RFC 8259).
//  - Json5: what the router reads its configuration with (JSON5): also a byte-order mark and the
//    other Unicode white space, // and /* */ comments, trailing commas in objects and arrays,
//    identifier keys, single-quoted strings and their escapes, hexadecimal numbers, a leading
//    "+", a leading or trailing decimal point, Infinity and NaN. The values read are those of
//    strict JSON documents, so the one writer writes them back as plain JSON with their values.
enum class Syntax { Json, Json5 };

// Parses a whole JSON text (strict JSON, UTF-8 checked, nothing but whitespace after the value).
// The error text describes the syntax fault and ends with " at line L column C".
// Lone surrogate escapes are kept (LoneSurrogates::Keep), so that a document read and written back
// keeps every string as it was.
// A number that the writer could not give back as it was written keeps its text (see
// number_text): an integer beyond the 64-bit range, a number beyond the double range, and a
// number whose float form would stand for another decimal value (more digits than a double
// holds, or a magnitude too small for one). So a document read and written back changes no
// number's value, whoever wrote it.
// With Syntax::Json5, the text is read as JSON5 (see Syntax); numbers that plain JSON cannot
// write as given become the plain number of the same value: a hexadecimal one its integer (a
// double beyond 64 bits), "+1" 1, ".5" 0.5, "5." the integer 5, Infinity the number held as text
// "1e400" ("-1e400"), which reads back as an infinity; NaN, which JSON has not, becomes null.
Result<Json> parse_document(std::string_view text, Syntax syntax = Syntax::Json);

// A number held as its JSON text, which the writer writes unchanged. It is a Json value of its own
// kind (not is_number()); the typed readers take it as the double it reads as, and describe()
// shows it as that double (infinite ones as their text).
Json number_text(std::string_view text);  // text must be a JSON number
bool is_number_text(const Json& value);
std::string_view number_text_of(const Json& value);  // "" unless is_number_text(value)
// The nearest double (an infinity beyond the range).
double number_text_value(const Json& value);

// Whether s holds a lone surrogate in the form the reader keeps it (see LoneSurrogates).
bool has_lone_surrogate(std::string_view s);
// The first string inside value, a key or a string value at any depth, that holds a lone
// surrogate; nullptr when there is none.
const std::string* find_lone_surrogate(const Json& value);

// One member of an object read by parse_members: its key, and its value or the fault that kept
// the value from being read.
struct Member {
    std::string key;
    Result<Json> value;
};

// Reads a text that is one JSON object member by member, by the rules of parse_document, except
// that a member whose value cannot be read (nested too deeply, say) does not end the reading: the
// member carries that fault, and reading goes on after the value, which is found by matching its
// brackets and quotes alone. Fails when the text is not one object ("invalid type: ..., expected
// a map at ..."), when the object's own syntax is broken, or when the brackets or quotes of a
// value that could not be read do not close. Members come in the order of the text, a repeated
// key as often as it is given.
Result<std::vector<Member>> parse_members(std::string_view text);

// The one writer for untyped documents. Pretty form: two-space indentation, one member or element
// per line, ": " between key and value, keys in byte order, "{}"/"[]" for empty containers, no
// final line feed. Compact form: no whitespace at all.
// Strings: '"' and '\\' backslash-escaped, \b \t \n \f \r, other control characters as \u00XX
// (lower-case hex), a lone surrogate kept by the reader as \uDXXX (lower-case hex: "\ud800"),
// any other byte that is not part of valid UTF-8 as U+FFFD, everything else (the slash and
// non-ASCII included) unchanged.
// Numbers: integers as read; other numbers in the float form of write_double; numbers held as
// text (number_text) as that text.
std::string write_pretty(const Json& value);
std::string write_compact(const Json& value);

// Floating-point form shared by every writer: shortest round-trip digits, always with a fraction
// or an exponent ("0.0", "12.0", "0.25"), exponent form for magnitudes >= 1e16 or < 1e-5
// ("1e16", "1.5e-7"), "null" for infinities and NaN.
std::string write_double(double value);
void append_double(std::string& out, double value);

// Appends s as a JSON string literal (with the quotes), escaped as described above.
void append_quoted(std::string& out, std::string_view s);

// A short description of a value's kind and content for "invalid type: ..." texts, e.g.
// "integer `5`", "floating point `1.5`", "string \"abc\"", "boolean `true`", "null",
// "sequence", "map".
std::string describe(const Json& value);

namespace detail {
// The document value of a number that the reader did not take as a 64-bit integer: text is the
// number as written, value the nearest double (an infinity beyond the range).
Json document_number(std::string_view text, double value);
// Appends value in document form. level < 0: compact form; otherwise pretty form for a value that
// starts at nesting level `level` (its closing bracket is indented by 2 * level spaces).
void append_document(std::string& out, const Json& value, int level);
// Appends a line feed and 2 * level spaces (pretty form only).
void append_newline_indent(std::string& out, int level);
}  // namespace detail

}  // namespace tw::json
