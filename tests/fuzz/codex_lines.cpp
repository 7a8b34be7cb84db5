// Fuzz target: the Codex app-server's output, cut into lines as the bridge reads its pipe. Each
// line goes where the agent sends it: the id and error of a response, the thread a
// notification's params name, a thread/read answer seeding the desktop state, and a client's
// answer turned into the desktop app's reply for the method the line names.
#include <cstdlib>

#include "codex/bridge.h"
#include "codex/desktop_follower.h"
#include "codex/desktop_state.h"
#include "codex/rollout_mirror.h"
#include "common/line_splitter.h"
#include "fuzz_support.h"
#include "protocol/json_reader.h"

namespace codex = wendloft::codex;
namespace json = boost::json;

namespace {

void onLine(std::string_view line) {
  (void)codex::jsonId(line);
  if (const auto error = codex::codexResponseError(line)) {
    (void)codex::shouldRestartAfter(*error);
  }
  (void)codex::seedDesktopConversationStateFromThreadRead(line);
  json::value message;
  try {
    message = wendloft::protocol::parseJson(line);
  } catch (const std::exception&) {
    return;  // the bridge drops a line that is not JSON
  }
  const auto* object = message.if_object();
  if (object == nullptr) return;
  const auto* params = object->if_contains("params");
  const auto raw = wendloft::protocol::RawJson::fromValue(params ? *params : json::value());
  const std::string threadId = codex::threadIdOfParams(raw);
  const std::string method = codex::firstNonBlank(object, {"method"});
  if (codex::isDesktopActionMethod(method)) {
    const auto* result = object->if_contains("result");
    (void)codex::desktopReplyRequest(
        {"1", method, threadId},
        wendloft::protocol::RawJson::fromValue(result ? *result : json::value()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = wendloft::fuzz::chunkedInput(wendloft::fuzz::asText(data, size));
  wendloft::LineSplitter lines(64, 64 * 1024);
  wendloft::fuzz::inChunks(in.stream, in.sizes, [&](std::string_view chunk) {
    lines.feed(chunk, [](std::string_view line) {
      if (!line.empty()) onLine(line);
    });
  });
  return 0;
}
