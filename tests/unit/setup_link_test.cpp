// Setup link: relay endpoint normalisation, relay version, expiry, the direct endpoint's host
// and LAN address choice, and the complete link with its key order and encoding.
#include "setup/setup_link.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/host_port.h"

namespace wendloft::setup {
namespace {

using boost::asio::ip::make_address;
using std::chrono::system_clock;

// 2024-05-01T09:30:00.700Z
const system_clock::time_point kNow =
    system_clock::from_time_t(1714555800) + std::chrono::milliseconds(700);

// A host holding a colon must be in brackets, and the split drops them. An empty host or empty
// port still counts as a valid split, but a missing colon does not.
TEST(HostPort, SplitsLikeListenAddresses) {
  struct Case {
    std::string_view address;
    bool ok;
    std::string host, port;
  };
  // The rejected rows each break one rule: no colon, an IPv6 host without brackets, no colon after
  // the closing bracket, an unclosed bracket, or a stray bracket in the host or port.
  const Case cases[] = {
      {"127.0.0.1:8765", true, "127.0.0.1", "8765"},
      {":8765", true, "", "8765"},
      {"[::1]:9000", true, "::1", "9000"},
      {"[::]:9000", true, "::", "9000"},
      {"host:", true, "host", ""},
      {"localhost", false, "", ""},
      {"::1:9000", false, "", ""},
      {"[::1]9000", false, "", ""},
      {"[::1", false, "", ""},
      {"a]:80", false, "", ""},
      {"[a]:[80", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto split = net::splitHostPort(c.address);
    // Must be an assertion that ends the test: the lines below dereference the optional, which is
    // undefined when a split that should succeed gives nothing.
    ASSERT_EQ(split.has_value(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
  }
  // Joining is the reverse step: brackets return only for a host with a colon in it, so "::1" and
  // "80" give "[::1]:80" while an IPv4 host stays bare.
  EXPECT_EQ(net::joinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(net::joinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

// The path decides where the session goes. An empty path, "/", "/ws" and "/relay" all become
// "/relay/" plus the session. A path such as "/relay/xyz" already names one, so "abc" is not
// added. "/relay/v2" and other paths get the session appended. The parameters session, role and
// token are dropped from the query.
TEST(RelaySetupEndpoint, NormalisesPathAndQuery) {
  struct Case {
    std::string_view url, session, want;
  };
  const Case cases[] = {
      {"wss://relay.example/relay/v2", "abc", "wss://relay.example/relay/v2/abc"},
      {"wss://relay.example/relay/v2/", "abc", "wss://relay.example/relay/v2/abc"},
      {"wss://relay.example/", "abc", "wss://relay.example/relay/abc"},
      {"wss://relay.example", "abc", "wss://relay.example/relay/abc"},
      {"wss://relay.example/ws", "abc", "wss://relay.example/relay/abc"},
      {"wss://relay.example/relay", "abc", "wss://relay.example/relay/abc"},
      {"wss://relay.example/relay/xyz?session=1&role=mac&token=t&x=1", "abc",
       "wss://relay.example/relay/xyz?x=1"},
      {"wss://relay.example/relay/xyz/", "abc", "wss://relay.example/relay/xyz"},
      {"wss://relay.example/custom/", "abc", "wss://relay.example/custom/abc"},
      // Path comparisons are case-sensitive.
      {"wss://relay.example/Relay/xyz", "abc", "wss://relay.example/Relay/xyz/abc"},
      // Remaining parameters are sorted by key, values of one key keep their order.
      {"wss://r.example/?z=2&a=1&token=t&a=0&b=x+y%21", "s",
       "wss://r.example/relay/s?a=1&a=0&b=x+y%21&z=2"},
      {"wss://r.example/?token=t", "s", "wss://r.example/relay/s"},
      {"WSS://r.example:8443/ws", "s", "wss://r.example:8443/relay/s"},
      // The session stays one path segment.
      {"wss://r.example/", "a/b c?;,", "wss://r.example/relay/a%2Fb%20c%3F%3B%2C"},
      {"wss://r.example/", "s:1@x=+&$", "wss://r.example/relay/s:1@x=+&$"},
      {"wss://r.example/", "", "wss://r.example/relay/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relaySetupEndpoint(c.url, c.session), c.want) << c.url << " / " << c.session;
  }
}

// A space in the host, an unclosed bracket and a broken percent escape all throw here. Callers
// have to handle that: for the same bad host, setupURL is expected to fall back to the direct
// endpoint.
TEST(RelaySetupEndpoint, UnparsableUrlIsAnError) {
  for (const std::string_view url : {"wss://bad host/", "wss://[::1/relay", "%zz"}) {
    EXPECT_THROW(relaySetupEndpoint(url, "abc"), std::invalid_argument) << url;
  }
}

// The version follows from finding "/relay/v2" anywhere in the path, ignoring case, so
// "/x/relay/v2" and even "/relay/v20" count. Text in the query does not count, and a URL that
// cannot be parsed yields goV1 instead of an exception.
TEST(RelayVersionForURL, V2OnlyForRelayV2Paths) {
  struct Case {
    std::string_view endpoint, want;
  };
  const Case cases[] = {
      {"wss://relay.example/relay/v2/abc", "elixirV2"},
      {"wss://relay.example/RELAY/V2/abc", "elixirV2"},
      {"wss://relay.example/x/relay/v2", "elixirV2"},
      {"wss://relay.example/relay/abc", "goV1"},
      {"wss://relay.example/relay/v20", "elixirV2"},
      {"wss://relay.example/?p=/relay/v2", "goV1"},
      {"wss://bad host/relay/v2", "goV1"},
  };
  for (const auto& c : cases) EXPECT_EQ(relayVersionForURL(c.endpoint), c.want) << c.endpoint;
}

// The fraction is cut off, not rounded: 09:30:00.700 plus fifteen minutes is 09:45:00.700, which
// rounding would turn into 09:45:01.
TEST(SetupLinkExpiresAt, FifteenMinutesLaterInUtcWholeSeconds) {
  EXPECT_EQ(setupLinkExpiresAt(kNow), "2024-05-01T09:45:00Z");
  // 2023-12-31T23:50:00Z crosses into the next year.
  EXPECT_EQ(setupLinkExpiresAt(system_clock::from_time_t(1704066600)), "2024-01-01T00:05:00Z");
}

TEST(SetupAddress, ReplacesWildcardHostsAndBracketsIPv6) {
  struct Case {
    std::string_view listen, lanHost, want;
  };
  const Case cases[] = {
      {"0.0.0.0:8765", "192.168.1.20", "192.168.1.20:8765"},
      {"0.0.0.0:8765", "", "127.0.0.1:8765"},
      {":8765", "10.1.2.3", "10.1.2.3:8765"},
      {"[::]:9000", "10.1.2.3", "10.1.2.3:9000"},
      {"[[::]]:9000", "10.1.2.3", "[[::]]:9000"},  // cannot be split: unchanged
      {"[::1]:9000", "10.1.2.3", "[::1]:9000"},
      {"127.0.0.1:8765", "10.1.2.3", "127.0.0.1:8765"},
      {"192.168.1.5:9000", "10.1.2.3", "192.168.1.5:9000"},
      {"localhost", "10.1.2.3", "localhost"},
      {"::1:9000", "10.1.2.3", "::1:9000"},
  };
  for (const auto& c : cases) {
    // The lambda captures this string by reference, so it has to live until setupAddress returns.
    const std::string lan(c.lanHost);
    EXPECT_EQ(setupAddress(c.listen, [&] { return lan; }), c.want) << c.listen;
  }
}

// The defaults describe a usable interface, so a table row spells out the flags only when it wants
// one that is down or loopback.
platform::NetworkInterface iface(std::string name, std::vector<std::string_view> addresses,
                                 bool up = true, bool loopback = false) {
  // Filled by position: name, up, loopback, addresses. The two flags are both bool, so swapping
  // them would still compile.
  platform::NetworkInterface i{std::move(name), up, loopback, {}};
  // make_address throws on malformed text, so a typo in a row fails the test instead of passing as
  // an unusable address.
  for (const auto a : addresses) i.addresses.push_back(make_address(a));
  return i;
}

TEST(ChooseConnectHost, PrefersPrivateIPv4AndSkipsUnusable) {
  struct Case {
    const char* what;
    std::vector<platform::NetworkInterface> interfaces;
    std::string want;
  };
  const Case cases[] = {
      {"link-local skipped, private preferred",
       {iface("en0", {"169.254.10.1", "192.168.1.20"})},
       "192.168.1.20"},
      {"public address alone", {iface("en0", {"203.0.113.5"})}, "203.0.113.5"},
      {"nothing usable", {iface("en0", {"fe80::1", "2001:db8::1"})}, ""},
      {"no interfaces", {}, ""},
      {"private on a later interface wins over an earlier public one",
       {iface("en0", {"169.254.3.4"}), iface("en1", {"203.0.113.5"}), iface("en2", {"172.20.1.9"})},
       "172.20.1.9"},
      {"172.15 and 172.32 are not private",
       {iface("en0", {"172.15.0.1", "172.32.0.1"})},
       "172.15.0.1"},
      {"10/8 is private", {iface("en0", {"203.0.113.5", "10.9.8.7"})}, "10.9.8.7"},
      {"down and loopback interfaces skipped",
       {iface("en0", {"192.168.1.1"}, false), iface("lo", {"10.0.0.1"}, true, true),
        iface("en1", {"198.51.100.7"})},
       "198.51.100.7"},
      {"loopback address on a normal interface skipped",
       {iface("en0", {"127.0.0.2", "198.51.100.7"})},
       "198.51.100.7"},
      {"IPv4-mapped IPv6 accepted", {iface("en0", {"::ffff:192.168.7.7"})}, "192.168.7.7"},
      {"IPv4-mapped link-local skipped", {iface("en0", {"::ffff:169.254.1.1"})}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseConnectHost(c.interfaces), c.want) << c.what;
}

TEST(SetupURL, BuildsTheLinkForEachMode) {
  struct Case {
    const char* what;
    // The rows use designated initialisers, which must follow the declaration order of
    // SetupLinkInput; reordering its members stops this table from compiling.
    SetupLinkInput input;
    std::string want;
  };
  // Derived from kNow: 09:30 plus fifteen minutes, with each colon escaped as %3A. It sits between
  // endpoint and the later keys in every expected link.
  const std::string expires = "expiresAt=2024-05-01T09%3A45%3A00Z";
  const Case cases[] = {
      {"direct listener",
       {.listenAddress = "127.0.0.1:8765",
        .token = "tok en/+",
        .hostId = "host-1",
        .pairingNonce = "n1"},
       "wendloft://connect?endpoint=ws%3A%2F%2F127.0.0.1%3A8765%2Fws&" + expires +
           "&hostId=host-1&mode=sshTunnel&pairingNonce=n1&token=tok+en%2F%2B"},
      {"auth off: no token, no nonce, no host id",
       {.listenAddress = "[::1]:9000"},
       "wendloft://connect?endpoint=ws%3A%2F%2F%5B%3A%3A1%5D%3A9000%2Fws&" + expires +
           "&mode=sshTunnel"},
      {"public tunnel endpoint",
       {.listenAddress = "127.0.0.1:8765",
        .token = "t",
        .relayToken = "ignored-without-relay",
        .publicEndpoint = "wss://abc.example/ws"},
       "wendloft://connect?endpoint=wss%3A%2F%2Fabc.example%2Fws&" + expires +
           "&mode=sshTunnel&token=t"},
      {"relay wins over the tunnel",
       {.listenAddress = "127.0.0.1:8765",
        .token = "t",
        .relayUrl = "wss://relay.example/relay/v2",
        .relaySession = "abc",
        .relayToken = "rt",
        .hostId = "h",
        .pairingNonce = "n",
        .publicEndpoint = "wss://abc.example/ws"},
       "wendloft://connect?endpoint=wss%3A%2F%2Frelay.example%2Frelay%2Fv2%2Fabc&" + expires +
           "&hostId=h&mode=privateRelay&pairingNonce=n&relayToken=rt&relayVersion=elixirV2"
           "&sessionId=abc&token=t"},
      {"relay v1 with empty session and no relay token",
       {.listenAddress = "127.0.0.1:8765", .token = "t", .relayUrl = "wss://relay.example/"},
       "wendloft://connect?endpoint=wss%3A%2F%2Frelay.example%2Frelay%2F&" + expires +
           "&mode=privateRelay&relayVersion=goV1&sessionId=&token=t"},
      {"unparsable relay URL keeps the direct endpoint but the relay mode",
       {.listenAddress = "127.0.0.1:8765",
        .relayUrl = "wss://bad host/",
        .relaySession = "s",
        .relayToken = "rt"},
       "wendloft://connect?endpoint=ws%3A%2F%2F127.0.0.1%3A8765%2Fws&" + expires +
           "&mode=privateRelay&relayToken=rt&relayVersion=goV1&sessionId=s"},
  };
  // Passing the fixed kNow instead of the current time is what allows whole links to be compared
  // as text.
  for (const auto& c : cases) EXPECT_EQ(setupURL(c.input, kNow), c.want) << c.what;
}

// With the first argument false, either token alone is enough to suppress the link, which is why
// each is tried with the other empty. A true first argument overrides both.
TEST(PrintsSetupLink, UnlessTheHostAppManagesIt) {
  EXPECT_TRUE(printsSetupLink(false, "", ""));
  EXPECT_FALSE(printsSetupLink(false, "host-token", ""));
  EXPECT_FALSE(printsSetupLink(false, "", "relay-token"));
  EXPECT_TRUE(printsSetupLink(true, "host-token", "relay-token"));
}

}  // namespace
}  // namespace wendloft::setup
