// Cleaning the client's diagnostic events before they are stored: anything that looks like a
// bearer token, a token query parameter or a quoted token value is redacted, then every text
// is cut to its limit. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protocol/service_records.h"

namespace wendloft::services {

inline constexpr std::string_view kTruncatedMarker = "...[truncated]";
inline constexpr std::size_t kMaxContextEntries = 40;

// Applies the redactions, then keeps at most `limit` bytes followed by the marker. The cut
// never splits a UTF-8 character: it moves back to the start of the character it would split.
std::string sanitizeDiagnosticString(std::string_view text, std::size_t limit);
// Cuts `text` to `limit` bytes (without splitting a character) and appends the marker when it
// was longer; no redaction.
std::string truncateDiagnosticString(std::string_view text, std::size_t limit);
// Every text field cleaned with its limit; at most 40 context entries, keys and values cleaned.
protocol::ClientDiagnosticEvent sanitizeClientDiagnosticEvent(
    const protocol::ClientDiagnosticEvent& event);

}  // namespace wendloft::services
