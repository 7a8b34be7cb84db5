#include "protocol/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include <boost/json/object.hpp>

#include "common/utf8.h"

namespace wendloft::protocol {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\\ufffd";
// Room reserved beyond a long string or spliced value for what usually follows it: escapes
// (an eighth more), the rest of the message and the transport's line feed. Without it the
// first byte past an exact fit moves the whole megabyte-sized message to a new buffer.
constexpr std::size_t kTailRoom = 64;
std::size_t roomForEscaped(std::size_t size) { return size + size / 8 + kTailRoom; }

// Makes room for `extra` more bytes, growing at least twofold so that many small reserves stay
// amortised on every standard library (not all of them grow geometrically on reserve).
void reserveMore(std::string& out, std::size_t extra) {
  if (out.capacity() - out.size() >= extra) return;
  out.reserve(std::max(out.size() + extra, 2 * out.capacity()));
}

void appendUnicodeEscape(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Bytes that can be copied as they stand: printable ASCII other than the quote, the
// backslash and the three characters every string escapes.
constexpr auto kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (const char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// Escapes the body of a string (without quotes). Runs of plain bytes are copied at once.
void appendEscapedBody(std::string& out, std::string_view s) {
  std::size_t runStart = 0;
  std::size_t i = 0;
  const auto flush = [&] { out.append(s.data() + runStart, i - runStart); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlainBytes[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const std::size_t n = utf8::sequenceLength(s, i);
      if (n != 0) {
        i += n;
        continue;
      }
      flush();
      out += kReplacement;
      runStart = ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendUnicodeEscape(out, c); break;
    }
    runStart = ++i;
  }
  flush();
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  reserveMore(out, roomForEscaped(text.size()));
  out += '"';
  appendEscapedBody(out, text);
  out += '"';
}

void JsonWriter::beforeValue() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
}

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  needComma_ = false;
}

void JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  if (needComma_) out_ += ',';
  appendQuoted(out_, name);
  out_ += ':';
  needComma_ = false;
}

void JsonWriter::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::unsignedInteger(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  if (!std::isfinite(v)) throw EncodeError("unsupported number value");
  beforeValue();
  char buf[400];
  const double mag = std::fabs(v);
  // Plain decimal notation for everyday magnitudes, exponent form only for extremes: the
  // shortest text that reads back as the same double either way.
  const auto format = (mag == 0 || (mag >= 1e-6 && mag < 1e21)) ? std::chars_format::fixed
                                                                 : std::chars_format::scientific;
  auto r = std::to_chars(buf, buf + sizeof buf, v, format);
  out_.append(buf, r.ptr);
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::rawVerbatim(std::string_view json) {
  if (json.empty()) return null();
  beforeValue();
  reserveMore(out_, json.size() + kTailRoom);
  out_.append(json);
}

void JsonWriter::raw(std::string_view json) {
  if (json.empty()) return null();
  beforeValue();
  reserveMore(out_, roomForEscaped(json.size()));
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++i;
      continue;
    }
    if (c != '"') {
      out_ += c;
      ++i;
      continue;
    }
    // A string: find its closing quote, skipping escaped characters, and re-escape its body
    // only where it holds something our rules write differently.
    std::size_t end = i + 1;
    bool plain = true;
    while (end < json.size() && json[end] != '"') {
      const unsigned char b = static_cast<unsigned char>(json[end]);
      if (b == '\\') {
        ++end;
      } else if (b == '<' || b == '>' || b == '&' || b >= 0x80 || b < 0x20) {
        plain = false;
      }
      ++end;
    }
    end = std::min(end, json.size());
    if (plain) {
      out_.append(json.data() + i, std::min(end + 1, json.size()) - i);
    } else {
      out_ += '"';
      // Existing escapes stay as they are; only the bytes our rules care about change.
      std::string_view body = json.substr(i + 1, end - i - 1);
      std::size_t k = 0;
      while (k < body.size()) {
        if (body[k] == '\\' && k + 1 < body.size()) {
          out_.append(body.data() + k, 2);
          k += 2;
          continue;
        }
        std::size_t next = k;
        while (next < body.size() && body[next] != '\\') ++next;
        appendEscapedBody(out_, body.substr(k, next - k));
        k = next;
        if (k + 1 == body.size()) {  // a lone trailing backslash cannot be valid; drop it
          ++k;
        }
      }
      out_ += '"';
    }
    i = end + 1;
  }
}

void JsonWriter::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return integer(v.get_int64());
    case boost::json::kind::uint64: return unsignedInteger(v.get_uint64());
    case boost::json::kind::double_: return number(v.get_double());
    case boost::json::kind::string: return string(v.get_string());
    case boost::json::kind::array:
      beginArray();
      for (const auto& item : v.get_array()) value(item);
      return endArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      beginObject();
      for (const auto* kv : members) {
        key(kv->key());
        value(kv->value());
      }
      return endObject();
    }
  }
}

std::string toJson(const boost::json::value& v) {
  JsonWriter w;
  w.value(v);
  return w.take();
}

}  // namespace wendloft::protocol
