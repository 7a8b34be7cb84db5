// Test-only driver of the secure relay codec for the independent Python interop check: reads
// one JSON request per line on standard input and answers one JSON line each. Single-threaded.
//   {"op":"new","token":..,"context":..,"role":..,"state":{..}}  makes the codec
//   {"op":"seal","plaintext":..}                                  → {"type","nonce","body"}
//   {"op":"open","type":..,"nonce":..,"body":..,"recover":bool}  → {"plaintext","recovered"}
//   {"op":"keyShare","share":..}                                  → {}
//   {"op":"state"}                                                → the codec state
// Every failure answers {"error": text}.
#include <iostream>
#include <memory>
#include <string>

#include "protocol/json_reader.h"
#include "protocol/record.h"
#include "relay/codec.h"

namespace {

using wendloft::relay::secure::Codec;
using wendloft::relay::secure::Envelope;
using wendloft::relay::secure::State;
namespace protocol = wendloft::protocol;

struct Request {
  std::string op;
  std::string token, context, role;
  State state;
  std::string plaintext;
  std::string type, nonce, body;
  bool recover = false;
  std::string share;

  static constexpr auto fields() {
    return std::make_tuple(
        protocol::field("op", &Request::op), protocol::field("token", &Request::token),
        protocol::field("context", &Request::context), protocol::field("role", &Request::role),
        protocol::field("state", &Request::state),
        protocol::field("plaintext", &Request::plaintext), protocol::field("type", &Request::type),
        protocol::field("nonce", &Request::nonce), protocol::field("body", &Request::body),
        protocol::field("recover", &Request::recover), protocol::field("share", &Request::share));
  }
};

struct Opened {
  std::string plaintext;
  bool recovered = false;
  static constexpr auto fields() {
    return std::make_tuple(protocol::field("plaintext", &Opened::plaintext),
                           protocol::field("recovered", &Opened::recovered));
  }
};

std::string handle(std::unique_ptr<Codec>& codec, const Request& r) {
  if (r.op == "new") {
    // Reserving one counter at a time keeps the saved state exactly at the next counter.
    codec = Codec::newWithState(r.token, r.context, r.role, r.state, {.sendReservation = 1});
    return "{}";
  }
  if (!codec) throw std::runtime_error("no codec yet");
  if (r.op == "seal") return protocol::encode(codec->seal(r.plaintext));
  if (r.op == "open") {
    if (r.recover) {
      auto result = codec->openOrRecover(r.type, r.nonce, r.body);
      return protocol::encode(Opened{std::move(result.plaintext), result.recovered});
    }
    return protocol::encode(Opened{codec->open(r.type, r.nonce, r.body), false});
  }
  if (r.op == "keyShare") {
    codec->applyPeerRatchetKeyShare(r.share);
    return "{}";
  }
  if (r.op == "state") return protocol::encode(codec->state());
  throw std::runtime_error("unknown op");
}

}  // namespace

int main() {
  std::unique_ptr<Codec> codec;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string answer;
    try {
      Request request;
      if (!protocol::decode(protocol::parseJson(line), request))
        throw std::runtime_error("bad request");
      answer = handle(codec, request);
    } catch (const std::exception& e) {
      protocol::JsonWriter w;
      w.beginObject();
      w.key("error");
      w.string(e.what());
      w.endObject();
      answer = w.take();
    }
    std::cout << answer << std::endl;
  }
  return 0;
}
