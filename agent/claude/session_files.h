// Reading Claude Code session files: byte ranges, line-by-line scans with a line-length limit,
// and the records (JSON objects) in a block of lines. Internal to the session history; safe
// from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace wendloft::claude {

// Up to `length` bytes at `offset` (fewer only at the end of the file); throws std::system_error.
std::string readRange(int fd, std::int64_t offset, std::size_t length);

// Calls onRecord for every line of `text` that parses as a JSON object; other lines are skipped.
void forEachRecordIn(std::string_view text,
                     const std::function<void(const boost::json::object&)>& onRecord);

// Reads `fd` to its end and calls onRecord for each line that parses as a JSON object. Lines
// longer than `maxLine` are skipped without being buffered. Throws std::system_error on a read
// error.
void forEachRecordOf(int fd, std::size_t maxLine,
                     const std::function<void(const boost::json::object&)>& onRecord);

// Nanoseconds since the epoch as RFC 3339 local time with the zone offset ("Z" for UTC).
std::string rfc3339Local(std::int64_t unixNanos);

}  // namespace wendloft::claude
