// Lenient field access for the JSON that Claude Code writes (stream lines and session files):
// a member of the wrong type reads as absent, keys match ignoring letter case like every other
// reader in the agent. Pure functions.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <string_view>

namespace wendloft::claude {

// The object behind `v`, or null when it is not one.
const boost::json::object* asObject(const boost::json::value* v);
const boost::json::object* objectField(const boost::json::object& o, std::string_view key);
const boost::json::array* arrayField(const boost::json::object& o, std::string_view key);
// The member's text when it is a string, else empty.
std::string_view stringField(const boost::json::object& o, std::string_view key);
// The first of `keys` whose value is a string with non-blank text, trimmed; empty when none.
std::string_view firstNonBlank(const boost::json::object& o,
                               std::initializer_list<std::string_view> keys);

}  // namespace wendloft::claude
