// What every command body takes and gives: the argument payload and the command result.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/typed.hpp"

namespace tw {

// The arguments of one command request. Normally a JSON object of named arguments; the IPC
// channel also allows a raw byte payload (which the page never sends), represented by is_bytes.
struct CommandArgs {
    std::string command;       // the command's name, for the error texts
    json::Json object;         // the argument object (ignored when is_bytes)
    bool is_bytes = false;
};

// A command's answer: on success the compact JSON text of the value, on failure the error text.
using CommandResult = Result<std::string>;

// Success helpers: serialise a typed record / plain value as the compact JSON answer.
template <class T>
CommandResult ok_json(const T& value) {
    return CommandResult(json::to_compact(value));
}
inline CommandResult ok_null() { return CommandResult(std::string("null")); }
CommandResult ok_text(std::string_view text);  // a JSON string
CommandResult ok_bool(bool value);

// Thrown by the argument readers; what() is the complete error text
// "invalid args `KEY` for command `NAME`: CAUSE".
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Decodes the arguments of a command, one key at a time, in the order the command lists them.
//  - missing required key: cause "command NAME missing required key KEY"
//  - optional key missing or null: not given
//  - wrong type / out of range / unknown enumeration name: the typed reader's text as the cause
//  - a string (a key or a value, at any depth) holding a lone surrogate, which the page can send
//    but which has no UTF-8 form: cause "invalid value: string \"...\", expected a string without
//    lone surrogates" (the surrogate written as its escape)
//  - byte payload: cause "command NAME expected a value for key KEY but the IPC call used a bytes
//    payload"
template <class T>
T required_arg(const CommandArgs& args, std::string_view key);
template <class T>
std::optional<T> optional_arg(const CommandArgs& args, std::string_view key);

// The shared prefix "invalid args `KEY` for command `NAME`: ".
std::string invalid_args_prefix(std::string_view key, std::string_view command);

// ---- implementation of the templates ----

namespace detail {
[[noreturn]] void throw_arg_error(const CommandArgs& args, std::string_view key, std::string_view cause);
const json::Json* find_arg(const CommandArgs& args, std::string_view key);  // throws on bytes payload
// Throws the argument error for a value holding a lone surrogate.
void refuse_lone_surrogates(const CommandArgs& args, std::string_view key, const json::Json& value);
}  // namespace detail

template <class T>
T required_arg(const CommandArgs& args, std::string_view key) {
    const json::Json* v = detail::find_arg(args, key);
    if (v == nullptr) {
        detail::throw_arg_error(args, key,
                                "command " + args.command + " missing required key " + std::string(key));
    }
    detail::refuse_lone_surrogates(args, key, *v);
    Result<T> r = json::from_value<T>(*v);
    if (!r.ok()) detail::throw_arg_error(args, key, r.error());
    return std::move(r).value();
}

template <class T>
std::optional<T> optional_arg(const CommandArgs& args, std::string_view key) {
    const json::Json* v = detail::find_arg(args, key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    detail::refuse_lone_surrogates(args, key, *v);
    Result<T> r = json::from_value<T>(*v);
    if (!r.ok()) detail::throw_arg_error(args, key, r.error());
    return std::move(r).value();
}

// Runs a command body, turning an ArgumentError or any other exception into the error text, so
// that an unexpected failure inside a body answers the page instead of ending the process.
template <class F>
CommandResult guard_command(F&& body) noexcept {
    try {
        return body();
    } catch (const ArgumentError& e) {
        return Error{e.what()};
    } catch (const std::exception& e) {
        return Error{std::string("internal error: ") + e.what()};
    } catch (...) {
        return Error{"internal error: unknown failure"};
    }
}

}  // namespace tw
