/*
 * Binds the command line and the environment to one Options record. Callers take three steps in
 * order: defineFlags writes the defaults, parseOrAnswer overwrites them from the arguments or
 * yields an exit status that ends the command, and resolveSecrets fills secrets that are still
 * empty from environment variables. Both the agent's start-up and the doctor command follow this
 * path.
 */
#include "app/options.h"

#include <iostream>

#include "common/build_info.h"
#include "common/path.h"
#include "platform/system.h"

namespace wendloft::app {

std::string defaultTrustStorePath() {
  const std::string home = platform::homeFolder();
  // With an empty path DeviceStore keeps its devices in memory only.
  if (home.empty()) return {};
  return path::join(home, ".wendloft/trusted-devices.json");
}

// Each call also resets the bound field, so anything stored in the options beforehand is lost.
void defineFlags(FlagSet& flags, Options& o) {
  flags.addString("addr", &o.addr, "127.0.0.1:8765", "listen address");
  flags.addString("token", &o.token, "", "bearer token for development auth");
  flags.addString("trust-store", &o.trustStore, defaultTrustStorePath(), "trusted device store path");
  flags.addBool("insecure-no-auth", &o.insecureNoAuth, "disable auth; only for trusted local development");
  flags.addString("relay-url", &o.relayUrl, "", "optional relay WebSocket URL");
  flags.addString("relay-session", &o.relaySession, "", "relay session id");
  flags.addString("relay-token", &o.relayToken, "", "relay token");
  flags.addString("tunnel-mode", &o.tunnelMode, "", "optional direct tunnel provider (ngrok)");
  flags.addString("ngrok-authtoken", &o.ngrokAuthtoken, "", "ngrok authtoken for direct tunnel mode");
  flags.addString("pairing-nonce", &o.pairingNonce, "", "single-use setup link nonce for pairDevice");
  flags.addString("relay-codec-state", &o.relayCodecState, "", "optional relay secure codec state path");
  flags.addBool("stdio", &o.stdio, "serve the protocol on stdin/stdout for SSH session transport");
  flags.addBool("print-qr", &o.printQr, "print a terminal QR code for the setup link");
  flags.addBool("setup-link-only", &o.setupLinkOnly, "print the setup link and exit");
  flags.addList("workspace", &o.workspaces, "approved workspace root; repeatable");
  flags.addBool("version", &o.version, "print the version and build, and exit");
}

std::optional<int> parseOrAnswer(FlagSet& flags, const std::vector<std::string>& args,
                                 const Options& options) {
  const auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    std::cerr << flags.usage();
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    std::cerr << parsed.error << "\n" << flags.usage();
    return 2;
  }
  // Looked at only after a successful parse, so "-version -bogus" is a usage error with status 2.
  if (options.version) {
    std::cout << build::versionLine() << "\n";
    return 0;
  }
  return std::nullopt;
}

void resolveSecrets(Options& o) {
  const auto pick = [](std::string& value, const char* variable) {
    // An explicit "-token=" counts as not given, so the variable still applies.
    if (value.empty()) value = platform::env(variable);
  };
  // Must come before pick fills o.token, after which the field no longer tells the two sources
  // apart. serveNetwork words its banner by this flag.
  o.tokenFromEnvironment = o.token.empty() && !platform::env("VANTREL_HOST_TOKEN").empty();
  pick(o.token, "VANTREL_HOST_TOKEN");
  pick(o.relayToken, "VANTREL_RELAY_TOKEN");
  pick(o.pairingNonce, "VANTREL_PAIRING_NONCE");
  pick(o.ngrokAuthtoken, "VANTREL_NGROK_AUTHTOKEN");
}

}  // namespace wendloft::app
