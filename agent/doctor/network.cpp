/*
 * Tests whether the listen address can be bound and whether the relay accepts a connection. Both
 * checks start from an ok record made by networkCheck and return at the first problem, with the
 * status, summary and hint replaced. relayCheck goes from URL to endpoint, then to a timed
 * connection attempt, and looks at the session last. An empty string from a probe means success
 * and any other text is the reason for failure, a convention connectWithin keeps.
 */
#include "doctor/network.h"

#include <boost/url/parse.hpp>
#include <future>
#include <memory>
#include <thread>

#include "common/host_port.h"
#include "common/strings.h"
#include "doctor/report.h"
#include "platform/tcp_probe.h"

namespace wendloft::doctor {

namespace {

protocol::DoctorCheck networkCheck(std::string name, bool required) {
  protocol::DoctorCheck check;
  check.name = std::move(name);
  check.kind = "network";
  check.required = required;
  check.status = std::string(kOk);
  return check;
}

// Name resolution has no time limit of its own, so the probe runs on a thread that is left
// behind when it overstays; it holds nothing but its own copies.
std::string connectWithin(const RelayEndpoint& endpoint, std::chrono::milliseconds limit) {
  // Shared ownership keeps the promise alive for a thread that finishes after the caller has gone.
  // A promise's future also does not block when destroyed, whereas one from std::async would wait
  // for the slow probe and defeat the limit.
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  std::thread([answer, endpoint, limit] {
    try {
      answer->set_value(platform::tryConnectTcp(endpoint.host, endpoint.port, limit));
    } catch (const std::exception& e) {
      // An exception leaving the thread would end the whole process, so its message becomes the
      // failure reason instead.
      answer->set_value(e.what());
    }
  }).detach();
  // This wait bounds the whole probe, while the limit handed to tryConnectTcp runs inside it.
  if (future.wait_for(limit) != std::future_status::ready) return "no answer in time";
  return future.get();
}

}  // namespace

protocol::DoctorCheck listenCheck(const std::string& addr, const std::string& listenAddress) {
  protocol::DoctorCheck check = networkCheck("listen address", true);
  const auto split = net::splitHostPort(listenAddress);
  if (!split) {
    check.status = std::string(kFailed);
    // The summary quotes addr, the text the user typed, because listenAddress is empty when addr
    // does not parse.
    check.summary = strings::quote(addr) + " is not host:port";
    check.hint = "give --addr as host:port, for example 127.0.0.1:8765";
    return check;
  }
  // The answer holds only for this moment; another program can still take the port before the
  // agent starts.
  if (const std::string why = platform::tryBindTcp(split->host, split->port); !why.empty()) {
    check.status = std::string(kFailed);
    check.summary = listenAddress + " cannot be used: " + why;
    check.hint =
        "stop the program listening there (an agent already running?) or choose another --addr";
    return check;
  }
  check.summary = listenAddress + " is free";
  return check;
}

std::optional<RelayEndpoint> relayEndpoint(const std::string& url) {
  // The parse result is a view into url's characters, so url must stay alive until the host and
  // port have been copied out.
  const auto parsed = boost::urls::parse_uri(strings::trim(url));
  // A URI such as "ws:relay" parses but has no authority, and so no host to connect to.
  if (!parsed || !parsed->has_authority() || parsed->host_address().empty()) return std::nullopt;
  const std::string scheme = strings::toLower(parsed->scheme());
  std::string port;
  if (scheme == "ws" || scheme == "http") {
    port = "80";
  } else if (scheme == "wss" || scheme == "https") {
    port = "443";
  } else {
    return std::nullopt;
  }
  if (parsed->has_port()) {
    if (parsed->port().empty()) return std::nullopt;
    port = parsed->port();
  }
  return RelayEndpoint{parsed->host_address(), port};
}

protocol::DoctorCheck relayCheck(const std::string& url, const std::string& session,
                                 std::chrono::milliseconds limit) {
  protocol::DoctorCheck check = networkCheck("relay", true);
  const auto endpoint = relayEndpoint(url);
  if (!endpoint) {
    check.status = std::string(kFailed);
    check.summary = strings::quote(url) + " is not a ws:// or wss:// URL with a host";
    check.hint = "give --relay-url as wss://host[:port]/path";
    return check;
  }
  const std::string where = net::joinHostPort(endpoint->host, endpoint->port);
  if (const std::string why = connectWithin(*endpoint, limit); !why.empty()) {
    check.status = std::string(kFailed);
    check.summary =
        where + " cannot be reached within " + std::to_string(limit.count()) + " ms: " + why;
    check.hint = "check the relay URL and this host's network connection";
    return check;
  }
  // Checked after the connection, so an unreachable relay is reported first and this summary can
  // truthfully say that the relay answers.
  if (strings::trim(session).empty()) {
    check.status = std::string(kFailed);
    check.summary = where + " answers, but --relay-session is empty, so the agent skips the relay";
    check.hint = "give the relay session id with --relay-session";
    return check;
  }
  check.summary = where + " answers (session " + session + ")";
  return check;
}

}  // namespace wendloft::doctor
