// Start-up rules: the command line, secrets from the environment, the listen address in tunnel
// mode and the generated token.
#include <gtest/gtest.h>

#include "app/agent_main.h"
#include "app/flags.h"
#include "app/options.h"
#include "app/serve_network.h"
#include "test_support.h"

namespace wendloft::app {
namespace {

using testing::ScopedEnv;

// defineFlags ties the flags to the fields of o, so parsing fills o while the result carries the
// outcome, error text and unparsed arguments. The FlagSet itself is gone on return.
FlagSet::Result parseWith(Options& o, std::vector<std::string> args) {
  FlagSet flags("wendloft-agent");
  defineFlags(flags, o);
  return flags.parse(args);
}

// One or two dashes mean the same, and a value follows "=" or is the next argument. A bare boolean
// flag is true and takes no following word. Parsing ends at "rest", so the second --token stays in
// the remaining arguments and the token is still "t".
TEST(CommandLine, Forms) {
  Options o;
  auto r = parseWith(o, {"-addr=1.2.3.4:5", "--token", "t", "-stdio", "--workspace", "a", "-workspace=b",
                         "--print-qr=false", "rest", "--token", "ignored"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(o.addr, "1.2.3.4:5");
  EXPECT_EQ(o.token, "t");
  EXPECT_TRUE(o.stdio);
  EXPECT_FALSE(o.printQr);
  EXPECT_EQ(o.workspaces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.remaining, (std::vector<std::string>{"rest", "--token", "ignored"}));
}

TEST(CommandLine, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    const char* error;
  };
  // Messages about an undefined or incomplete flag show it with a single dash, however it was
  // typed. After "--" even -h is an ordinary argument, and a plain word is left over, not an
  // error.
  const Case cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
      {{"--bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"--addr"}, FlagSet::Outcome::kError, "flag needs an argument: -addr"},
      {{"---addr=x"}, FlagSet::Outcome::kError, "bad flag syntax: ---addr=x"},
      {{"-stdio=maybe"}, FlagSet::Outcome::kError, "invalid boolean value \"maybe\" for -stdio: parse error"},
      {{"--", "-h"}, FlagSet::Outcome::kOk, ""},
      {{"agent-approval-hook"}, FlagSet::Outcome::kOk, ""},
  };
  for (const auto& c : cases) {
    Options o;
    const auto r = parseWith(o, c.args);
    // Each row needs at least one argument, since the first one labels its failures.
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error) << c.args[0];
  }
}

TEST(CommandLine, UsageListsEveryFlagWithItsDefault) {
  Options o;
  FlagSet flags("wendloft-agent");
  defineFlags(flags, o);
  const std::string usage = flags.usage();
  EXPECT_TRUE(usage.starts_with("Usage of wendloft-agent:\n"));
  EXPECT_NE(usage.find("  -addr string\n    \tlisten address (default \"127.0.0.1:8765\")\n"), std::string::npos);
  EXPECT_NE(usage.find("  -workspace value\n    \tapproved workspace root; repeatable\n"), std::string::npos);
  EXPECT_NE(usage.find("  -stdio\n"), std::string::npos);
}

TEST(Secrets, FlagWinsOverEnvironment) {
  ScopedEnv host("VANTREL_HOST_TOKEN", "from-env");
  ScopedEnv relay("VANTREL_RELAY_TOKEN", "relay-env");
  // Unset explicitly, so a value in the environment of the test run cannot leak into the empty
  // nonce expected below.
  ScopedEnv nonce("VANTREL_PAIRING_NONCE", std::nullopt);
  Options o;
  o.relayToken = "relay-flag";
  resolveSecrets(o);
  EXPECT_EQ(o.token, "from-env");
  EXPECT_TRUE(o.tokenFromEnvironment);
  EXPECT_EQ(o.relayToken, "relay-flag");
  EXPECT_EQ(o.pairingNonce, "");
  // The variables are still set here, so this shows that a token given by flag is kept and not
  // marked as coming from the environment.
  Options flagged;
  flagged.token = "from-flag";
  resolveSecrets(flagged);
  EXPECT_EQ(flagged.token, "from-flag");
  EXPECT_FALSE(flagged.tokenFromEnvironment);
}

TEST(Startup, ListenAddressInTunnelMode) {
  struct Case {
    const char* addr;
    const char* mode;
    const char* want;
  };
  const Case cases[] = {
      {"0.0.0.0:9000", "NGROK", "127.0.0.1:9000"}, {":9000", " ngrok ", "127.0.0.1:9000"},
      {"[::]:9000", "ngrok", "127.0.0.1:9000"},    {"192.168.1.5:9000", "ngrok", "192.168.1.5:9000"},
      {"0.0.0.0:9000", "", "0.0.0.0:9000"},        {"nonsense", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(listenAddressFor(c.addr, c.mode), c.want) << c.addr << " " << c.mode;
}

// With 64 possible symbols, 32 characters can carry 192 bits, so two equal tokens would mean a
// broken generator, not bad luck.
TEST(Startup, RandomTokenIs32UrlSafeCharacters) {
  const std::string a = randomToken(), b = randomToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

}  // namespace
}  // namespace wendloft::app
