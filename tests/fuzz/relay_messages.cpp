// Fuzz target: messages read from the relay, one per line of the input, through a relay
// connection of the version this binary is built for (v1 envelopes or v2 frames) with the
// secure codec, as the agent's relay task makes them. The seeds hold envelopes sealed by the
// peer's side for the token and session below, so inputs reach decryption, replay checks,
// sequence tables and delivery. A fresh codec per input keeps runs repeatable.
#include <cstdlib>

#include "fuzz_support.h"
#include "relay/codec.h"
#include "relay/connection.h"
#include "relay/key_schedule.h"
#include "relay/link.h"
#include "relay/sequence.h"

#ifndef WENDLOFT_FUZZ_RELAY_VERSION
#error "build with WENDLOFT_FUZZ_RELAY_VERSION set to 1 or 2"
#endif

namespace relay = wendloft::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto lines = wendloft::fuzz::split(wendloft::fuzz::asText(data, size), '\n');
  std::shared_ptr<relay::secure::Codec> codec = relay::secure::Codec::newWithState(
      "fuzz-token", std::string(relay::secure::kContextPrefix) + "fuzz-session", "mac", {});
  relay::Connection connection(relay::Link::unconnectedForTest(), codec,
                               std::make_shared<relay::SequenceTables>(),
                               WENDLOFT_FUZZ_RELAY_VERSION, "fuzz-session", "conn-fuzz");
  std::size_t delivered = 0;
  // Every third delivery finds its stream's queue full, so parked messages are offered again.
  connection.setDeliver([&](const std::string& stream, std::string&) {
    if (stream.empty()) std::abort();
    return ++delivered % 3 != 0;
  });
  for (std::string_view line : lines) {
    std::string text(line);
    // A refused message is offered again, as the link does once the queue has room.
    while (!connection.onMessage(text)) {
    }
  }
  return 0;
}
