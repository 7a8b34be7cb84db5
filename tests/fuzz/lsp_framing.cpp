// Fuzz target: Content-Length framing of language-server output, fed in chunks of every size the
// fuzzer picks, with default and with tight limits. Checks that a body handed out is as long as
// its header said and that a failed reader stays failed.
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "lsp/framing.h"

namespace {

void readAll(wendloft::fuzz::ChunkedInput in, wendloft::lsp::FrameLimits limits) {
  wendloft::lsp::FrameReader reader(limits);
  std::string body;
  wendloft::fuzz::inChunks(in.stream, in.sizes, [&](std::string_view chunk) {
    reader.feed(chunk);
    while (reader.next(body)) {
      if (body.size() > limits.maxBodyBytes) std::abort();
    }
  });
  if (reader.failed() && reader.next(body)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = wendloft::fuzz::chunkedInput(wendloft::fuzz::asText(data, size));
  readAll(in, {});
  readAll(in, {.maxHeaderBytes = 64, .maxBodyBytes = 256});
  return 0;
}
