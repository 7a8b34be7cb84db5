/*
 * Reads fields from loosely shaped JSON, turning a missing member or a wrong type into an empty
 * result. The single-key readers build on findMember, and the multi-key ones try their keys in the
 * order given but differ in what makes them move on to the next. Returned pointers and views refer
 * into the object passed in, which must outlive them.
 */
#include "claude/json_fields.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "common/strings.h"
#include "protocol/json_reader.h"

namespace wendloft::claude {

// Accepts null so that a lookup result can be passed straight in.
const boost::json::object* asObject(const boost::json::value* v) {
  return v == nullptr ? nullptr : v->if_object();
}

const boost::json::object* objectField(const boost::json::object& o, std::string_view key) {
  return asObject(protocol::findMember(o, key));
}

const boost::json::array* arrayField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = protocol::findMember(o, key);
  return v == nullptr ? nullptr : v->if_array();
}

std::string_view stringField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = protocol::findMember(o, key);
  if (v == nullptr) return {};
  const boost::json::string* s = v->if_string();
  return s == nullptr ? std::string_view{} : std::string_view(*s);
}

std::string_view firstNonBlank(const boost::json::object& o, Keys keys) {
  for (std::string_view key : keys) {
    const std::string_view text = strings::trim(stringField(o, key));
    if (!text.empty()) return text;
  }
  return {};
}

// The parsed value is local, so its object is moved out instead of copied.
boost::json::object paramsObject(const protocol::RawJson& params) {
  if (params.empty()) return {};
  try {
    boost::json::value v = params.parsed();
    if (auto* o = v.if_object()) return std::move(*o);
  } catch (const std::exception&) {
  }
  return {};
}

std::vector<std::string> listField(const boost::json::object& o, Keys keys) {
  for (const auto key : keys) {
    const auto* v = protocol::findMember(o, key);
    // The first array wins even if nothing in it is usable: with keys a and b, {"a":["
    // "],"b":["x"]} gives an empty list.
    if (v == nullptr || !v->is_array()) continue;
    std::vector<std::string> out;
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) continue;
      const std::string text(strings::trim(std::string_view(e.get_string())));
      if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
      out.push_back(text);
    }
    return out;
  }
  return {};
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  text = strings::trim(text);
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring the parse to reach the end rejects "12px"; a number too large for 64 bits is
  // reported through `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> integerField(const boost::json::object& o, Keys keys) {
  for (const auto key : keys) {
    const auto* v = protocol::findMember(o, key);
    if (v == nullptr) continue;
    if (const auto* i = v->if_int64()) return *i;
    if (const auto* u = v->if_uint64()) {
      // Values above the signed range are capped at its maximum, not rejected.
      return static_cast<std::int64_t>(std::min<std::uint64_t>(*u, std::numeric_limits<std::int64_t>::max()));
    }
    if (const auto* d = v->if_double()) {
      if (!std::isfinite(*d)) continue;
      const double cut = std::trunc(*d);
      // Casting a double outside the int64 range is undefined, so the bound sits just below 2^63.
      // 3.9 gives 3, while 1e19 is passed over for the next key.
      if (cut >= 9.2e18 || cut <= -9.2e18) continue;
      return static_cast<std::int64_t>(cut);
    }
    if (const auto* s = v->if_string()) {
      if (auto n = parseDecimal(std::string_view(*s))) return n;
    }
  }
  return std::nullopt;
}

}  // namespace wendloft::claude
