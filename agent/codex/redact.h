// Redaction of the Codex app-server's standard-error text before it is reported to a client:
// token values and authorisation headers are replaced by "[redacted]". Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendloft::codex {

// Trims `text`, keeps its last `maxBytes` bytes when `maxBytes` is positive (never beginning in
// the middle of a UTF-8 character), and redacts what follows each "token=", "Authorization:" and
// "Bearer " (found ignoring case) up to the next space, tab, CR, LF or '&'.
std::string redactTail(std::string_view text, std::size_t maxBytes);

}  // namespace wendloft::codex
