/*
 * Turns a shortcut text such as "CommandOrControl+Shift+A" into a modifier mask and an X keysym
 * name. The text is split at "+"; the parts before the last are looked up as modifiers and the
 * last one as a key, and the first part that does not fit ends the parse with an error quoting the
 * whole text. Letter case and aliases are folded on the way, so different spellings can give equal
 * accelerators and callers can compare results instead of texts.
 */
#include "platform/services/accelerator.hpp"

#include <array>
#include <cctype>
#include <optional>
#include <vector>
#include <utility>

namespace tw::platform::services {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects a name already in lower case, unlike key_of, which lowers its own input. The aliases
// collapse here, so "cmd" and "ctrl" give the same bit.
std::optional<unsigned> modifier_of(const std::string& name) {
    static const std::array<std::pair<std::string_view, unsigned>, 14> table{{
        {"commandorcontrol", kControl}, {"cmdorctrl", kControl}, {"commandorctrl", kControl},
        {"cmdorcontrol", kControl},     {"command", kControl},   {"cmd", kControl},
        {"control", kControl},          {"ctrl", kControl},      {"shift", kShift},
        {"alt", kAlt},                  {"option", kAlt},        {"super", kSuper},
        {"meta", kSuper},               {"altgr", kAlt},
    }};
    for (const auto& [n, m] : table) {
        if (n == name) return m;
    }
    return std::nullopt;
}

// The caller must pass a non-empty name, since name[0] is read without a check. Letters come back
// in lower case, so "A" and "a" are the same key and Shift counts only when written as a modifier.
std::optional<std::string> key_of(std::string_view raw) {
    const std::string name = lower(raw);
    if (name.size() == 1) {
        const char c = name[0];
        if (std::isalnum(static_cast<unsigned char>(c))) return std::string(1, c);
        static const std::array<std::pair<char, std::string_view>, 21> punct{{
            {'-', "minus"}, {'=', "equal"}, {'[', "bracketleft"}, {']', "bracketright"},
            {'\\', "backslash"}, {';', "semicolon"}, {'\'', "apostrophe"}, {',', "comma"},
            {'.', "period"}, {'/', "slash"}, {'`', "grave"}, {'!', "exclam"}, {'@', "at"},
            {'#', "numbersign"}, {'$', "dollar"}, {'%', "percent"}, {'^', "asciicircum"},
            {'&', "ampersand"}, {'*', "asterisk"}, {'(', "parenleft"}, {')', "parenright"},
        }};
        for (const auto& [ch, sym] : punct) {
            if (ch == c) return std::string(sym);
        }
        return std::nullopt;
    }
    // Reached only with two or more characters, so a lone "f" has already been returned as a
    // letter. "f5" gives n = 5 and "F5"; "f0" and "f25" fall outside 1 to 24 and are refused.
    if (name[0] == 'f' && name.size() <= 3) {
        int n = 0;
        for (std::size_t i = 1; i < name.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
            n = n * 10 + (name[i] - '0');
        }
        if (n >= 1 && n <= 24) return "F" + std::to_string(n);
        return std::nullopt;
    }
    static const std::array<std::pair<std::string_view, std::string_view>, 24> named{{
        {"space", "space"}, {"tab", "Tab"}, {"enter", "Return"}, {"return", "Return"},
        {"escape", "Escape"}, {"esc", "Escape"}, {"backspace", "BackSpace"},
        {"delete", "Delete"}, {"insert", "Insert"}, {"home", "Home"}, {"end", "End"},
        {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}, {"up", "Up"}, {"down", "Down"},
        {"left", "Left"}, {"right", "Right"}, {"arrowup", "Up"}, {"arrowdown", "Down"},
        {"arrowleft", "Left"}, {"arrowright", "Right"}, {"plus", "plus"},
        {"printscreen", "Print"}, {"capslock", "Caps_Lock"},
    }};
    for (const auto& [n, sym] : named) {
        if (n == name) return std::string(sym);
    }
    return std::nullopt;
}

}  // namespace

tw::Result<Accelerator> parse_accelerator(std::string_view text) {
    auto fail = [&](std::string_view why) {
        return tw::Error{"invalid shortcut `" + std::string(text) + "`: " + std::string(why)};
    };
    Accelerator acc;
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        // For "Ctrl++" the first "+" is at 4 and ends "Ctrl"; the next search starts at 5 and
        // finds the final "+" there, so it becomes the key. "Ctrl+" instead leaves an empty last
        // part, which is refused below.
        std::size_t plus = text.find('+', start);
        // A "+" right after a separator (or at the end) is the key "+" itself.
        if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
        parts.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
        if (part.empty()) return fail("empty part");
        if (i + 1 < parts.size()) {
            auto m = modifier_of(lower(part));
            if (!m) return fail("unknown modifier `" + std::string(part) + "`");
            // OR-ing makes order and repetition irrelevant: "Cmd+Ctrl+A" equals "Ctrl+A".
            acc.modifiers |= *m;
        } else {
            // Tested before the key lookup so that "Ctrl+Shift" gets this clearer message instead
            // of an unknown key. A key with no modifiers at all is accepted.
            if (modifier_of(lower(part))) return fail("no key after the modifiers");
            auto k = key_of(part == "+" ? std::string_view("plus") : part);
            if (!k) return fail("unknown key `" + std::string(part) + "`");
            acc.key = *k;
        }
    }
    return acc;
}

}  // namespace tw::platform::services
