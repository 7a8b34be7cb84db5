// stdio_ping_client: starts a stdio server, sends it "ping" requests one at a time (each waits
// for its answer) and prints the round trips per second as one JSON line. Single-threaded.
//
//   stdio_ping_client <round trips> <program> [arguments...]
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

bool writeAll(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until one whole line has arrived; keeps whatever follows it in `pending`.
bool readLine(int fd, std::string& pending, std::string& line) {
  char buf[4096];
  while (true) {
    if (const auto nl = pending.find('\n'); nl != std::string::npos) {
      line.assign(pending, 0, nl);
      pending.erase(0, nl + 1);
      return true;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <round trips> <program> [arguments...]\n", argv[0]);
    return 2;
  }
  const long count = std::strtol(argv[1], nullptr, 10);
  wendloft::platform::ProcessOptions options;
  options.argv.assign(argv + 2, argv + argc);
  options.pipeStdin = true;
  options.pipeStderr = false;
  auto server = wendloft::platform::Process::start(options);
  const int in = server.stdinFd().get(), out = server.stdoutFd().get();

  std::string pending, line;
  const auto roundTrip = [&](long i) {
    const std::string request = R"({"type":"request","requestId":"p)" + std::to_string(i) +
                                R"(","operation":"ping"})"
                                "\n";
    if (!writeAll(in, request) || !readLine(out, pending, line)) return false;
    return line.find(R"("ok":true)") != std::string::npos;
  };
  // A few untimed round trips so that start-up is not measured.
  for (long i = 0; i < 100; ++i) {
    if (!roundTrip(i)) return std::fprintf(stderr, "server failed during warm-up\n"), 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (!roundTrip(i)) return std::fprintf(stderr, "server failed at round trip %ld\n", i), 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  server.stdinFd().reset();
  server.wait();
  std::printf("{\"roundTrips\":%ld,\"seconds\":%.6f,\"perSecond\":%.1f}\n", count, seconds,
              static_cast<double>(count) / seconds);
  return 0;
}
