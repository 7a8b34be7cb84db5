#include "relay/task.h"

#include <thread>

#include "common/log.h"
#include "relay/state_saver.h"

namespace wendloft::relay {

namespace {

constexpr std::string_view kContextPrefix = "relay:";
constexpr std::string_view kRole = "mac";

}  // namespace

std::string serveRelay(const RelayTaskOptions& o, const OnConnected& onConnected) {
  DialTarget target;
  std::optional<Proxy> proxy;
  try {
    target = dialTarget(o.endpoint);
    proxy = proxyFor(
        target, o.env ? o.env : [](const char*) { return std::string(); });
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  Link::Headers headers = {{"X-Role", std::string(kRole)}};
  if (!o.relayToken.empty()) headers.emplace_back("Authorization", "Bearer " + o.relayToken);
  const int version = relayProtocol(o.endpoint);

  auto tables = std::make_shared<SequenceTables>();
  auto saver = std::make_shared<StateSaver>(o.statePath);
  std::shared_ptr<secure::Codec> codec;
  try {
    codec = secure::Codec::newWithState(o.hostToken, std::string(kContextPrefix) + o.sessionId,
                                        kRole, secure::loadState(o.statePath));
  } catch (const secure::CodecError& e) {
    return e.what();
  }
  codec->setStateChangeHandler([saver](const secure::State& state) { saver->save(state); });

  auto ioc = std::make_shared<boost::asio::io_context>(1);
  int attempt = 0;
  while (true) {
    std::shared_ptr<Link> link;
    try {
      link = Link::dial(ioc, target, proxy, headers);
    } catch (const DialError& e) {
      if (e.status == 401 || e.status == 403) {
        return "relay dial rejected (status " + std::to_string(e.status) + "): " + e.what();
      }
      log::line(std::string("relay dial failed: ") + e.what());
      std::this_thread::sleep_for(reconnectDelay(attempt, randomJitter()));
      ++attempt;
      continue;
    }
    auto connection =
        std::make_shared<Connection>(link, codec, tables, version, o.sessionId, newConnectionId());
    std::function<void()> ended = onConnected(connection);
    if (version == 2) connection->sendResume();
    const std::string reason =
        link->run([connection](std::string& message) { return connection->onMessage(message); });
    if (ended) ended();
    log::line("relay connection ended: " + reason);
    attempt = 1;
    std::this_thread::sleep_for(reconnectDelay(0, randomJitter()));
  }
}

}  // namespace wendloft::relay
