/*
 * Replaces secrets in diagnostic text by means of three patterns, then cuts the text to a byte
 * limit. sanitizeClientDiagnosticEvent() sends each field through sanitizeDiagnosticString(),
 * which redacts first and leaves the cut to truncateDiagnosticString().
 */
#include "services/diagnostic_redaction.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "common/utf8.h"

namespace wendloft::services {
namespace {

struct Redaction {
  std::unique_ptr<re2::RE2> pattern;
  std::string replacement;
};

const std::array<Redaction, 3>& redactions() {
  // Built once, on the first call. The order matters for "authorization=Bearer abc": the bearer
  // pattern hides abc, then the next one hides the word Bearer. The other way round, Bearer would
  // be gone and abc would stay.
  static const std::array<Redaction, 3> kRedactions = [] {
    const auto make = [](const char* pattern, const char* replacement) {
      return Redaction{std::make_unique<re2::RE2>(pattern), replacement};
    };
    return std::array<Redaction, 3>{
        make(R"((?i)bearer\s+[A-Za-z0-9._~+/=-]+)", "Bearer [redacted]"),
        make(R"((?i)(token|relayToken|hostToken|pairingNonce|authorization)=([^&\s]+))",
             R"(\1=[redacted])"),
        make(
            R"((?i)(token|relayToken|hostToken|pairingNonce|authorization)["']?\s*:\s*["'][^"']*["'])",
            R"(\1: [redacted])"),
    };
  }();
  return kRedactions;
}

}  // namespace

std::string truncateDiagnosticString(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The marker comes on top of the limit, so the result can be longer than `limit`.
  std::string out(text.substr(0, utf8::completePrefixLength(text.substr(0, limit))));
  out += kTruncatedMarker;
  return out;
}

std::string sanitizeDiagnosticString(std::string_view text, std::size_t limit) {
  std::string out(text);
  // Done before the cut, which could remove the closing quote that the third pattern needs.
  for (const auto& r : redactions()) re2::RE2::GlobalReplace(&out, *r.pattern, r.replacement);
  if (out.size() <= limit) return out;
  return truncateDiagnosticString(out, limit);
}

protocol::ClientDiagnosticEvent sanitizeClientDiagnosticEvent(
    const protocol::ClientDiagnosticEvent& event) {
  protocol::ClientDiagnosticEvent out;
  out.id = sanitizeDiagnosticString(event.id, 120);
  out.timestamp = sanitizeDiagnosticString(event.timestamp, 80);
  out.level = sanitizeDiagnosticString(event.level, 32);
  out.category = sanitizeDiagnosticString(event.category, 80);
  out.name = sanitizeDiagnosticString(event.name, 120);
  out.message = sanitizeDiagnosticString(event.message, 4000);
  std::size_t taken = 0;
  for (const auto& [key, value] : event.context) {
    // Compares the count before raising it: 40 entries pass and the 41st ends the loop.
    if (taken++ == kMaxContextEntries) break;
    // Keys that come out equal keep one value; which one does not matter.
    out.context[sanitizeDiagnosticString(key, 80)] = sanitizeDiagnosticString(value, 500);
  }
  return out;
}

}  // namespace wendloft::services
