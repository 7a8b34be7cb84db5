// Parsing incoming JSON: the one parser configuration every reader uses (deep nesting allowed,
// invalid UTF-8 tolerated and repaired when written back, lone surrogate escapes read as
// U+FFFD), and the lookup of object keys that accepts a key differing only in letter case.
// Pure functions: callable from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

namespace wendloft::protocol {

boost::json::parse_options parseOptions();

// Parses one JSON text; throws boost::system::system_error when it is not well-formed.
boost::json::value parseJson(std::string_view text);

// JSON lets a \u escape name one half of a UTF-16 surrogate pair without the other ("\ud800",
// a low half alone, a high half followed by anything but a low one). Boost.JSON refuses such
// text; common decoders read the lone half as U+FFFD, and so do we: this rewrites each lone
// half in place as "\ufffd" (the same length) and leaves everything else as it is. Text outside
// strings needs no tracking, since a backslash there is an error either way.
// Returns how many leading bytes are settled. The rest, at most 11 bytes (an escape cut by the
// end of the buffer), must be given again in front of the bytes that follow, or with `atEnd`
// when nothing follows; with `atEnd` everything is settled.
std::size_t repairLoneSurrogates(char* data, std::size_t size, bool atEnd);

// The member named `key`, or else the first member whose name equals it ignoring ASCII case.
const boost::json::value* findMember(const boost::json::object& object, std::string_view key);
boost::json::value* findMember(boost::json::object& object, std::string_view key);

}  // namespace wendloft::protocol
