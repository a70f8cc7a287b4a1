#pragma once

#include <string_view>

namespace platform_base {

// Trims Unicode white space at both ends of UTF-8 text: ASCII spaces and line
// breaks, NEL, the no-break space and every other space, line and paragraph
// separator (U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace platform_base
