// The desktop follower's pieces that need no desktop app: IPC frames (length prefix, limits, a
// buffer that grows only with the bytes that arrive), the checks on the socket and its folder,
// and the replies built from a client's answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "codex/desktop_follower.h"
#include "codex/ipc_frame.h"
#include "platform/unix_socket.h"
#include "test_support.h"

namespace wendloft::codex {
namespace {

// Checks the desktop follower's parts from the bytes up, each test with its own objects. The first
// tests cut a byte stream into frames, and the next ask whether a socket path is acceptable. The
// reply table turns a client's answer into the request for the desktop. The last two run a whole
// follower, once with no socket to reach and once against a listener the test owns and leaves
// unanswered.
TEST(IpcFrames, RoundTripInPiecesAndRefuseBadLengths) {
  const std::string stream = encodeIpcFrame(R"({"a":1})") + encodeIpcFrame("xy");
  // The explicit count 4 is needed: built from the bare literal, the string would end at the first
  // zero byte. The prefix is little-endian, and 7 is the size of {"a":1} without the prefix
  // itself.
  EXPECT_EQ(stream.substr(0, 4), std::string("\x07\x00\x00\x00", 4));
  IpcFrameAssembler frames;
  std::vector<std::string> got;
  // One byte per call splits both the prefixes and the bodies, so the assembler has to keep its
  // place between calls.
  for (char c : stream) {
    EXPECT_EQ(frames.feed(std::string_view(&c, 1), [&](std::string&& b) { got.push_back(b); }),
              std::nullopt);
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"a":1})", "xy"}));

  // Read as little-endian, 01 00 00 10 is 0x10000001, one byte over 256 MiB. Four ff bytes must
  // come out as 4294967295 and not as a negative number.
  const std::pair<std::string, std::string> bad[] = {
      {std::string("\0\0\0\0", 4), "desktop IPC frame of length 0"},
      {std::string("\x01\x00\x00\x10", 4), "desktop IPC frame too large: 268435457 bytes"},
      {std::string("\xff\xff\xff\xff", 4), "desktop IPC frame too large: 4294967295 bytes"},
  };
  for (const auto& [prefix, error] : bad) {
    IpcFrameAssembler a;
    // The prefix alone brings the error, before any byte of a body has come.
    EXPECT_EQ(a.feed(prefix, [](std::string&&) { FAIL(); }), error);
  }
}

TEST(IpcFrames, AnnouncedLengthIsNotAllocatedUpFront) {
  IpcFrameAssembler frames;
  const std::string prefix("\x00\x00\x00\x10", 4);  // 256 MiB announced
  // 0x10000000 is exactly 256 MiB and is still accepted, so this is the largest length allowed.
  ASSERT_EQ(frames.feed(prefix + "abc", [](std::string&&) { FAIL(); }), std::nullopt);
  // Only seven bytes have arrived, so the buffer must stay small whatever the prefix promises.
  EXPECT_LT(frames.bufferedCapacityForTest(), 4096u);
}

TEST(IpcSocket, RefusesSocketsOthersCouldHaveMade) {
  testing::TempDir dir;
  const std::string folder = dir / "codex-ipc";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string path = folder + "/ipc.sock";
  // The folder passes its checks here, so the refusal is about the missing file itself.
  EXPECT_EQ(ipcSocketRefusal(path), "it does not exist");
  testing::writeFile(path, "");
  EXPECT_EQ(ipcSocketRefusal(path), "it is not a socket");
  ::unlink(path.c_str());
  // Binding to a path where a file already exists fails, hence the unlink just before.
  auto listener = platform::listenUnix(path);
  EXPECT_EQ(ipcSocketRefusal(path), std::nullopt);
  ::chmod(folder.c_str(), 0777);
  // The socket has not changed since it was accepted. Write access to the folder is enough to swap
  // the socket for another, so the folder alone decides.
  EXPECT_EQ(ipcSocketRefusal(path), "its folder " + folder + " is writable by others");
  ::chmod(folder.c_str(), 0700);
  // A missing folder has its own message, different from that of a missing socket in a good
  // folder.
  EXPECT_EQ(ipcSocketRefusal(dir / "missing/ipc.sock"),
            "its folder " + (dir / "missing") + " cannot be read");
  // Giving a file to another user takes privileges, so an ordinary run skips this part.
  if (::geteuid() == 0) {
    // Root can hand the folder and the socket to another user and see both refused.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // The folder still belongs to the caller, which leaves the socket's owner as the only reason.
    EXPECT_EQ(ipcSocketRefusal(path), "it belongs to another user");
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    // Both now have a foreign owner and the folder is the one named, so the folder is checked
    // before the socket.
    EXPECT_EQ(ipcSocketRefusal(path), "its folder " + folder + " belongs to another user");
  }
}

struct ReplyCase {
  const char* method;
  const char* result;
  const char* expected;  // "method params", or "" when no reply can be built
};

TEST(DesktopReply, BuildsTheDesktopRequestForEachKind) {
  // Decisions are trimmed but keep their letter case: " accept " passes, "Accept" gives no reply.
  // A missing or null result declines a command approval, while an array gives no reply. For
  // permissions, a non-empty object accepts and an empty one declines. Given answers win over
  // input, and blank input gives no reply.
  const ReplyCase cases[] = {
      {"item/commandExecution/requestApproval", R"({"decision":" accept "})",
       R"(thread-follower-command-approval-decision {"conversationId":"t","requestId":"12","decision":"accept"})"},
      {"item/fileChange/requestApproval", R"({"decision":"acceptForSession"})",
       R"(thread-follower-file-approval-decision {"conversationId":"t","requestId":"12","decision":"acceptForSession"})"},
      {"item/permissions/requestApproval", R"({"permissions":{"network":true}})",
       R"(thread-follower-file-approval-decision {"conversationId":"t","requestId":"12","decision":"accept"})"},
      {"item/fileRead/requestApproval", R"({"permissions":{}})",
       R"(thread-follower-file-approval-decision {"conversationId":"t","requestId":"12","decision":"decline"})"},
      {"item/commandExecution/requestApproval", "",
       R"(thread-follower-command-approval-decision {"conversationId":"t","requestId":"12","decision":"decline"})"},
      {"item/commandExecution/requestApproval", "null",
       R"(thread-follower-command-approval-decision {"conversationId":"t","requestId":"12","decision":"decline"})"},
      {"item/commandExecution/requestApproval", R"({"decision":"Accept"})", ""},
      {"item/commandExecution/requestApproval", R"({"decision":"approve"})", ""},
      {"item/commandExecution/requestApproval", "[1]", ""},
      {"item/tool/requestUserInput", R"({"input":"  yes  "})",
       R"(thread-follower-submit-user-input {"conversationId":"t","requestId":"12","response":{"answers":{"input":"yes"}}})"},
      {"tool/request_user_input", R"({"answers":{"q":["a"]},"input":"ignored"})",
       R"(thread-follower-submit-user-input {"conversationId":"t","requestId":"12","response":{"answers":{"q":["a"]}}})"},
      {"tool/requestUserInput", R"({"input":" "})", ""},
      {"item/other", R"({"decision":"accept"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.result);
    const DesktopActionRoute route{"12", c.method, "t"};
    // An empty string is not JSON, so that case passes a RawJson without text, while "null" goes
    // through as real JSON.
    const auto reply = desktopReplyRequest(route, std::string_view(c.result).empty()
                                                      ? protocol::RawJson()
                                                      : protocol::RawJson::fromText(c.result));
    if (std::string_view(c.expected).empty()) {
      EXPECT_FALSE(reply.has_value());
    } else {
      ASSERT_TRUE(reply.has_value());
      // Boost.JSON writes keys in the order they were inserted, so this comparison also fixes the
      // key order.
      EXPECT_EQ(reply->first + " " + boost::json::serialize(reply->second), c.expected);
    }
  }
}

TEST(DesktopFollowerOffline, RepliesForUnknownRequestsAreNotTaken) {
  DesktopFollower follower(testing::TempDir() / "none/ipc.sock", [](std::string_view) {});
  // The first two are well-formed ids, refused only because no request is pending. The others
  // cannot name a request.
  const char* ids[] = {"12", R"("12")", "null", "1.5", "{}"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(follower.respond(protocol::RawJson::fromText(id), {}, std::nullopt));
  }
  EXPECT_FALSE(follower.respond({}, {}, std::nullopt));
}

// The first frame the follower writes on a new connection, read by the test's desktop side.
std::string readFirstFrame(int fd) {
  IpcFrameAssembler frames;
  std::string body;
  char buffer[4096];
  // An empty body can mean "no frame yet" because the assembler refuses frames of length 0.
  while (body.empty()) {
    pollfd p{fd, POLLIN, 0};
    // The five seconds apply to each wait, not to the whole frame.
    if (::poll(&p, 1, 5000) <= 0) return "";
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return "";
    (void)frames.feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                      [&](std::string&& b) { body = std::move(b); });
  }
  return body;
}

TEST(DesktopFollowerOffline, ADesktopThatNeverAnswersInitializeIsLeft) {
  testing::TempDir dir;
  const std::string path = dir / "ipc.sock";
  auto listener = platform::listenUnix(path);
  DesktopFollower follower(path, [](std::string_view) {},
                           {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  follower.observe("thread/read", protocol::RawJson::fromText(R"({"threadId":"t"})"));
  // Declared outside the lambda so that the accepted connection stays open after the wait.
  platform::UniqueFd conn;
  ASSERT_TRUE(testing::waitFor([&] {
    conn = platform::acceptUnix(listener.get());
    return conn.valid();
  }));
  const std::string init = readFirstFrame(conn.get());
  EXPECT_NE(init.find(R"("method":"initialize")"), std::string::npos) << init;
  EXPECT_NE(init.find(R"("sourceClientId":"initializing-client")"), std::string::npos) << init;
  // No answer: the follower gives the connection up after its time limit.
  char byte;
  // Zero is end of file: the follower closed its end without sending another byte.
  EXPECT_EQ(::read(conn.get(), &byte, 1), 0);
  // Polled, because the end of file seen here does not prove that the follower's own flag has
  // changed yet.
  EXPECT_TRUE(testing::waitFor([&] { return !follower.connectedForTest(); }));
  // A reply for a route nobody showed is not the follower's, connected or not.
  EXPECT_FALSE(follower.respond(protocol::RawJson::fromText("1"), {}, std::nullopt));
}

}  // namespace
}  // namespace wendloft::codex
