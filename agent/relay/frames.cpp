#include "relay/frames.h"

#include <exception>
#include <stdexcept>

#include "protocol/json_reader.h"

namespace wendloft::relay {

V2Frame decodeFrame(std::string_view text) {
  boost::json::value parsed;
  try {
    parsed = protocol::parseJson(text);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("relay v2 frame is not JSON: ") + e.what());
  }
  V2Frame frame;
  frame.version = 0;
  if (!parsed.is_object() || !protocol::decode(parsed, frame)) {
    throw std::invalid_argument("relay v2 frame has an unexpected shape");
  }
  return frame;
}

std::string encodeFrame(const V2Frame& frame) { return protocol::encode(frame) + "\n"; }

namespace {

// The end of the JSON string that starts at text[i] (a quote), just past the closing quote.
std::size_t skipString(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at text[i]: strings and nested containers are skipped whole.
std::size_t skipValue(std::string_view text, std::size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return skipString(text, i);
  int depth = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = skipString(text, i) - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return i;
}

// The top-level "type" and "operation" strings of the agent's own JSON output, found without
// parsing the whole message (events can be large). Plain strings only: the agent writes these
// keys without escapes.
struct Heading {
  std::string_view type;
  std::string_view operation;
};

Heading headingOf(std::string_view text) {
  Heading h;
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '{') return h;
  ++i;
  while (i < text.size()) {
    i = text.find_first_not_of(" \t\r\n,", i);
    if (i == std::string_view::npos || text[i] != '"') return h;
    const std::size_t keyEnd = skipString(text, i);
    const std::string_view key = text.substr(i + 1, keyEnd - i - 2);
    i = text.find_first_not_of(" \t\r\n:", keyEnd);
    if (i == std::string_view::npos) return h;
    const std::size_t valueEnd = skipValue(text, i);
    if ((key == "type" || key == "operation") && text[i] == '"') {
      const std::string_view value = text.substr(i + 1, valueEnd - i - 2);
      (key == "type" ? h.type : h.operation) = value;
    }
    i = valueEnd;
  }
  return h;
}

}  // namespace

std::string_view streamForMessage(std::string_view json) {
  const Heading h = headingOf(json);
  if (h.type == "terminalEvent") return "terminal";
  if (h.type == "codexEvent") return "codex";
  if (h.type == "watchEvent") return "watch";
  return streamForOperation(h.operation);
}

std::string_view streamForOperation(std::string_view op) {
  if (op.starts_with("codex") || op.starts_with("attachment/upload/")) return "codex";
  if (op.starts_with("terminal")) return "terminal";
  if (op.starts_with("watch")) return "watch";
  if (op == "openFile" || op == "saveFile" || op == "readTree" || op == "search" ||
      op.starts_with("project")) {
    return "editor";
  }
  return kControlStream;
}

}  // namespace wendloft::relay
