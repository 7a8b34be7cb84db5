// Content-Length framing: messages split across chunks of any size, header variants servers
// write, every malformed stream ending in an error with a bounded buffer, and the reader and
// writer over real pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "lsp/framing.h"
#include "platform/fd.h"
#include "platform/pipe_io.h"

namespace wendloft::lsp {
namespace {

// Drives FrameReader the way a pipe reader does: feed takes in bytes, then next is called until it
// returns false, handing out one body each time. A malformed stream shows up through failed and
// error, and bodies delivered before it remain valid. readAll applies that loop to a string cut
// into equal chunks, with framed building well-formed messages from frameHeader. The last tests
// put writeFrame on one end of a real pipe and check both delivery and failure.
std::string framed(const std::string& body) { return frameHeader(body.size()) + body; }

struct Outcome {
  std::vector<std::string> bodies;
  std::string error;
};

// The chunk size must be above zero, or the loop never advances. The last chunk may be shorter,
// since substr stops at the end of the stream.
Outcome readAll(const std::string& stream, std::size_t chunk, FrameLimits limits) {
  FrameReader reader(limits);
  Outcome out;
  std::string body;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    reader.feed(std::string_view(stream).substr(at, chunk));
    while (reader.next(body)) out.bodies.push_back(body);
  }
  out.error = reader.error();
  return out;
}

TEST(FrameReader, StreamsInAnyChunking) {
  // At most 128 bytes of header and 100 of body, small enough for the cases to sit on both sides
  // of each limit.
  const FrameLimits small{128, 100};
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> bodies;
    const char* error;  // a part of the error text, or "" when the stream is well formed
  };
  const std::string big(100, 'x');
  // The header limit covers the block, not one line: the A and B lines take 65 bytes each and pass
  // alone, but together make 130. After a malformed line the reader does not look for the next
  // good header, so the valid message behind the log line is lost as well.
  const Case cases[] = {
      {"one message", framed("{\"id\":1}"), {"{\"id\":1}"}, ""},
      {"messages back to back",
       framed("{}") + framed("[1,2]") + framed("null"),
       {"{}", "[1,2]", "null"},
       ""},
      {"other headers, any letter case, spaces and bare line feeds",
       "content-length :  2 \nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n{}",
       {"{}"},
       ""},
      {"repeated equal lengths", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", {"{}"}, ""},
      {"body exactly at the limit", framed(big), {big}, ""},
      {"incomplete body waits", "Content-Length: 10\r\n\r\n{}", {}, ""},
      {"incomplete header waits", "Content-Len", {}, ""},
      {"a log line instead of a header",
       "Starting server...\r\n" + framed("{}"),
       {},
       "malformed header line"},
      {"messages before garbage are kept",
       framed("{}") + "oops\r\n\r\n",
       {"{}"},
       "malformed header line"},
      {"length that is not a number",
       "Content-Length: abc\r\n\r\n{}",
       {},
       "bad Content-Length \"abc\""},
      {"negative length", "Content-Length: -2\r\n\r\n{}", {}, "bad Content-Length"},
      {"zero length", "Content-Length: 0\r\n\r\n", {}, "bad Content-Length"},
      {"length with trailing text", "Content-Length: 2x\r\n\r\n{}", {}, "bad Content-Length"},
      {"empty length", "Content-Length:\r\n\r\n{}", {}, "bad Content-Length"},
      {"length past 64 bits",
       "Content-Length: 99999999999999999999999\r\n\r\n",
       {},
       "bad Content-Length"},
      {"conflicting lengths",
       "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       {},
       "conflicting"},
      {"no length at all", "Content-Type: x\r\n\r\n{}", {}, "without Content-Length"},
      {"blank line first", "\r\n" + framed("{}"), {}, "without Content-Length"},
      {"body over the limit is refused before it is read",
       "Content-Length: 101\r\n\r\n",
       {},
       "exceeds the limit"},
      {"header line over the limit",
       "X-Padding: " + std::string(200, 'a') + "\r\n",
       {},
       "header block longer"},
      {"header block over the limit",
       "A: " + std::string(60, 'a') + "\r\nB: " + std::string(60, 'b') + "\r\n",
       {},
       "header block longer"},
  };
  for (const auto& c : cases) {
    // The first size delivers the stream in one piece; 1, 3 and 7 cut through header names, line
    // ends and bodies. Bodies and errors must not depend on where the cuts fall.
    for (const std::size_t chunk :
         {c.stream.size() + 1, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      const Outcome got = readAll(c.stream, chunk, small);
      EXPECT_EQ(got.bodies, c.bodies) << c.name << ", chunks of " << chunk;
      // The empty case needs its own branch, because searching for an empty string succeeds in any
      // text and would accept an unexpected error.
      if (*c.error == '\0') {
        EXPECT_EQ(got.error, "") << c.name << ", chunks of " << chunk;
      } else {
        EXPECT_NE(got.error.find(c.error), std::string::npos)
            << c.name << ", chunks of " << chunk << ": " << got.error;
      }
    }
  }
}

TEST(FrameReader, BufferStaysBoundedAndFailureIsFinal) {
  FrameReader reader;
  const std::string noise(4096, 'z');
  std::string body;
  // The noise holds no line feed, so a header line never completes. The count stops the loop after
  // 1 MiB if the reader fails to give up.
  for (int i = 0; i < 256 && !reader.failed(); ++i) {
    reader.feed(noise);
    EXPECT_FALSE(reader.next(body));
    // One fed chunk may sit on top of the header limit.
    EXPECT_LE(reader.buffered(), FrameLimits{}.maxHeaderBytes + noise.size());
  }
  ASSERT_TRUE(reader.failed());
  EXPECT_EQ(reader.buffered(), 0u);
  reader.feed(framed("{}"));  // nothing is read after a failure
  EXPECT_FALSE(reader.next(body));
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(FrameReader, ManySmallMessagesKeepTheBufferSmall) {
  FrameReader reader;
  const std::string message = framed(std::string(1000, 'm'));
  std::string body;
  std::size_t count = 0;
  for (int i = 0; i < 1000; ++i) {
    // The cut falls inside the 1000-byte body, so the first loop yields nothing and the second
    // completes the message.
    reader.feed(message.substr(0, 600));
    while (reader.next(body)) ++count;
    reader.feed(message.substr(600));
    while (reader.next(body)) ++count;
    EXPECT_EQ(reader.buffered(), 0u);
  }
  EXPECT_EQ(count, 1000u);
  // The last call to next returned false, so this also requires that a failed call leaves the
  // previous body in place.
  EXPECT_EQ(body, std::string(1000, 'm'));
}

// The write end is non-blocking and the read end blocks. The deadline test depends on this, as a
// blocking write to a full pipe would not return to check the time.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      throw std::system_error(errno, std::generic_category(), "pipe");
    read.reset(fds[0]);
    write.reset(fds[1]);
    ::fcntl(write.get(), F_SETFL, O_NONBLOCK);
  }
  platform::UniqueFd read;
  platform::UniqueFd write;
};

std::chrono::steady_clock::time_point soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

TEST(FramesOverPipes, WrittenMessagesAreReadBack) {
  Pipe data;
  // The middle body is larger than a default Linux pipe holds, so it passes only while someone
  // reads. That is why the writer runs on its own thread.
  const std::vector<std::string> sent{"{\"id\":1,\"result\":null}", std::string(200000, 'b'), "{}"};
  std::thread writer([&] {
    for (const auto& body : sent) writeFrame(data.write.get(), body, soon());
    // Closing the write end makes read return 0 and ends the loop below; without it the test would
    // hang.
    data.write.reset();
  });
  // As a child's reader hands over its bytes: in the pieces the pipe gives.
  FrameReader reader;
  std::vector<std::string> received;
  std::string body;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(data.read.get(), buf, sizeof buf)) > 0) {
    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    while (reader.next(body)) received.push_back(std::move(body));
  }
  // Joining before the read loop would leave the writer waiting on a full pipe until its deadline.
  writer.join();
  EXPECT_FALSE(reader.failed());
  EXPECT_EQ(received, sent);
}

TEST(FramesOverPipes, WriterFailsWhenTheServerIsGoneOrStuck) {
  {
    Pipe data;
    data.read.reset();
    struct sigaction ignore {
    }, old{};
    // Writing to a pipe without a reader raises SIGPIPE, which by default kills the test process.
    // Ignored, it becomes an EPIPE error that can be thrown; the old handler is put back
    // afterwards.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    EXPECT_THROW(writeFrame(data.write.get(), "{}", soon()), std::system_error);
    ::sigaction(SIGPIPE, &old, nullptr);
  }
  {
    Pipe data;  // nobody reads: the pipe fills and the deadline passes
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    EXPECT_THROW(writeFrame(data.write.get(), std::string(4 << 20, 'x'), deadline),
                 std::runtime_error);
  }
}

}  // namespace
}  // namespace wendloft::lsp
