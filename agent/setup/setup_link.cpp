/*
 * Builds the setup link from the agent's settings. setupURL first works out a direct endpoint from
 * the tunnel or the listen address, lets a usable relay URL replace it, then collects the
 * parameters and writes them form-encoded. relaySetupEndpoint rewrites the relay's path and query,
 * and setupAddress swaps a wildcard host for one that a client can reach. relayVersionForURL reads
 * the finished endpoint, so it has to run after the relay step.
 */
#include "setup/setup_link.h"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <ctime>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/host_port.h"
#include "common/strings.h"

namespace wendloft::setup {
namespace {

namespace urls = boost::urls;

// A path segment keeps the unreserved characters and ": @ & = + $"; "/", ";", "," and "?" are
// escaped so that the session always stays one segment.
constexpr urls::grammar::lut_chars kPathSegmentChars =
    urls::unreserved_chars + urls::grammar::lut_chars("$&+:=@");

// Form encoding of one query key or value: unreserved characters stay, space becomes "+".
std::string formEscape(std::string_view s) {
  // A literal "+" becomes "%2B", so it cannot be mistaken for an encoded space: "a b+c" gives
  // "a+b%2Bc".
  return urls::encode(s, urls::unreserved_chars, urls::encoding_opts(true));
}

// Form decoding ("+" is a space); nothing when an escape is malformed.
std::optional<std::string> formUnescape(std::string_view s) {
  // Checks the escapes before anything is decoded; "50%" fails here.
  const auto pct = urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  std::string out;
  out.reserve(pct->decoded_size());
  for (const char c : pct->decode(urls::encoding_opts(true))) out.push_back(c);
  return out;
}

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs of a query in order; pairs with ";" in them or malformed escapes are dropped.
QueryPairs parseFormQuery(std::string_view query) {
  QueryPairs pairs;
  for (const std::string_view part : strings::split(query, '&')) {
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    const std::size_t eq = part.find('=');
    // Only the first "=" separates: "a=b=c" is key "a" with value "b=c". Without any "=" the whole
    // part is the key and the value is empty.
    const auto key = formUnescape(part.substr(0, eq));
    const auto value =
        formUnescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!key || !value) continue;
    pairs.emplace_back(*key, *value);
  }
  return pairs;
}

// Sorted by key (values of one key keep their order), form-encoded, joined with "&".
std::string encodeFormQuery(QueryPairs pairs) {
  // The sort must be stable to keep repeated keys in order: b=2, a=1, b=1 becomes a=1, b=2, b=1.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += formEscape(key);
    out += '=';
    out += formEscape(value);
  }
  return out;
}

urls::url parseUrl(std::string_view text) {
  // Relative references parse too, so a missing scheme is no error here. A failure becomes
  // std::invalid_argument, the type setupURL catches to fall back to the direct endpoint.
  const auto parsed = urls::parse_uri_reference(text);
  if (!parsed) {
    throw std::invalid_argument("parse " + strings::quote(text) + ": " + parsed.error().message());
  }
  return urls::url(*parsed);
}

bool isWildcardHost(std::string_view host) {
  return host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]";
}

bool isPrivateV4(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
  // 16, while 32 & 0xf0 is 32.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

std::string relaySetupEndpoint(std::string_view relayUrl, std::string_view session) {
  urls::url u = parseUrl(relayUrl);
  if (u.has_scheme()) u.set_scheme(strings::toLower(u.scheme()));

  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Trailing slashes are gone by now, so "/", "/ws" and "/ws/" all take this default.
  if (path.empty() || path == "/ws") path = "/relay";
  const std::string segment = urls::encode(session, kPathSegmentChars);
  // "/relay/v2" itself starts with "/relay/" and needs its own test to get a session. With session
  // "a/b", "/ws" ends as "/relay/a%2Fb", while "/relay/x" already names a session and ignores the
  // argument.
  if (path == "/relay/v2" || !path.starts_with("/relay/")) path += "/" + segment;
  u.set_encoded_path(path);

  if (u.has_query()) {
    QueryPairs kept;
    for (auto& pair : parseFormQuery(u.encoded_query())) {
      // Compared after decoding, so an escaped spelling of these keys is dropped as well.
      if (pair.first == "session" || pair.first == "role" || pair.first == "token") continue;
      kept.push_back(std::move(pair));
    }
    // Removing the query also removes its "?", which an empty query would leave behind.
    if (kept.empty()) {
      u.remove_query();
    } else {
      u.set_encoded_query(encodeFormQuery(std::move(kept)));
    }
  }
  return std::string(u.buffer());
}

std::string relayVersionForURL(std::string_view endpoint) {
  const auto parsed = urls::parse_uri_reference(endpoint);
  if (!parsed) return "goV1";
  // Only the path is searched, so "/relay/v2" inside a query value does not count.
  const std::string path = strings::toLower(parsed->path());
  return path.find("/relay/v2") != std::string::npos ? "elixirV2" : "goV1";
}

std::string setupLinkExpiresAt(std::chrono::system_clock::time_point now) {
  // Fractions of a second are dropped before the lifetime is added: 12:00:00.9 gives 12:15:00.
  const std::time_t expires = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(now) + kSetupLinkLifetime);
  std::tm utc{};
  // gmtime_r fills the local variable; gmtime would share one static buffer between threads.
  gmtime_r(&expires, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

std::string setupAddress(std::string_view listenAddress,
                         const std::function<std::string()>& connectHost) {
  const auto split = net::splitHostPort(listenAddress);
  if (!split) return std::string(listenAddress);
  std::string host = split->host;
  if (isWildcardHost(host)) {
    host = connectHost ? connectHost() : localConnectHost();
    if (host.empty()) host = "127.0.0.1";
  }
  return net::joinHostPort(host, split->port);
}

// Interface order matters: the first private address returns at once, while the first other usable
// one is only remembered, so a private address on a later interface still wins.
std::string chooseConnectHost(const std::vector<platform::NetworkInterface>& interfaces) {
  std::string fallback;
  for (const auto& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& address : iface.addresses) {
      boost::asio::ip::address_v4 v4;
      if (address.is_v4()) {
        v4 = address.to_v4();
      } else if (address.to_v6().is_v4_mapped()) {
        // An IPv4 address wrapped in IPv6 is unwrapped first so that the checks below apply to it.
        // The conversion throws for other IPv6 addresses, hence the test before it.
        v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
      } else {
        continue;
      }
      const auto b = v4.to_bytes();
      const bool linkLocal = b[0] == 169 && b[1] == 254;
      if (v4.is_loopback() || linkLocal) continue;
      if (isPrivateV4(v4)) return v4.to_string();
      if (fallback.empty()) fallback = v4.to_string();
    }
  }
  return fallback;
}

std::string localConnectHost() {
  try {
    return chooseConnectHost(platform::networkInterfaces());
  } catch (const std::exception&) {
    // A failed interface query looks the same as finding no address, which setupAddress answers
    // with 127.0.0.1.
    return {};
  }
}

std::string setupURL(const SetupLinkInput& in, std::chrono::system_clock::time_point now) {
  // Computed even when a relay is set, because it remains the endpoint if the relay URL does not
  // parse.
  std::string endpoint = in.publicEndpoint.empty()
                             ? "ws://" + setupAddress(in.listenAddress) + "/ws"
                             : in.publicEndpoint;
  std::string mode = "sshTunnel";
  const bool relay = !in.relayUrl.empty();
  if (relay) {
    mode = "privateRelay";
    try {
      endpoint = relaySetupEndpoint(in.relayUrl, in.relaySession);
    } catch (const std::invalid_argument&) {
      // The link still names the relay mode; the direct endpoint is the best we can offer.
    }
  }

  // std::map keeps the keys in byte order, which is the order the link is written in.
  std::map<std::string, std::string> query;
  query["mode"] = mode;
  query["endpoint"] = endpoint;
  // Empty credentials and IDs are left out of the link altogether, whereas sessionId is written
  // for a relay even when empty.
  if (!in.token.empty()) query["token"] = in.token;
  if (relay && !in.relayToken.empty()) query["relayToken"] = in.relayToken;
  if (!in.hostId.empty()) query["hostId"] = in.hostId;
  if (relay) {
    query["sessionId"] = in.relaySession;
    // Judged from the endpoint actually used: after a fallback to the listener's "/ws" address
    // this gives "goV1".
    query["relayVersion"] = relayVersionForURL(endpoint);
  }
  if (!in.pairingNonce.empty()) query["pairingNonce"] = in.pairingNonce;
  query["expiresAt"] = setupLinkExpiresAt(now);

  std::string link = "wendloft://connect?";
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) link += '&';
    first = false;
    link += formEscape(key);
    link += '=';
    link += formEscape(value);
  }
  return link;
}

bool printsSetupLink(bool setupLinkOnly, std::string_view hostTokenEnv,
                     std::string_view relayTokenEnv) {
  // One non-empty token variable is enough to hold the link back, unless setupLinkOnly asks for
  // it.
  return setupLinkOnly || (hostTokenEnv.empty() && relayTokenEnv.empty());
}

}  // namespace wendloft::setup
