// Command answers and the argument lookup shared by every command body.
#include "core/command.hpp"

namespace tw {

CommandResult ok_text(std::string_view text) {
    std::string out;
    // Room for the text and its two quotes: hi needs four bytes as "hi". Escapes can make the
    // result longer, and the string then grows by itself.
    out.reserve(text.size() + 2);
    json::append_quoted(out, text);
    return CommandResult(std::move(out));
}

CommandResult ok_bool(bool value) { return CommandResult(std::string(value ? "true" : "false")); }

std::string invalid_args_prefix(std::string_view key, std::string_view command) {
    std::string out = "invalid args `";
    out.append(key);
    out.append("` for command `");
    out.append(command);
    out.append("`: ");
    return out;
}

namespace detail {

void throw_arg_error(const CommandArgs& args, std::string_view key, std::string_view cause) {
    std::string text = invalid_args_prefix(key, args.command);
    text.append(cause);
    throw ArgumentError(text);
}

const json::Json* find_arg(const CommandArgs& args, std::string_view key) {
    // Checked before the lookup, so optional_arg also fails on a byte payload instead of reporting
    // the key as not given.
    if (args.is_bytes) {
        throw_arg_error(args, key,
                        "command " + args.command + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
    }
    // A payload that is not an object counts as having no keys: required_arg then reports a
    // missing key and optional_arg gives nullopt.
    if (!args.object.is_object()) return nullptr;
    const auto& members = args.object.get_ref<const json::Json::object_t&>();
    const auto it = members.find(std::string(key));
    // The pointer leads into args.object, so it holds only while args lives unchanged. A key
    // present with a JSON null gives a non-null pointer.
    return it == members.end() ? nullptr : &it->second;
}

void refuse_lone_surrogates(const CommandArgs& args, std::string_view key, const json::Json& value) {
    const std::string* found = json::find_lone_surrogate(value);
    if (found == nullptr) return;
    std::string cause = "invalid value: string ";
    json::append_quoted(cause, *found);
    cause += ", expected a string without lone surrogates";
    throw_arg_error(args, key, cause);
}

}  // namespace detail

}  // namespace tw
