#include "protocol/json_reader.h"

#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "common/strings.h"

namespace wendloft::protocol {

boost::json::parse_options parseOptions() {
  boost::json::parse_options opts;
  opts.max_depth = 512;
  opts.allow_invalid_utf8 = true;
  return opts;
}

boost::json::value parseJson(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec, {}, parseOptions());
  if (ec) throw boost::system::system_error(ec);
  return v;
}

const boost::json::value* findMember(const boost::json::object& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->value();
  for (const auto& kv : object) {
    if (strings::equalsIgnoringCase(kv.key(), key)) return &kv.value();
  }
  return nullptr;
}

boost::json::value* findMember(boost::json::object& object, std::string_view key) {
  return const_cast<boost::json::value*>(
      findMember(static_cast<const boost::json::object&>(object), key));
}

}  // namespace wendloft::protocol
