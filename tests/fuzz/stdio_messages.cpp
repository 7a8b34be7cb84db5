// Fuzz target: the agent's standard input, a stream of concatenated JSON values read through
// the stdio transport's buffer, answered by the server; every line written back must be one
// JSON object. Input and output are anonymous in-memory files, so nothing touches the disk.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "fuzz_support.h"
#include "server/stdio_transport.h"
#include "server_fixture.h"

namespace {

int memoryFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& server = wendloft::fuzz::fuzzServer();
  const int in = memoryFile("fuzz-stdin");
  const int out = memoryFile("fuzz-stdout");
  if (size > 0 && ::write(in, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::lseek(in, 0, SEEK_SET);
  try {
    wendloft::server::serveStdio(server, in, out);
  } catch (const std::runtime_error&) {
    // Input that is not JSON ends serving with this error, as it ends the agent.
  }
  std::string written(static_cast<std::size_t>(::lseek(out, 0, SEEK_END)), '\0');
  if (::pread(out, written.data(), written.size(), 0) != static_cast<ssize_t>(written.size())) {
    std::abort();
  }
  ::close(in);
  ::close(out);
  if (!written.empty() && written.back() != '\n') std::abort();
  auto lines = wendloft::fuzz::split(written, '\n');
  lines.pop_back();
  for (std::string_view line : lines) wendloft::fuzz::expectJsonObject(line);
  return 0;
}
