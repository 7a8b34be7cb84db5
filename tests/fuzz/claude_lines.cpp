// Fuzz target: Claude Code's stream-json output, cut into lines as the bridge reads its pipe and
// translated by one turn's translator. Translation must never throw, and every notification it
// makes must be a JSON object.
#include <cstdlib>

#include "claude/stream_translator.h"
#include "common/line_splitter.h"
#include "fuzz_support.h"
#include "protocol/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = wendloft::fuzz::chunkedInput(wendloft::fuzz::asText(data, size));
  wendloft::claude::TurnTranslator translator("thread-fuzz", "turn-fuzz");
  wendloft::LineSplitter lines(64, 64 * 1024);
  const auto onLine = [&](std::string_view line) {
    for (const auto& n : translator.translate(line).notifications) {
      if (!wendloft::protocol::parseJson(n).is_object()) std::abort();
    }
  };
  wendloft::fuzz::inChunks(in.stream, in.sizes,
                           [&](std::string_view chunk) { lines.feed(chunk, onLine); });
  lines.finish(onLine);
  (void)translator.completedEvent();
  return 0;
}
