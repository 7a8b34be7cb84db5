// JsonWriter: appends JSON text under the rules that hold for everything the agent writes:
// '<', '>' and '&' inside strings become \u003c, \u003e, \u0026; invalid UTF-8 becomes U+FFFD
// so every message stays valid JSON; objects taken from a DOM are written with sorted keys;
// raw JSON is spliced compactly without being parsed. One writer per message, no sharing.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace wendloft::protocol {

// Thrown when a value has no JSON form (NaN or infinity).
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonWriter {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool v);
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void number(double v);
  void null();
  // Splices JSON text that is known to be one well-formed value. Whitespace outside strings is
  // dropped (one message per line stays true) and strings get the same escapes as string().
  void raw(std::string_view json);
  // Splices JSON text this writer's rules already produced; copied as it stands.
  void rawVerbatim(std::string_view json);
  // Writes a parsed value; object keys come out in byte order.
  void value(const boost::json::value& v);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();

  std::string out_;
  bool needComma_ = false;
};

// Appends `text` as a quoted JSON string with the escapes above.
void appendQuoted(std::string& out, std::string_view text);

// Encodes a whole DOM value with the writer's rules.
std::string toJson(const boost::json::value& v);

}  // namespace wendloft::protocol
