// Reading what the ngrok agent program (version 3, run with "--log stdout --log-format json")
// writes: one JSON object per line, with "msg", "lvl" and fields such as "url" or "err".
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace wendloft::setup {

struct NgrokLogEvent {
  std::string tunnelUrl;  // a "started tunnel" line: the public URL
  std::string error;      // an error or critical line: its error text on one line
};

// The event one log line carries; lines that are not JSON objects or say nothing of interest
// give an empty event.
NgrokLogEvent parseNgrokLogLine(std::string_view line);

// ngrok's multi-line error text on one line: "ERROR:" prefixes dropped, each line trimmed,
// empty lines skipped, the rest joined with single spaces, cut to at most 600 bytes.
std::string oneLineNgrokError(std::string_view text);

}  // namespace wendloft::setup
