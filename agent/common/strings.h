// Small text helpers used across subsystems. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wendloft::strings {

// Removes ASCII white space (space, tab, line feed, carriage return, vertical tab, form feed)
// from both ends.
std::string_view trim(std::string_view s);
std::vector<std::string_view> split(std::string_view s, char separator);
std::string toLower(std::string_view s);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// Double-quoted with backslash escapes for quotes, backslashes, control characters and bytes
// that are not UTF-8, for messages that show a value exactly.
std::string quote(std::string_view s);

}  // namespace wendloft::strings
