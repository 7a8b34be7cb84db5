// Fuzz target: one WebSocket text message as a socket session hands it over: read (parsed at
// once or deferred by size), answered by the server (hello, admission, dispatcher, the record
// decoders and the operations that only read), the answer written as the session writes it.
#include "fuzz_support.h"
#include "server/incoming_message.h"
#include "server_fixture.h"

namespace {

class CheckingSession : public wendloft::server::ProtocolSession {
 public:
  void writeJSON(std::string_view message) override { wendloft::fuzz::expectJsonObject(message); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& server = wendloft::fuzz::fuzzServer();
  CheckingSession session;
  auto message =
      wendloft::server::IncomingMessage::read(std::string(wendloft::fuzz::asText(data, size)));
  auto answer = server.handleForSession(session, message);
  session.writeJSON(wendloft::server::encodeMessage(answer.response));
  answer.finish(session);
  session.endWatches();
  return 0;
}
