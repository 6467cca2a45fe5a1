// Unicode white space, as console text and transcript lines are trimmed and tested for blankness.
#pragma once

#include <string_view>

namespace tw::usage_stats {

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// The text (valid UTF-8) without leading and trailing white space.
std::string_view trim_unicode_space(std::string_view text);

// True when the text (valid UTF-8) is empty or only white space.
bool is_blank(std::string_view text);

}  // namespace tw::usage_stats
