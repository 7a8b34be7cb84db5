/*
 * Builds what outlives a single connection, then loops over dialing, serving and waiting.
 * Configuration and codec errors return their text before the first dial; inside the loop only a
 * 401 or 403 returns. run() blocks until its link has ended, so connections follow one another and
 * never overlap.
 */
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
    // Without o.env every variable reads as empty.
    proxy = proxyFor(
        target, o.env ? o.env : [](const char*) { return std::string(); });
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  Link::Headers headers = {{"X-Role", std::string(kRole)}};
  if (!o.relayToken.empty()) headers.emplace_back("Authorization", "Bearer " + o.relayToken);
  const int version = relayProtocol(o.endpoint);

  auto tables = std::make_shared<SequenceTables>();
  std::unique_ptr<secure::Codec> made;
  try {
    made = secure::Codec::newWithState(o.hostToken, std::string(kContextPrefix) + o.sessionId,
                                       kRole, secure::loadState(o.statePath));
  } catch (const secure::CodecError& e) {
    return e.what();
  }
  // Sessions may still answer after this returns, so the codec is shared; its saver reads it
  // until the last holder lets go, which first writes what is pending.
  secure::Codec* raw = made.get();
  // The codec's change handler holds the saver, so the source takes a raw pointer: a shared one
  // would close a cycle and neither would be freed.
  auto saver = std::make_shared<StateSaver>(o.statePath, [raw] { return raw->state(); });
  std::shared_ptr<secure::Codec> codec(made.release(), [saver](secure::Codec* c) {
    saver->flush();
    delete c;
  });
  codec->setChangeHandler([saver](std::uint64_t savedSend) { saver->changed(savedSend); });

  auto ioc = std::make_shared<boost::asio::io_context>(1);
  int attempt = 0;
  while (true) {
    std::shared_ptr<Link> link;
    try {
      link = Link::dial(ioc, target, proxy, headers);
    } catch (const DialError& e) {
      // Any other status, including 0 for failures outside the handshake, is logged and retried
      // after a growing attempt number.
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
    // The wait below already uses step 0, so if the next dial fails, its delay continues from step
    // 1.
    attempt = 1;
    std::this_thread::sleep_for(reconnectDelay(0, randomJitter()));
  }
}

}  // namespace wendloft::relay
