// Public tunnel: the shared status, the WebSocket endpoint rule, ngrok's log lines, and the
// ngrok driver against scripted stand-ins for the ngrok program (online, auth failure, hang,
// death after start, missing), including that the authtoken never reaches ngrok's argv and that
// ngrok does not outlive a terminated agent.
#include "setup/tunnel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "protocol/record.h"
#include "setup/ngrok_log.h"
#include "setup/ngrok_tunnel.h"
#include "test_support.h"

namespace wendloft::setup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::TunnelStatus;

// Each step compares the whole struct, so a field left over from an earlier write fails the test
// as surely as a wrong new value.
TEST(SharedTunnelStatus, ReadsAndWritesAllFieldsTogether) {
  SharedTunnelStatus s;
  EXPECT_EQ(s.get(), (TunnelStatus{"", "disabled", "", ""}));
  // Empty fields are left out of the JSON, so a status with nothing but a state encodes to a
  // single key.
  EXPECT_EQ(protocol::encode(s.get()), R"({"state":"disabled"})");

  // An empty state is stored as "disabled"; the other three fields are kept as given.
  s.set("ngrok", "", "https://a.example", "x");
  EXPECT_EQ(s.get(), (TunnelStatus{"ngrok", "disabled", "https://a.example", "x"}));
  s.set("ngrok", "online", "https://a.example", "");
  EXPECT_EQ(protocol::encode(s.get()),
            R"({"provider":"ngrok","state":"online","publicUrl":"https://a.example"})");

  // Only the tunnel the status still names is marked stopped; its URL and error stay.
  EXPECT_FALSE(s.markStopped("ngrok", "https://old.example", "gone"));
  EXPECT_EQ(s.get().state, "online");
  EXPECT_TRUE(s.markStopped("ngrok", "https://a.example", ""));
  EXPECT_EQ(s.get(), (TunnelStatus{"ngrok", "stopped", "https://a.example", ""}));
  // Back online, so that the second stop also starts from a live tunnel, this time with an error
  // to record.
  s.set("ngrok", "online", "https://a.example", "");
  EXPECT_TRUE(s.markStopped("ngrok", "https://a.example", "ngrok exited with status 1"));
  EXPECT_EQ(s.get(),
            (TunnelStatus{"ngrok", "stopped", "https://a.example", "ngrok exited with status 1"}));

  // A failure keeps the provider, but clears the URL and replaces the error of the earlier stop.
  s.setFailure("boom");
  EXPECT_EQ(s.get(), (TunnelStatus{"ngrok", "failed", "", "boom"}));
}

TEST(WebSocketEndpointForPublicTunnel, MapsSchemeAndPath) {
  struct Case {
    std::string_view url, want;
  };
  // The scheme is matched in either case and becomes ws or wss, trailing slashes, query and
  // fragment go, and "/ws" is appended. So "/x//?q=1#frag" turns into "/x/ws", and a path that
  // already ends in "/ws" still gets another.
  const Case cases[] = {
      {"https://abc.example", "wss://abc.example/ws"},
      {"https://abc.example/", "wss://abc.example/ws"},
      {"https://abc.example/x/", "wss://abc.example/x/ws"},
      {"https://abc.example/x//?q=1#frag", "wss://abc.example/x/ws"},
      {"HTTP://abc.example:8080/base", "ws://abc.example:8080/base/ws"},
      {"ws://abc.example/ws", "ws://abc.example/ws/ws"},
      {"WSS://abc.example", "wss://abc.example/ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(webSocketEndpointForPublicTunnel(c.url), c.want) << c.url;
}

TEST(WebSocketEndpointForPublicTunnel, RejectsOtherSchemesAndBadUrls) {
  for (const std::string_view url :
       {"ftp://abc.example/", "abc.example", "", "tcp://1.tcp.ngrok.io:1"}) {
    // Caught by hand because the message matters as well as the type; ADD_FAILURE lets the loop go
    // on to the remaining URLs.
    try {
      webSocketEndpointForPublicTunnel(url);
      ADD_FAILURE() << url;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "tunnel URL must be http, https, ws, or wss") << url;
    }
  }
  // The scheme is acceptable here and the space in the host is what must be refused, so only the
  // exception type is checked.
  EXPECT_THROW(webSocketEndpointForPublicTunnel("https://bad host/"), std::invalid_argument);
}

TEST(NgrokLog, ReadsTunnelUrlsAndErrors) {
  struct Case {
    std::string_view line;
    std::string url, error;
  };
  // A URL counts only as a string in a "started tunnel" line. At levels crit and eror (spelled
  // that way in the log) the error is `err`, or `msg` when there is no `err`, with line breaks
  // folded into one space. Plain text, a JSON array and an empty line give an empty event instead
  // of an exception.
  const Case cases[] = {
      {R"({"addr":"http://127.0.0.1:8765","lvl":"info","msg":"started tunnel","name":"command_line","obj":"tunnels","url":"https://a1.ngrok-free.app"})",
       "https://a1.ngrok-free.app", ""},
      {R"({"lvl":"info","msg":"client session established","obj":"csess"})", "", ""},
      {R"({"lvl":"crit","msg":"command failed","err":"authentication failed: bad token\r\n\r\nERR_NGROK_105\r\n"})",
       "", "authentication failed: bad token ERR_NGROK_105"},
      {R"({"lvl":"eror","msg":"failed to reconnect session","err":"dial tcp: lookup connect.ngrok-agent.com: no such host"})",
       "", "dial tcp: lookup connect.ngrok-agent.com: no such host"},
      {R"({"lvl":"eror","msg":"something broke"})", "", "something broke"},
      {R"({"lvl":"warn","msg":"started tunnel"})", "", ""},
      {R"({"msg":"started tunnel","url":42})", "", ""},
      {"t=2024 lvl=info msg=\"started tunnel\" url=https://x", "", ""},
      {"[1,2]", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const NgrokLogEvent e = parseNgrokLogLine(c.line);
    EXPECT_EQ(e.tunnelUrl, c.url) << c.line;
    EXPECT_EQ(e.error, c.error) << c.line;
  }
  // The prefix is stripped from each line, and the middle line, left empty, adds no extra space:
  // "a", "", "b" become "a b".
  EXPECT_EQ(oneLineNgrokError("ERROR:  a\nERROR:\nERROR:  b  \n"), "a b");
  EXPECT_EQ(oneLineNgrokError(std::string(1000, 'x')).size(), 603u);
}

// Tests search argv, the environment and error messages for this text, so it must not occur there
// for another reason.
constexpr std::string_view kToken = "2abcSECRETtoken_42";
constexpr std::string_view kUpstream = "http://127.0.0.1:8765";
constexpr std::string_view kStartedLine =
    R"({"addr":"http://127.0.0.1:8765","lvl":"info","msg":"started tunnel","name":"command_line","obj":"tunnels","t":"2024-05-01T09:30:01+02:00","url":"https://a1b2-203-0-113-5.ngrok-free.app"})";
// Must stay equal to the `url` in kStartedLine, which is where the tunnel gets it from.
constexpr std::string_view kPublicUrl = "https://a1b2-203-0-113-5.ngrok-free.app";

// Runs the driver against a shell script named ngrok: the fixture's folder comes first on PATH, so
// the script is found before an installed ngrok. The script leaves its pid, argv and environment
// as files in that folder, which the tests read once the start has returned or failed.
class NgrokStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* shared = std::getenv(kSharedDirVariable)) {
      dir_ = shared;  // a death test's child works in its parent's folder
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "wl-ngrok-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      dir_ = tmpl;
    }
    // The old PATH stays behind the test folder because the scripts still need tools such as cat,
    // env and sleep.
    const char* path = std::getenv("PATH");
    oldPath_ = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    ::unsetenv("NGROK_AUTHTOKEN");
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::unsetenv(kSharedDirVariable);
    // A death test's child ends by a signal or _Exit and does not get here, so the folder is still
    // there for its parent.
    std::filesystem::remove_all(dir_);
  }

  // Writes the stand-in: it records its pid, argv and environment, then runs `body`.
  void writeStandIn(std::string_view body) {
    const std::string file = dir_ + "/ngrok";
    std::ofstream out(file);
    // `$$` is the shell's pid and survives `exec`, so a body ending in `exec sleep 60` still runs
    // under the recorded pid. argv is written one argument per line, starting with the script's
    // own path.
    out << "#!/bin/sh\n"
        << "D='" << dir_ << "'\n"
        << "echo $$ > \"$D/pid\"\n"
        << "printf '%s\\n' \"$0\" \"$@\" > \"$D/argv\"\n"
        << "env > \"$D/env\"\n"
        << body << "\n";
    // Closing flushes the script and must come before it is started: Linux can refuse to execute a
    // file that is still open for writing.
    out.close();
    ::chmod(file.c_str(), 0755);
  }
  std::string readFile(std::string_view name) const {
    std::ifstream in(dir_ + "/" + std::string(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  pid_t standInPid() const { return static_cast<pid_t>(std::stoi(readFile("pid"))); }
  // The quoted delimiter turns off shell expansion, so backslashes, quotes and dollar signs in the
  // JSON arrive unchanged.
  static std::string printLine(std::string_view line) {
    return "cat <<'JSON'\n" + std::string(line) + "\nJSON\n";
  }

  static constexpr const char* kSharedDirVariable = "WL_NGROK_TEST_DIR";
  std::string dir_, oldPath_;
  // Belongs to the fixture so that it outlives the tunnel in the test body, which still writes to
  // it while being destroyed.
  SharedTunnelStatus status_;
};

TEST_F(NgrokStandIn, OnlineTunnelReportsItsUrlAndStopsWithTheObject) {
  // The first two lines carry no URL, and the start has to read past them.
  writeStandIn(printLine(R"({"lvl":"info","msg":"no configuration paths supplied"})") +
               "echo 'not json at all'\n" + printLine(kStartedLine) + "exec sleep 60");
  ::setenv("VANTREL_HOST_TOKEN", "host-secret", 1);
  // The blanks around the token must be trimmed: the environment check below looks for the exact
  // line.
  auto tunnel =
      startNgrokTunnel(status_, "  " + std::string(kToken) + "\n", kUpstream, Clock::now() + 20s);
  ::unsetenv("VANTREL_HOST_TOKEN");
  EXPECT_EQ(tunnel->publicUrl(), kPublicUrl);
  EXPECT_EQ(status_.get(), (TunnelStatus{"ngrok", "online", std::string(kPublicUrl), ""}));
  EXPECT_EQ(webSocketEndpointForPublicTunnel(tunnel->publicUrl()),
            "wss://a1b2-203-0-113-5.ngrok-free.app/ws");

  const std::string argv = readFile("argv");
  // Skips the first line, the script's path, which differs from run to run.
  EXPECT_EQ(argv.substr(argv.find('\n') + 1),
            "http\nhttp://127.0.0.1:8765\n--log\nstdout\n--log-format\njson\n--log-level\ninfo\n"
            "--metadata\nWendloft Host\n");
  EXPECT_EQ(argv.find(kToken), std::string::npos);
  const std::string env = readFile("env");
  EXPECT_NE(env.find("\nNGROK_AUTHTOKEN=" + std::string(kToken) + "\n"), std::string::npos);
  // The host's own token was set in this process during the start, yet must not be inherited by
  // ngrok.
  EXPECT_EQ(env.find("host-secret"), std::string::npos);

  // Read before the reset. The check after it does not poll, so destroying the tunnel has to wait
  // until the process has ended.
  const pid_t pid = standInPid();
  tunnel.reset();
  EXPECT_TRUE(testing::processGone(pid));
  EXPECT_EQ(status_.get(), (TunnelStatus{"ngrok", "stopped", std::string(kPublicUrl), ""}));
}

TEST_F(NgrokStandIn, EmptyAuthtokenIsNotPassed) {
  writeStandIn(printLine(kStartedLine) + "exec sleep 60");
  auto tunnel = startNgrokTunnel(status_, " \t ", kUpstream, Clock::now() + 20s);
  // SetUp cleared the variable, so finding it here would mean the blank token had been passed on.
  EXPECT_EQ(readFile("env").find("NGROK_AUTHTOKEN"), std::string::npos);
}

TEST_F(NgrokStandIn, AuthFailureIsReportedWithoutTheToken) {
  const std::string token(kToken);
  // The token appears both on stderr and in the JSON log, so neither route may carry it into the
  // message.
  writeStandIn(
      "echo 'ERROR:  authentication failed: The authtoken you specified does not look like a "
      "proper ngrok tunnel authtoken.' >&2\n"
      "echo 'ERROR:  Your authtoken: " +
      token + "' >&2\n" +
      printLine(
          R"({"err":"authentication failed: The authtoken you specified does not look like a proper ngrok tunnel authtoken.\nYour authtoken: )" +
          token + R"(\r\n\r\nERR_NGROK_105\r\n","lvl":"crit","msg":"command failed"})") +
      "exit 1");
  try {
    startNgrokTunnel(status_, kToken, kUpstream, Clock::now() + 20s);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("ngrok exited with status 1 before the tunnel was online: "
                           "authentication failed"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("ERR_NGROK_105"), std::string::npos) << message;
    EXPECT_NE(message.find("--ngrok-authtoken"), std::string::npos) << message;
    EXPECT_EQ(message.find(kToken), std::string::npos) << message;
    // The status holds the same text as the exception, so the token's absence is proved for both.
    EXPECT_EQ(status_.get(), (TunnelStatus{"ngrok", "failed", "", message}));
  }
}

TEST_F(NgrokStandIn, DeadlineStopsAHangingNgrok) {
  // A logged error alone does not end the start; it is kept and given as the cause once the
  // deadline passes.
  writeStandIn(
      printLine(
          R"({"lvl":"eror","msg":"failed to reconnect session","err":"dial tcp: i/o timeout"})") +
      "exec sleep 60");
  const auto began = Clock::now();
  try {
    // The 300 ms are reported as "1 seconds": the limit is rounded up, not cut to 0.
    startNgrokTunnel(status_, kToken, kUpstream, Clock::now() + 300ms);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("ngrok did not report a public URL within 1 seconds: dial tcp: i/o "
                           "timeout; check the ngrok authtoken"),
              std::string::npos)
        << message;
    EXPECT_EQ(status_.get(), (TunnelStatus{"ngrok", "failed", "", message}));
  }
  EXPECT_LT(Clock::now() - began, 8s);  // SIGTERM ends sleep at once; no SIGKILL grace needed
  EXPECT_TRUE(testing::processGone(standInPid()));
}

TEST_F(NgrokStandIn, NgrokDyingAfterStartMarksTheTunnelStopped) {
  // The pause leaves time to see the tunnel online before the script exits. The last logged error
  // is then joined to the exit status.
  writeStandIn(
      printLine(kStartedLine) + "sleep 0.3\n" +
      printLine(R"({"lvl":"crit","msg":"session closed","err":"tunnel session expired"})") +
      "exit 3");
  auto tunnel = startNgrokTunnel(status_, kToken, kUpstream, Clock::now() + 20s);
  EXPECT_EQ(status_.get().state, "online");
  ASSERT_TRUE(testing::waitFor([&] { return status_.get().state == "stopped"; }));
  EXPECT_EQ(status_.get(), (TunnelStatus{"ngrok", "stopped", std::string(kPublicUrl),
                                         "ngrok exited with status 3: tunnel session expired"}));
}

TEST_F(NgrokStandIn, OverlongOutputLinesAreSkipped) {
  // Writes 200000 bytes without a line break; the `echo` ends that line, so the started line
  // begins on a new one.
  writeStandIn("head -c 200000 /dev/zero | tr '\\0' 'x'\necho\n" + printLine(kStartedLine) +
               "exec sleep 60");
  auto tunnel = startNgrokTunnel(status_, kToken, kUpstream, Clock::now() + 20s);
  EXPECT_EQ(tunnel->publicUrl(), kPublicUrl);
}

TEST_F(NgrokStandIn, MissingNgrokTellsWhatToInstall) {
  ::setenv("PATH", dir_.c_str(), 1);  // the folder holds no ngrok
  try {
    startNgrokTunnel(status_, kToken, kUpstream, Clock::now() + 20s);
    FAIL() << "expected a failure";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 tests for a prefix, leaving the rest of the message free.
    EXPECT_EQ(std::string(e.what()).rfind("ngrok was not found on PATH; install ngrok v3", 0), 0u)
        << e.what();
    EXPECT_EQ(status_.get(), (TunnelStatus{"ngrok", "failed", "", e.what()}));
  }
}

TEST_F(NgrokStandIn, TerminatingTheAgentEndsNgrok) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // gtest's death-test pipe is not close-on-exec; the stand-in closes it so the death test
  // returns when the agent dies rather than when the stand-in does.
  writeStandIn(printLine(kStartedLine) +
               "exec /usr/bin/python3 -c 'import os; os.closerange(3, 1 << 16); "
               "os.execvp(\"sleep\", [\"sleep\", \"60\"])'");
  // The death test re-runs this test in a new process; it works in this test's folder.
  ::setenv(kSharedDirVariable, dir_.c_str(), 1);
  // SIGTERM kills the child without running destructors, so ngrok has to end by some means other
  // than the tunnel's cleanup. If the signal did not kill, _Exit(0) would end the child normally
  // and fail the check.
  EXPECT_EXIT(
      {
        auto tunnel = startNgrokTunnel(status_, kToken, kUpstream, Clock::now() + 20s);
        std::raise(SIGTERM);
        std::this_thread::sleep_for(10s);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  const pid_t pid = standInPid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testing::waitFor([&] { return testing::processGone(pid); }));
}

}  // namespace
}  // namespace wendloft::setup
