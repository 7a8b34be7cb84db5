// Parsing incoming JSON: the one parser configuration every reader uses (deep nesting allowed,
// invalid UTF-8 tolerated and repaired when written back), and the lookup of object keys that
// accepts a key differing only in letter case.
#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

namespace wendloft::protocol {

boost::json::parse_options parseOptions();

// Parses one JSON text; throws boost::system::system_error when it is not well-formed.
boost::json::value parseJson(std::string_view text);

// The member named `key`, or else the first member whose name equals it ignoring ASCII case.
const boost::json::value* findMember(const boost::json::object& object, std::string_view key);
boost::json::value* findMember(boost::json::object& object, std::string_view key);

}  // namespace wendloft::protocol
