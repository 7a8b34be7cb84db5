/*
 * Turns one line of ngrok's JSON log into a tunnel URL, an error text or an empty event, and folds
 * multi-line error text onto one line. parseNgrokLogLine sends its error text through
 * oneLineNgrokError, which also takes text that never was JSON.
 */
#include "setup/ngrok_log.h"

#include <boost/json/parse.hpp>

#include "common/strings.h"
#include "common/utf8.h"

namespace wendloft::setup {
namespace {

constexpr std::size_t kMaxErrorText = 600;

// A missing or non-string member reads as empty, so callers need no check of their own. The view
// points into the object and must not outlive it.
std::string_view stringMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

// log15 level names as ngrok writes them, plus the long spellings.
bool isErrorLevel(std::string_view level) {
  return level == "eror" || level == "error" || level == "crit" || level == "fatal";
}

}  // namespace

NgrokLogEvent parseNgrokLogLine(std::string_view line) {
  NgrokLogEvent event;
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(line, ec);
  if (ec || !parsed.is_object()) return event;
  const auto& o = parsed.get_object();
  if (stringMember(o, "msg") == "started tunnel") {
    event.tunnelUrl = std::string(strings::trim(stringMember(o, "url")));
  }
  if (isErrorLevel(stringMember(o, "lvl"))) {
    std::string_view text = stringMember(o, "err");
    // An error line without "err" is reported by its message instead.
    if (text.empty()) text = stringMember(o, "msg");
    event.error = oneLineNgrokError(text);
  }
  return event;
}

std::string oneLineNgrokError(std::string_view text) {
  std::string out;
  for (std::string_view line : strings::split(text, '\n')) {
    line = strings::trim(line);
    if (line.starts_with("ERROR:")) line = strings::trim(line.substr(6));
    if (line.empty()) continue;
    if (!out.empty()) out += ' ';
    out.append(line);
  }
  if (out.size() > kMaxErrorText) {
    // Cut on a character boundary so the text stays valid UTF-8.
    out.resize(utf8::completePrefixLength(std::string_view(out).substr(0, kMaxErrorText)));
    // The dots come on top of the 600 bytes kept, so a cut text can be 603 bytes long.
    out += "...";
  }
  return out;
}

}  // namespace wendloft::setup
