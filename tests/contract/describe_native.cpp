// Prints the native side of the page contract as JSON: the dispatcher's command names, and for each
// record the page exchanges with the native side its field names and kinds in the order they are
// written, and each enumeration's names. Everything is read from the real command table and the
// records' own descriptors; the page's test (ui/src/commands/contract.test.ts) compares it with
// the page's description of the same commands and records.
//
//   describe_native [OUTPUT]   writes to OUTPUT, or to standard output without one
//
// Kinds: "string", "bool", "f64", "u16", "u64", ... for scalars, "json" for an untyped value, a
// record's or enumeration's name, kind + "[]" for a list, kind + "?" for an optional value.
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "ccr/config_file.hpp"
#include "app/dispatcher.hpp"
#include "logger/commands.hpp"
#include "usage_stats/records.hpp"

namespace {

using Out = nlohmann::ordered_json;
namespace tj = tw::json;

template <class T>
std::string kind_of();

template <class T>
struct KindOf {
    static std::string get() {
        if constexpr (std::is_same_v<T, std::string>) return "string";
        else if constexpr (std::is_same_v<T, bool>) return "bool";
        else if constexpr (std::is_floating_point_v<T>) return sizeof(T) == 4 ? "f32" : "f64";
        else if constexpr (std::is_integral_v<T>) return std::string(tj::detail::integer_name<T>());
        else if constexpr (std::is_same_v<T, tj::Json>) return "json";
        else if constexpr (tj::detail::RecordType<T>) return std::string(tj::Record<T>::name);
        else if constexpr (tj::detail::EnumType<T>) return std::string(tj::Enum<T>::name);
        else static_assert(!sizeof(T), "a field type the contract does not describe");
    }
};
template <class T, class A>
struct KindOf<std::vector<T, A>> {
    static std::string get() { return kind_of<T>() + "[]"; }
};
template <class T>
struct KindOf<std::optional<T>> {
    static std::string get() { return kind_of<T>() + "?"; }
};
template <class T, class C, class A>
struct KindOf<std::map<std::string, T, C, A>> {
    static std::string get() { return "map<" + kind_of<T>() + ">"; }
};

template <class T>
std::string kind_of() {
    return KindOf<T>::get();
}

// [[field, kind], ...] in the order the record is written.
template <class T>
void add_record(Out& records) {
    Out fields = Out::array();
    std::apply(
        [&](const auto&... field) {
            (fields.push_back(Out::array(
                 {std::string(field.key),
                  kind_of<std::remove_cvref_t<decltype(std::declval<T>().*(field.member))>>()})),
             ...);
        },
        tj::Record<T>::fields);
    records[std::string(tj::Record<T>::name)] = std::move(fields);
}

template <class E>
void add_enum(Out& enums) {
    Out names = Out::array();
    for (const auto& [name, value] : tj::Enum<E>::values) names.push_back(std::string(name));
    enums[std::string(tj::Enum<E>::name)] = std::move(names);
}

}  // namespace

int main(int argc, char** argv) {
    Out out = Out::object();
    out["commands"] = Out::array();
    for (std::string_view name : tw::app::command_names()) out["commands"].push_back(std::string(name));

    // The records the page reads or sends (command answers and argument records).
    Out records = Out::object();
    add_record<tw::usage_stats::DataPoint>(records);
    add_record<tw::usage_stats::UsageReport>(records);
    add_record<tw::usage_stats::DailyUsageItem>(records);
    add_record<tw::usage_stats::UsageQuery>(records);
    add_record<tw::usage_stats::CacheStatus>(records);
    add_record<tw::ccr::CcrTransformer>(records);
    add_record<tw::ccr::CcrProvider>(records);
    add_record<tw::ccr::CcrConfig>(records);
    add_record<tw::logger::LogInfo>(records);
    out["records"] = std::move(records);

    Out enums = Out::object();
    add_enum<tw::usage_stats::TimeRange>(enums);
    add_enum<tw::usage_stats::Granularity>(enums);
    out["enums"] = std::move(enums);

    const std::string text = out.dump(2) + "\n";
    if (argc < 2) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) {
        std::fprintf(stderr, "describe_native: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
