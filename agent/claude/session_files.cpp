/*
 * Reads line-separated JSON records, either from text in memory or from an open descriptor, and
 * formats timestamps. Both scans pass each line to one helper, which parses it and hands only JSON
 * objects to the callback. The ranged read uses pread and leaves the descriptor's position alone,
 * while the full scan starts at the current position and moves it to the end.
 */
#include "claude/session_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "common/line_splitter.h"
#include "protocol/json_reader.h"

namespace wendloft::claude {
namespace {

void onObjectLine(std::string_view line,
                  const std::function<void(const boost::json::object&)>& onRecord) {
  boost::json::value value;
  try {
    value = protocol::parseJson(line);
  } catch (const std::exception&) {
    return;  // a torn or foreign line: session files are skimmed, never rejected
  }
  // Outside the try, so an exception from the callback reaches the caller. The record dies with
  // `value`, so a callback must copy what it keeps.
  if (const boost::json::object* record = value.if_object()) onRecord(*record);
}

}  // namespace

std::string readRange(int fd, std::int64_t offset, std::size_t length) {
  std::string out(length, '\0');
  std::size_t got = 0;
  // pread may return fewer bytes than asked before the end of the file, so only 0 ends the loop
  // early.
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read session file");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void forEachRecordIn(std::string_view text,
                     const std::function<void(const boost::json::object&)>& onRecord) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    onObjectLine(text.substr(0, nl), onRecord);
    // A last line without a line feed has been delivered by now.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void forEachRecordOf(int fd, std::size_t maxLine,
                     const std::function<void(const boost::json::object&)>& onRecord) {
  constexpr std::size_t kChunk = 64 * 1024;
  LineSplitter lines(kChunk, maxLine);
  std::string buffer(kChunk, '\0');
  const auto onLine = [&](std::string_view line) { onObjectLine(line, onRecord); };
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "read session file");
    }
    if (n == 0) break;
    lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), onLine);
  }
  lines.finish(onLine);
}

std::string rfc3339Local(std::int64_t unixNanos) {
  std::int64_t seconds = unixNanos / 1'000'000'000;
  if (unixNanos < 0 && unixNanos % 1'000'000'000 != 0) --seconds;  // floor, not toward zero
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  if (n == 0) return {};
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text, n) + "Z";
  // The sign is printed separately, so the remainder must not be negative: -12600 s gives 210
  // minutes and "-03:30".
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text;
}

}  // namespace wendloft::claude
