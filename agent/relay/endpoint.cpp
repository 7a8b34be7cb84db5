/*
 * Turns a relay endpoint URL and the environment into what a dial needs, and supplies the pause
 * and identifier that go with an attempt. dialTarget() comes first, because proxyFor() works on
 * its result: the TLS flag picks the proxy variable, and the host and port are tested against the
 * exclusions. Malformed endpoint or proxy URLs surface there as std::invalid_argument, while
 * relayProtocol() falls back to version 1. The one state kept between calls is each thread's
 * jitter engine.
 */
#include "relay/endpoint.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <cmath>
#include <ctime>
#include <random>
#include <stdexcept>

#include "common/encoding.h"
#include "common/strings.h"
#include "platform/random.h"

namespace wendloft::relay {
namespace urls = boost::urls;

int relayProtocol(std::string_view endpoint) {
  const auto parsed = urls::parse_uri_reference(endpoint);
  if (!parsed) return 1;
  std::string path = parsed->path();
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return 1;
  // Trimming the trailing slashes decides a case: "/relay/v2/abc" becomes "relay/v2/abc" and gives
  // 2, while "/relay/v2/" becomes "relay/v2", which no longer contains the searched text, and
  // gives 1.
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  return path.find("relay/v2/") != std::string::npos ? 2 : 1;
}

std::string relayVersionName(int version) { return version == 2 ? "elixirV2" : "goV1"; }

DialTarget dialTarget(std::string_view endpoint) {
  const auto parsed = urls::parse_uri(endpoint);
  if (!parsed) throw std::invalid_argument("parse relay URL: " + parsed.error().message());
  const std::string scheme = strings::toLower(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") {
    throw std::invalid_argument("relay URL must use ws:// or wss://, not " + scheme + "://");
  }
  DialTarget t;
  t.tls = scheme == "wss";
  t.host = parsed->host_address();
  if (t.host.empty()) throw std::invalid_argument("relay URL has no host");
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                         : (t.tls ? "443" : "80");
  const std::string_view path = parsed->encoded_path();
  t.target.assign(path.empty() ? std::string_view("/") : path);
  if (parsed->has_query()) {
    t.target.push_back('?');
    t.target.append(parsed->encoded_query());
  }
  t.hostHeader = std::string(parsed->encoded_host_and_port());
  return t;
}

namespace {

// A variable set to an empty string counts as unset, so the lower-case name is still read.
std::string firstSet(const std::function<std::string(const char*)>& env, const char* upper,
                     const char* lower) {
  std::string value = env(upper);
  return value.empty() ? env(lower) : value;
}

bool isLoopback(const std::string& host) {
  if (strings::toLower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// NO_PROXY: comma-separated names; "*" matches everything, "name" or ".name" matches the host
// and every host below it; an entry's ":port", when given, must match too.
bool excluded(const DialTarget& t, std::string_view noProxy) {
  const std::string host = strings::toLower(t.host);
  for (std::string_view raw : strings::split(noProxy, ',')) {
    std::string entry = strings::toLower(strings::trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // A port is split off only when the entry has a single colon and no closing bracket, so a bare
    // IPv6 address such as "::1" is not cut at its last colon.
    if (const auto colon = entry.rfind(':'); colon != std::string::npos &&
                                             entry.find(']') == std::string::npos &&
                                             entry.find(':') == colon) {
      if (entry.substr(colon + 1) != t.port) continue;
      entry.resize(colon);
    }
    if (entry.size() > 1 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (host == entry) return true;
    // The character before the suffix must be a dot: "example.com" covers "api.example.com" but
    // not "myexample.com".
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Proxy> proxyFor(const DialTarget& target,
                              const std::function<std::string(const char*)>& env) {
  std::string url = target.tls ? firstSet(env, "HTTPS_PROXY", "https_proxy")
                               : firstSet(env, "HTTP_PROXY", "http_proxy");
  if (url.empty() || isLoopback(target.host)) return std::nullopt;
  if (excluded(target, firstSet(env, "NO_PROXY", "no_proxy"))) return std::nullopt;
  // A bare "host:port" means an HTTP proxy, as the usual tools read it.
  if (url.find("://") == std::string::npos) url = "http://" + url;
  // Without the prefix added above, "proxy:3128" would read as a URL whose scheme is "proxy".
  const auto parsed = urls::parse_uri(url);
  if (!parsed) throw std::invalid_argument("invalid proxy URL: " + parsed.error().message());
  if (strings::toLower(parsed->scheme()) != "http") {
    throw std::invalid_argument("unsupported proxy scheme " + std::string(parsed->scheme()));
  }
  Proxy p;
  p.host = parsed->host_address();
  if (p.host.empty()) throw std::invalid_argument("proxy URL has no host");
  p.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : "80";
  if (parsed->has_userinfo()) {
    // user() and password() return percent-decoded text, which Basic needs: "p%40ss" in the URL is
    // sent as "p@ss" before the Base64 step.
    p.authorization = "Basic " + encoding::base64(parsed->user() + ":" + parsed->password());
  }
  return p;
}

std::chrono::milliseconds reconnectDelay(int attempt, double jitter) {
  // The clamp keeps the shift in range however many attempts have failed. Attempt 3 gives 500 * 8
  // = 4000 ms; attempt 6 gives 32000 ms, which the ceiling cuts to 30000. Jitter is applied after
  // the ceiling, so a factor of 1.1 still stretches that to 33000.
  const int doublings = std::clamp(attempt, 0, kBackoffMaxDoubling);
  const std::chrono::milliseconds delay =
      std::min<std::chrono::milliseconds>(kBackoffBase * (1 << doublings), kBackoffCeiling);
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::llround(static_cast<double>(delay.count()) * jitter)));
}

double randomJitter() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.8, 1.2)(engine);
}

std::string newConnectionId() {
  try {
    // Eighteen bytes are a multiple of three, so they fill exactly 24 Base64 characters.
    return encoding::base64UrlNoPad(platform::randomBytes(18));
  } catch (const std::exception&) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() %
                                                                            std::chrono::seconds(1))
                           .count();
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    return std::string("conn-") + text + fraction;
  }
}

}  // namespace wendloft::relay
