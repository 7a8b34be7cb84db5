// Lenient field access for the JSON that Claude Code writes (stream lines and session files)
// and for the client's request params, which name one thing under several keys: a member of
// the wrong type reads as absent, keys match ignoring letter case like every other
// reader in the agent. Pure functions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/raw_json.h"

namespace wendloft::claude {

using Keys = std::initializer_list<std::string_view>;

// The object behind `v`, or null when it is not one.
const boost::json::object* asObject(const boost::json::value* v);
const boost::json::object* objectField(const boost::json::object& o, std::string_view key);
const boost::json::array* arrayField(const boost::json::object& o, std::string_view key);
// The member's text when it is a string, else empty.
std::string_view stringField(const boost::json::object& o, std::string_view key);
// The first of `keys` whose value is a string with non-blank text, trimmed; empty when none.
std::string_view firstNonBlank(const boost::json::object& o, Keys keys);

// Request params as an object: empty, null, unparseable or not an object gives an empty one.
boost::json::object paramsObject(const protocol::RawJson& params);
// The first of `keys` holding an array: its string elements trimmed, empty ones and repeats
// dropped, order kept; else an empty list.
std::vector<std::string> listField(const boost::json::object& o, Keys keys);
// The first of `keys` holding a number (a fraction cut to its integer part) or a string that
// reads as a decimal integer once trimmed; else nothing.
std::optional<std::int64_t> integerField(const boost::json::object& o, Keys keys);
// A decimal integer with nothing else around it but white space, or nothing.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace wendloft::claude
