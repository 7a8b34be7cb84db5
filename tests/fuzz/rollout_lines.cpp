// Fuzz target: Codex rollout files as the rollout mirror reads them: the tail replayed when a
// client opens a thread, then every line turned into notifications with one thread's state.
// Every notification must be a JSON object.
#include <cstdlib>

#include "codex/rollout_synthesis.h"
#include "common/strings.h"
#include "fuzz_support.h"
#include "protocol/json_reader.h"

namespace {

void checkAll(const std::vector<std::string>& notifications) {
  for (const auto& n : notifications) {
    if (!wendloft::protocol::parseJson(n).is_object()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = wendloft::fuzz::asText(data, size);
  wendloft::codex::RolloutMirrorState state;
  state.threadId = "thread-fuzz";
  for (const auto& line : wendloft::codex::rolloutBootstrapLines(state, text)) {
    checkAll(wendloft::codex::synthesizeRolloutLine(state, line));
  }
  wendloft::codex::RolloutMirrorState fresh;
  fresh.threadId = "thread-fuzz";
  for (std::string_view line : wendloft::fuzz::split(text, '\n')) {
    checkAll(wendloft::codex::synthesizeRolloutLine(fresh, line));
  }
  (void)wendloft::codex::stripCommandOutputPreamble(text);
  return 0;
}
