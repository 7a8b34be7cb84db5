#include "protocol/json_reader.h"

#include <cstring>
#include <string>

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

namespace {

constexpr std::size_t kEscapeLength = 6;  // \uXXXX
constexpr std::string_view kReplacementEscape = "\\ufffd";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at `p`, or -1 when they are not four hex digits.
int codeUnit(const char* p) {
  int unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hexValue(p[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

enum class Pairing { kLow, kOther, kUnknown };

// Whether the `size` bytes at `p` begin with an escape of a low surrogate (\uDC00 to \uDFFF);
// kUnknown when they are too few to tell.
Pairing lowEscapeAt(const char* p, std::size_t size) {
  if (size >= kEscapeLength) {
    if (p[0] != '\\' || p[1] != 'u') return Pairing::kOther;
    const int unit = codeUnit(p + 2);
    return unit >= 0xDC00 && unit <= 0xDFFF ? Pairing::kLow : Pairing::kOther;
  }
  // Each byte there so far must still fit "\u", then "d", then one of "c" to "f".
  const auto fits = [](std::size_t k, char c) {
    switch (k) {
      case 0: return c == '\\';
      case 1: return c == 'u';
      case 2: return c == 'd' || c == 'D';
      case 3: return hexValue(c) >= 0xC;
      default: return hexValue(c) >= 0;
    }
  };
  for (std::size_t k = 0; k < size; ++k) {
    if (!fits(k, p[k])) return Pairing::kOther;
  }
  return Pairing::kUnknown;
}

}  // namespace

std::size_t repairLoneSurrogates(char* data, std::size_t size, bool atEnd) {
  const auto unsettledFrom = [&](std::size_t i) { return atEnd ? size : i; };
  std::size_t i = 0;
  while (i < size) {
    const auto* slash = static_cast<const char*>(std::memchr(data + i, '\\', size - i));
    if (slash == nullptr) return size;
    i = static_cast<std::size_t>(slash - data);
    if (i + 1 == size) return unsettledFrom(i);
    if (data[i + 1] != 'u') {
      i += 2;  // a one-character escape, "\\" included
      continue;
    }
    if (size - i < kEscapeLength) return unsettledFrom(i);
    const int unit = codeUnit(data + i + 2);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // not a surrogate, or not hex at all (which the parser reports)
      continue;
    }
    const std::size_t next = i + kEscapeLength;
    if (unit <= 0xDBFF) {
      const Pairing pairing = lowEscapeAt(data + next, size - next);
      if (pairing == Pairing::kUnknown && !atEnd) return i;
      if (pairing == Pairing::kLow) {
        i = next + kEscapeLength;
        continue;
      }
    }
    std::memcpy(data + i, kReplacementEscape.data(), kEscapeLength);
    i = next;
  }
  return size;
}

boost::json::value parseJson(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec, {}, parseOptions());
  if (!ec) return v;
  // Lone surrogate escapes are rare enough to be looked for only in text that failed.
  std::string repaired(text);
  repairLoneSurrogates(repaired.data(), repaired.size(), true);
  if (repaired == text) throw boost::system::system_error(ec);
  v = boost::json::parse(repaired, ec, {}, parseOptions());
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
