// The agent's command line and environment, read once at start-up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/flags.h"

namespace wendloft::app {

struct Options {
  std::string addr;
  std::string token;
  std::string trustStore;
  bool insecureNoAuth = false;
  std::string relayUrl;
  std::string relaySession;
  std::string relayToken;
  std::string tunnelMode;
  std::string ngrokAuthtoken;
  std::string pairingNonce;
  std::string relayCodecState;
  bool stdio = false;
  bool printQr = false;
  bool setupLinkOnly = false;
  std::vector<std::string> workspaces;
  bool version = false;

  // Set by resolveSecrets().
  bool tokenFromEnvironment = false;
};

// Declares every flag of the agent on `flags`, bound to `options`.
void defineFlags(FlagSet& flags, Options& options);
// Parses `args` into the options bound to `flags`. When that already answers the command line
// (help, a bad flag, --version) prints the answer and returns the exit status; else nothing.
std::optional<int> parseOrAnswer(FlagSet& flags, const std::vector<std::string>& args,
                                 const Options& options);
// For the host token, relay token, pairing nonce and ngrok authtoken: the flag wins when not
// empty, otherwise the environment variable is taken.
void resolveSecrets(Options& options);
// "~/.wendloft/trusted-devices.json", or empty when the home folder is unknown.
std::string defaultTrustStorePath();

}  // namespace wendloft::app
