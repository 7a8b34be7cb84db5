// A quick look at the top level of a JSON object's text without parsing it into a tree: the raw
// text of one member's value, found in one pass with no allocation, for the hot paths that only
// need to know whether a message is of a rare kind. Pure functions: callable from any thread.
#pragma once

#include <optional>
#include <string_view>

namespace wendloft::protocol {

// The raw text of the value of the top-level member named exactly `key` (the first one when it
// repeats) of the object `text`, or nothing when there is no such member or `text` is not an
// object. Members nested deeper are never matched. Malformed text gives nothing or a slice that
// a real parse of it would refuse; callers parse the slice before trusting it.
std::optional<std::string_view> topLevelMember(std::string_view text, std::string_view key);

}  // namespace wendloft::protocol
