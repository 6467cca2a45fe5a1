// Small records shaped like the usage records, for the reader and writer tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/typed.hpp"

namespace jt {

// The texts for these values come from the Enum specialization below, not from the identifiers, so
// a new enumerator needs an entry there too.
enum class Range { Last5Hours, Today, Last7Days };
enum class Grain { HalfHour, Hourly, Daily, Segments };
enum class Single { Only };

// The defaulted equality compares every member, total_cost included, with plain double equality:
// no tolerance is applied, and a NaN cost makes a Point unequal even to itself.
struct Point {
    std::string timestamp;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
    double total_cost = 0.0;
    bool operator==(const Point&) const = default;
};

struct Query {
    Range range = Range::Today;
    // Empty is a state of its own: a Query without a granularity differs from one holding
    // HalfHour, although that enumerator has the value 0.
    std::optional<Grain> granularity;
    bool operator==(const Query&) const = default;
};

struct Report {
    Range range = Range::Today;
    Grain granularity = Grain::Hourly;
    // Equality on the vector depends on order as well as content, so the same points in another
    // sequence make two reports unequal.
    std::vector<Point> data_points;
    Point totals;
    bool operator==(const Report&) const = default;
};

// Every other supported field type.
struct Mixed {
    std::uint16_t port = 0;
    std::int64_t delta = 0;
    // On the usual platforms this is a character type, so streaming it prints a character; its
    // range is -128 to 127.
    std::int8_t small = 0;
    std::optional<std::string> note;
    tw::json::Json extra;
    // The map sorts its keys, so the order of insertion is lost and does not affect equality.
    std::map<std::string, std::uint32_t> counts;
    // The inner vector<bool> packs its elements and hands out proxy objects, so generic code
    // cannot bind a bool& to one of them.
    std::vector<std::vector<bool>> flags;
    Single single = Single::Only;
    bool operator==(const Mixed&) const = default;
};

struct Empty {
    bool operator==(const Empty&) const = default;
};

}  // namespace jt

// The specialization must be visible before anything instantiates the template for this type,
// which is why it sits beside the enum.
template <>
struct tw::json::Enum<jt::Range> {
    static constexpr std::string_view name = "Range";
    static constexpr std::array<std::pair<std::string_view, jt::Range>, 3> values = {{
        {"last5hours", jt::Range::Last5Hours},
        {"today", jt::Range::Today},
        {"last7days", jt::Range::Last7Days},
    }};
};

template <>
struct tw::json::Enum<jt::Grain> {
    static constexpr std::string_view name = "Grain";
    // The array size is written by hand: an extra entry fails to compile, but one too few leaves a
    // pair with an empty text and HalfHour.
    static constexpr std::array<std::pair<std::string_view, jt::Grain>, 4> values = {{
        {"30min", jt::Grain::HalfHour},
        {"hourly", jt::Grain::Hourly},
        {"daily", jt::Grain::Daily},
        {"segments", jt::Grain::Segments},
    }};
};

template <>
struct tw::json::Enum<jt::Single> {
    static constexpr std::string_view name = "Single";
    // The outer braces are for std::array, the middle ones for the array inside it and the
    // innermost for the single pair.
    static constexpr std::array<std::pair<std::string_view, jt::Single>, 1> values = {{{"only", jt::Single::Only}}};
};

template <>
struct tw::json::Record<jt::Point> {
    static constexpr std::string_view name = "Point";
    // Each text is paired with a member pointer, so renaming input_tokens in C++ leaves
    // "inputTokens" as it is.
    static constexpr auto fields = std::make_tuple(tw::json::field("timestamp", &jt::Point::timestamp),
                                                   tw::json::field("inputTokens", &jt::Point::input_tokens),
                                                   tw::json::field("outputTokens", &jt::Point::output_tokens),
                                                   tw::json::field("totalCost", &jt::Point::total_cost));
};

template <>
struct tw::json::Record<jt::Query> {
    static constexpr std::string_view name = "Query";
    static constexpr auto fields = std::make_tuple(tw::json::field("range", &jt::Query::range),
                                                   tw::json::field("granularity", &jt::Query::granularity));
};

template <>
struct tw::json::Record<jt::Report> {
    static constexpr std::string_view name = "Report";
    static constexpr auto fields = std::make_tuple(tw::json::field("range", &jt::Report::range),
                                                   tw::json::field("granularity", &jt::Report::granularity),
                                                   tw::json::field("dataPoints", &jt::Report::data_points),
                                                   tw::json::field("totals", &jt::Report::totals));
};

template <>
struct tw::json::Record<jt::Mixed> {
    static constexpr std::string_view name = "Mixed";
    static constexpr auto fields = std::make_tuple(
        tw::json::field("port", &jt::Mixed::port), tw::json::field("delta", &jt::Mixed::delta),
        tw::json::field("small", &jt::Mixed::small), tw::json::field("note", &jt::Mixed::note),
        tw::json::field("extra", &jt::Mixed::extra), tw::json::field("counts", &jt::Mixed::counts),
        tw::json::field("flags", &jt::Mixed::flags), tw::json::field("single", &jt::Mixed::single));
};

template <>
struct tw::json::Record<jt::Empty> {
    static constexpr std::string_view name = "Empty";
    // With no fields the tuple type is spelled out, and code that expands over it must cope with
    // zero elements.
    static constexpr auto fields = std::tuple<>();
};
