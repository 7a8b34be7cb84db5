#include "server/stdio_transport.h"

#include <sys/uio.h>
#include <unistd.h>

#include <boost/json/stream_parser.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/mutex.h"
#include "protocol/json_reader.h"

namespace wendloft::server {
namespace {

constexpr std::size_t kReadBuffer = 4096;

class StdioSession : public ProtocolSession {
 public:
  explicit StdioSession(int fd) : fd_(fd) {}
  // However serving ends, no watch outlives the session.
  ~StdioSession() override { endWatches(); }

  void writeJSON(std::string_view message) override {
    MutexLock lock(mu_);
    writeLine(message);
  }

 private:
  // The message and its line feed go out in one call, so a client waiting for the line is
  // woken once per answer instead of twice (a round trip's cost is mostly those wake-ups).
  void writeLine(std::string_view message) WL_REQUIRES(mu_) {
    std::string_view parts[2] = {message, "\n"};
    std::size_t first = 0;
    while (first < 2) {
      iovec iov[2];
      int count = 0;
      for (std::size_t k = first; k < 2; ++k) {
        iov[count++] = {const_cast<char*>(parts[k].data()), parts[k].size()};
      }
      const ssize_t n = ::writev(fd_, iov, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw std::runtime_error(std::string("write stdout: ") + std::strerror(errno));
      }
      auto done = static_cast<std::size_t>(n);
      while (first < 2 && done >= parts[first].size()) done -= parts[first++].size();
      if (first < 2) parts[first].remove_prefix(done);
    }
  }

  const int fd_;
  Mutex mu_;  // one message at a time, whole
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void serveStdio(const Server& server, int inputFd, int outputFd) {
  StdioSession session(outputFd);
  boost::json::stream_parser parser({}, protocol::parseOptions());
  bool started = false;  // the parser holds the beginning of a value
  char buf[kReadBuffer];
  // An escape cut by the end of a read waits at the front of the buffer until the read that
  // completes it, so that a lone surrogate in it can be told and repaired.
  std::size_t carried = 0;

  const auto answer = [&] {
    IncomingMessage message = IncomingMessage::fromValue(parser.release());
    parser.reset();
    started = false;
    Answer answer = server.handleForSession(session, message);
    session.writeJSON(encodeMessage(answer.response));
    answer.finish(session);
  };

  const auto feed = [&](std::string_view chunk) {
    while (!chunk.empty()) {
      if (!started) {
        // Skip the white space between values ourselves, so the end of input can tell a
        // value cut short from a stream that merely ends in a line feed.
        std::size_t skip = 0;
        while (skip < chunk.size() && isJsonSpace(chunk[skip])) ++skip;
        chunk.remove_prefix(skip);
        if (chunk.empty()) break;
        started = true;
      }
      boost::system::error_code ec;
      const std::size_t used = parser.write_some(chunk.data(), chunk.size(), ec);
      if (ec) throw std::runtime_error("invalid JSON on stdin: " + ec.message());
      chunk.remove_prefix(used);
      if (parser.done()) answer();
    }
  };

  while (true) {
    const ssize_t n = ::read(inputFd, buf + carried, sizeof buf - carried);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("read stdin: ") + std::strerror(errno));
    }
    if (n == 0) break;
    const std::size_t filled = carried + static_cast<std::size_t>(n);
    const std::size_t settled = protocol::repairLoneSurrogates(buf, filled, false);
    feed(std::string_view(buf, settled));
    carried = filled - settled;
    std::memmove(buf, buf + settled, carried);
  }
  protocol::repairLoneSurrogates(buf, carried, true);
  feed(std::string_view(buf, carried));
  if (started) {
    // A bare number at the very end is only complete once the input ends.
    boost::system::error_code ec;
    parser.finish(ec);
    if (ec) throw std::runtime_error("unexpected end of JSON input on stdin");
    answer();
  }
  session.endWatches();
}

}  // namespace wendloft::server
