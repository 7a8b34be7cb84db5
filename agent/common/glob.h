// Shell-style glob matching where '*' and '?' never cross '/': '*' any run of characters,
// '?' one character, '[...]' a class ('^' negates, ranges with '-'), '\' escapes. A malformed
// pattern matches nothing. Pure functions; characters are UTF-8 code points.
#pragma once

#include <string_view>

namespace wendloft::glob {

bool match(std::string_view pattern, std::string_view text);
// False when the pattern is malformed (an unclosed class, a trailing '\', an empty class).
bool isValid(std::string_view pattern);

}  // namespace wendloft::glob
