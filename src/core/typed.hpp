// Typed JSON records: reading with exact error texts, writing in field order.
//
// A record type describes itself by specialising tw::json::Record<T>:
//
//   template <> struct tw::json::Record<DataPoint> {
//       static constexpr std::string_view name = "DataPoint";
//       static constexpr auto fields = std::make_tuple(
//           tw::json::field("timestamp", &DataPoint::timestamp),
//           tw::json::field("inputTokens", &DataPoint::input_tokens), ...);
//   };
//
// and an enumeration by specialising tw::json::Enum<E>:
//
//   template <> struct tw::json::Enum<TimeRange> {
//       static constexpr std::string_view name = "TimeRange";
//       static constexpr std::array<std::pair<std::string_view, TimeRange>, 6> values = {{...}};
//   };
//
// Field types supported out of the box: std::string, bool, double (and float), std::uint64_t,
// std::int64_t, std::uint16_t (and the other fixed-width integers), std::vector<T>,
// std::optional<T>, std::map<std::string, T> (an object; a repeated key: the last wins),
// tw::json::Json (any value, kept as parsed; a repeated key inside it: the last wins), records and
// enumerations. The same types can be read and written at the top level (e.g. a list of records).
//
// Reading rules (both from JSON text and from an already parsed Json value):
//  - object form: keys in any order; unknown keys skipped with their values; a key given twice is
//    refused ("duplicate field `k`", text only); every non-optional field required
//    ("missing field `k`", the first absent one in field order); std::optional fields: absent
//    or null means not given.
//  - array form: exactly as many values as fields, in field order, nothing optional
//    ("invalid length N, expected struct X with M elements"; a longer array: from a parsed value
//    "invalid length N, expected fewer elements in array", from text the trailing-characters
//    fault of the reader).
//  - enumerations: a string equal to a name byte for byte, or an object with exactly one key (a
//    name) whose value is null; otherwise "unknown variant `X`, expected one of `a`, `b`, ..."
//    (for an enumeration with one name: "expected `a`") or "invalid type: ..., expected string
//    or map" (parsed value) / "..., expected enum X" (text); an object with another number of
//    keys: "invalid value: map, expected map with a single key"; a non-null value under the name:
//    "invalid type: ..., expected unit".
//  - unsigned integers: a JSON integer without fraction or exponent within range; negative:
//    "invalid value: integer `-1`, expected u64"; fraction/exponent/too large:
//    "invalid type: floating point `1.5`, expected u64".
//  - double: any JSON number. string: any JSON string ("expected a string").
//  - wrong JSON type: "invalid type: <describe(value)>, expected <what>" with <what> being
//    "struct X", "a string", "a boolean", "f64", "u64", "u16", "i64", "a sequence", ...
//  - errors from JSON text end with " at line L column C" (line 1-based; column = bytes read on
//    that line, so the column of the byte at which reading stopped). JSON text must be valid
//    UTF-8 inside strings and may not be followed by anything but whitespace ("trailing
//    characters"); integers beyond the 64-bit ranges are read as floating point; a \u escape
//    of a surrogate that is not one half of a pair is refused ("lone leading surrogate in hex
//    escape", "lone trailing surrogate in hex escape") unless from_text is told to keep it.
//  - nesting deeper than 128 levels is refused ("recursion limit exceeded").
//
// Writing: a record is an object whose keys are its fields in field order; an empty
// std::optional is written as null; doubles in the float form of write_double.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace tw::json {

template <class T>
struct Record;  // specialise: name, fields

template <class E>
struct Enum;  // specialise: name, values

template <class C, class M>
struct Field {
    std::string_view key;
    M C::*member;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
    return Field<C, M>{key, member};
}

// Reads T from a complete JSON text. Errors carry the " at line L column C" tail.
// A \u escape of a surrogate without its partner ("\ud800" alone) is refused unless `lone` says
// Keep; then it is kept as parse_document keeps it (see LoneSurrogates in core/json.hpp).
// With Syntax::Json5 the text is read as JSON5 (see Syntax in core/json.hpp).
template <class T>
Result<T> from_text(std::string_view text, LoneSurrogates lone = LoneSurrogates::Refuse,
                    Syntax syntax = Syntax::Json);

// Reads T from an already parsed value. Errors carry no position.
template <class T>
Result<T> from_value(const Json& value);

// Writes T in compact form (no whitespace) or pretty form (two-space indentation, one member or
// element per line, ": " after keys, "[]" / "{}" for empty containers, no final line feed).
template <class T>
std::string to_compact(const T& value);
template <class T>
std::string to_pretty(const T& value);

// Converts T to an untyped value (keys then sort in byte order: use only where order is free).
template <class T>
Json to_value(const T& value);

}  // namespace tw::json

#include "core/typed_impl.hpp"
