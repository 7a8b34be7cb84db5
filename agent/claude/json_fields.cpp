#include "claude/json_fields.h"

#include "common/strings.h"
#include "protocol/json_reader.h"

namespace wendloft::claude {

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

std::string_view firstNonBlank(const boost::json::object& o,
                               std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const std::string_view text = strings::trim(stringField(o, key));
    if (!text.empty()) return text;
  }
  return {};
}

}  // namespace wendloft::claude
