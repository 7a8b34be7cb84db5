// RawJson: one JSON value carried without being re-encoded. It holds either the text it arrived
// as (a coding-agent line, an encoded answer) or the tree it was parsed into (a request payload),
// so an incoming message is parsed once and an outgoing one is spliced, not rebuilt.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

namespace wendloft::protocol {

class RawJson {
 public:
  RawJson() = default;
  // Text that is one well-formed JSON value. `canonical` marks text this agent's own writer
  // produced, which needs no second pass when spliced.
  static RawJson fromText(std::string text, bool canonical = false);
  static RawJson fromValue(boost::json::value value);

  bool empty() const { return std::holds_alternative<std::monostate>(content_); }
  bool isText() const { return std::holds_alternative<Text>(content_); }
  const boost::json::value* tree() const { return std::get_if<boost::json::value>(&content_); }

  // The value as a tree; text is parsed here (throws boost::system::system_error on bad text).
  boost::json::value parsed() const;
  // The value as compact text under the writer's rules ("" when empty).
  std::string text() const;

  bool operator==(const RawJson& other) const { return text() == other.text(); }

 private:
  struct Text {
    std::string bytes;
    bool canonical = false;
  };
  friend class JsonWriter;
  friend void writeRaw(class JsonWriter&, const RawJson&);
  std::variant<std::monostate, Text, boost::json::value> content_;
};

}  // namespace wendloft::protocol
