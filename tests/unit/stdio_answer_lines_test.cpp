// Answers on standard output: each is one JSON value and its line feed, written whole in one
// call, so a client blocked on the line wakes once with all of it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "server/server.h"
#include "server/stdio_transport.h"
#include "workspace/manager.h"

namespace wendloft::server {
namespace {

using platform::UniqueFd;

TEST(StdioAnswerLines, EachAnswerIsOneWriteEndingInALineFeed) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]);
  // A packet socket keeps the boundaries of write calls: one packet per write.
  int out[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out), 0);
  UniqueFd outServer(out[0]), outClient(out[1]);

  const std::string input =
      R"({"type":"request","requestId":"a","operation":"ping"})"
      R"({"type":"clientHello","requestId":"b","payload":{"supportedProtocolVersions":[1]}})"
      "[1]\n"
      R"({"type":"request","requestId":"c","operation":"nope"})";
  ASSERT_EQ(::write(inWrite.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
  inWrite.reset();

  Server server(std::make_unique<workspace::Manager>(std::vector<std::string>{}), "token");
  serveStdio(server, inRead.get(), outServer.get());
  outServer.reset();

  std::vector<std::string> packets;
  char buf[65536];
  for (ssize_t n; (n = ::recv(outClient.get(), buf, sizeof buf, 0)) > 0;)
    packets.emplace_back(buf, n);
  ASSERT_EQ(packets.size(), 4u);
  const char* ids[] = {R"("requestId":"a")", R"("requestId":"b")", R"("invalid_json")",
                       R"("requestId":"c")"};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(packets[i]);
    EXPECT_EQ(packets[i].find('\n'), packets[i].size() - 1);
    EXPECT_EQ(packets[i].front(), '{');
    EXPECT_NE(packets[i].find(ids[i]), std::string::npos);
  }
}

}  // namespace
}  // namespace wendloft::server
