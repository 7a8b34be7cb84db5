// The host app's rules that need no keychain or agent: relay versions, setup links, redaction,
// log line assembly, the agent's command line and environment, addresses, preflight and grants.
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include "agent_launch.h"
#include "host_build_config.h"
#include "host_test_support.h"
#include "log_lines.h"
#include "network_addresses.h"
#include "permission_grants.h"
#include "secret_redactor.h"
#include "settings_values.h"
#include "setup_link.h"

namespace wendloft::host {
namespace {

// Fixed clock for the link and stored-grant tests. Links built at this time expire 900 seconds
// later, which gives the 2026-05-01T09:45:00Z seen in the expected values.
const QDateTime kNow = QDateTime(QDate(2026, 5, 1), QTime(9, 30, 0), Qt::UTC);

// Keeps the keys in link order and keeps repeats, so comparing the whole list checks order and
// count as well as presence. Without a '?', indexOf gives -1 and the entire link is parsed as a
// query.
QStringList queryKeys(const QString& link) {
  QStringList keys;
  for (const auto& item : query::parse(link.mid(link.indexOf('?') + 1))) keys << item.name;
  return keys;
}

// Returns the first match. A key written without a value gives an empty string, while a key that
// is not there gives "<absent>", so a comparison can tell the two apart.
QString queryValue(const QString& link, const QString& key) {
  for (const auto& item : query::parse(link.mid(link.indexOf('?') + 1))) {
    if (item.name == key) return item.value.value_or(QString());
  }
  return "<absent>";
}

}  // namespace

// Qt Test runs each private slot as a test and calls a slot named with the suffix _data first to
// fill the rows that QFETCH reads. Q_OBJECT in a .cpp file needs the .moc include at the end.
class HostLogicTests : public QObject {
  Q_OBJECT
 private slots:
  void relayVersionInference_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("version");
    // The path and host rows use mixed case because the match must ignore it. The second row has
    // no v2 in its path, so the host name alone decides.
    QTest::newRow("v2 path in other case") << "wss://r.example/Relay/V2/abc"
                                           << "elixirV2";
    QTest::newRow("host containing Elixir") << "wss://My-Elixir.example/relay"
                                            << "elixirV2";
    QTest::newRow("plain relay path") << "wss://r.example/relay"
                                      << "goV1";
    // The space makes the host invalid. Such an address yields elixirV2, not the goV1 that a
    // readable address without a v2 mark gets.
    QTest::newRow("unparseable") << "wss://bad host/relay"
                                 << "elixirV2";
    QTest::newRow("v2 default") << QString(build::kRelayV2URL) << "elixirV2";
    QTest::newRow("v1 default") << QString(build::kRelayV1URL) << "goV1";
  }
  void relayVersionInference() {
    QFETCH(QString, url);
    QFETCH(QString, version);
    QCOMPARE(rawText(inferredRelayVersion(url)), version);
  }

  void managedRelayURLFollowsTheVersion_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("expected");
    QTest::newRow("v1 default under v2")
        << QString(build::kRelayV1URL) << "elixirV2" << QString(build::kRelayV2URL);
    QTest::newRow("v2 default under v1")
        << QString(build::kRelayV2URL) << "goV1" << QString(build::kRelayV1URL);
    // The managed host is recognised in upper case too, and the whole address is replaced: the odd
    // path /x does not survive.
    QTest::newRow("managed host, other path")
        << "wss://" + QString(build::kManagedRelayHost).toUpper() + "/x"
        << "goV1" << QString(build::kRelayV1URL);
    // On any other host the address is returned unchanged, down to the trailing slash, even though
    // its v2 path disagrees with the requested goV1.
    QTest::newRow("custom stays") << "wss://mine.example/relay/v2/"
                                  << "goV1"
                                  << "wss://mine.example/relay/v2/";
    QTest::newRow("unparseable stays") << "not a url at all"
                                       << "goV1"
                                       << "not a url at all";
  }
  void managedRelayURLFollowsTheVersion() {
    QFETCH(QString, url);
    QFETCH(QString, version);
    QFETCH(QString, expected);
    // The dereference relies on each row naming a known version, so a new row must use one of the
    // exact texts elixirV2 or goV1.
    QCOMPARE(normalizedManagedRelayURL(url, *relayVersionFromRawText(version)), expected);
  }

  // Every row is built with session "abc", so an expected endpoint ending in abc shows that the
  // session was appended.
  void relayLinkEndpoint_data() {
    QTest::addColumn<QString>("relayURL");
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("v2") << "wss://relay.example/relay/v2"
                        << "wss://relay.example/relay/v2/abc";
    // A bare root and a plain /ws path both turn into /relay/ plus the session: the missing
    // segment is added in one case and /ws is replaced in the other.
    QTest::newRow("root") << "wss://relay.example/"
                          << "wss://relay.example/relay/abc";
    QTest::newRow("ws") << "wss://relay.example/ws"
                        << "wss://relay.example/relay/abc";
    // A path that already has a segment after /relay/ keeps it, so xyz stays and abc is not added.
    // The query goes entirely, including x=1, which is not one of the relay's own keys.
    QTest::newRow("names a session, query dropped")
        << "wss://relay.example/relay/xyz?session=1&role=mac&token=t&x=1"
        << "wss://relay.example/relay/xyz";
    // The trailing slash must not produce a double slash before the session.
    QTest::newRow("custom path") << "wss://relay.example/custom/"
                                 << "wss://relay.example/custom/abc";
  }
  void relayLinkEndpoint() {
    QFETCH(QString, relayURL);
    QFETCH(QString, endpoint);
    const auto link = SetupLinkBuilder::relayLink(
        {relayURL, "abc", "tok", "rtok", "host_1", HostRelayVersion::goV1, "nonce"}, kNow);
    QVERIFY(link);
    QCOMPARE(queryValue(*link, "endpoint"), endpoint);
  }

  void linksHaveTheirKeysInOrder() {
    const auto relay =
        SetupLinkBuilder::relayLink({"wss://relay.example/relay/v2", "s/1", "tok", "", "host_1",
                                     HostRelayVersion::elixirV2, "nonce"},
                                    kNow);
    QVERIFY(relay);
    QVERIFY(relay->startsWith("wendloft://connect?mode=privateRelay&endpoint=wss://"));
    // The order is part of the link format, so a key moved in the builder fails here even when all
    // the values are right.
    QCOMPARE(queryKeys(*relay),
             (QStringList{"mode", "endpoint", "token", "relayToken", "hostId", "relayVersion",
                          "sessionId", "pairingNonce", "expiresAt"}));
    // An empty value is written as the key and "=", the session path-escaped in the endpoint.
    QVERIFY(relay->contains("&relayToken=&"));
    // The session "s/1" holds a slash. Left unescaped it would add a path segment, so it must
    // appear as s%2F1 in the endpoint even after the link's query has been parsed.
    QCOMPARE(queryValue(*relay, "endpoint"), "wss://relay.example/relay/v2/s%2F1");
    QCOMPARE(queryValue(*relay, "relayVersion"), "elixirV2");
    QCOMPARE(queryValue(*relay, "expiresAt"), "2026-05-01T09:45:00Z");

    const auto lan = SetupLinkBuilder::lanLink({"192.168.1.20", 8765, "tok", "host_1", "n"}, kNow);
    // Comparing the full text also fixes the escaping: the colons and slashes of the endpoint and
    // of the expiry time stay as they are.
    QCOMPARE(*lan,
             "wendloft://connect?mode=sshTunnel&endpoint=ws://192.168.1.20:8765/ws&token=tok"
             "&hostId=host_1&pairingNonce=n&expiresAt=2026-05-01T09:45:00Z");
    const auto tunnel =
        SetupLinkBuilder::directTunnelLink({"wss://abc.example/ws", "tok", "host_1", "n"}, kNow);
    QCOMPARE(queryKeys(*tunnel),
             (QStringList{"mode", "endpoint", "token", "hostId", "pairingNonce", "expiresAt"}));
    // An address that cannot be parsed gives no link at all, so callers must check the result
    // before dereferencing it.
    QVERIFY(!SetupLinkBuilder::relayLink({"wss://bad host", "s", "", "", "", {}, ""}, kNow));
  }

  void linkExpiry_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("hasExpiry");
    QTest::newRow("present") << "wendloft://connect?mode=x&expiresAt=2026-05-01T09:45:00Z" << true;
    QTest::newRow("missing") << "wendloft://connect?mode=x" << false;
    // A value that is not a time, a key without "=" and a link without a query all count as having
    // no expiry; none of them is an error.
    QTest::newRow("malformed") << "wendloft://connect?expiresAt=tomorrow" << false;
    QTest::newRow("no value") << "wendloft://connect?expiresAt" << false;
    QTest::newRow("no query") << "wendloft://connect" << false;
  }
  void linkExpiry() {
    QFETCH(QString, link);
    QFETCH(bool, hasExpiry);
    const auto expiry = setupLinkExpiry(link);
    QCOMPARE(expiry.has_value(), hasExpiry);
    if (hasExpiry) QCOMPARE(*expiry, kNow.addSecs(900));
  }

  void redactionOfLogLines_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QString>("expected");
    // The caller passes the values to hide. Redaction looks for these texts anywhere in the line,
    // not just behind known key names.
    const QStringList secrets{"T0k-en_1", "3f2a-sess", "host_ID9"};
    QTest::newRow("token, id and session")
        << "T0k-en_1 host_ID9 relay 3f2a-sess" << secrets << "redacted redacted relay redacted";
    // The list holds the raw value a+b/c= while the line holds a%2Bb%2Fc%3D, so the encoded form
    // has to be searched for as well.
    QTest::newRow("percent-encoded value in a link")
        << "wendloft://connect?token=a%2Bb%2Fc%3D&x=1" << QStringList{"a+b/c="}
        << "wendloft://connect?token=redacted&x=1";
    QTest::newRow("query-escaped form") << "x=a%20b" << QStringList{"a b"} << "x=redacted";
    // Form encoding writes a space as + and a plus as %2B, so "a b+c" shows up as a+b%2Bc. This
    // differs from the %20 form in the row above, and both must be matched.
    QTest::newRow("form-encoded, as the agent writes links")
        << "token=a+b%2Bc" << QStringList{"a b+c"} << "token=redacted";
    // Empty secrets must be skipped. An empty search text matches at every position, so replacing
    // it would scatter "redacted" through the line.
    QTest::newRow("before the first start")
        << "plain line" << QStringList{"", "", ""} << "plain line";
    // Only the first letter differs from the listed secret, and that is enough to leave the text
    // alone.
    QTest::newRow("case-sensitive") << "t0k-en_1" << secrets << "t0k-en_1";
  }
  void redactionOfLogLines() {
    QFETCH(QString, line);
    QFETCH(QStringList, secrets);
    QFETCH(QString, expected);
    QCOMPARE(HostSecretRedactor::redact(line, secrets), expected);
  }

  void redactionOfSetupLinks() {
    // The endpoint carries a query of its own with a token inside, so redaction has to work on two
    // levels: the link's keys and those nested in the endpoint value.
    const QString link =
        "wendloft://connect?mode=privateRelay&endpoint=wss://r.example/relay/abc?token=t1%26x"
        "&token=tok&relayToken=rt&hostId=host_1&relayVersion=goV1&sessionId=abc"
        "&pairingNonce=pn&expiresAt=2026-05-01T09:45:00Z";
    const auto shown = HostSecretRedactor::redactSetupURL(link);
    QVERIFY(shown);
    QCOMPARE(queryValue(*shown, "token"), "redacted");
    QCOMPARE(queryValue(*shown, "relayToken"), "redacted");
    QCOMPARE(queryValue(*shown, "pairingNonce"), "redacted");
    // Decoding the link turns t1%26x into t1&x. The nested query is then split at that ampersand,
    // so t1 is replaced and x remains as a key without "=".
    QCOMPARE(queryValue(*shown, "endpoint"), "wss://r.example/relay/abc?token=redacted&x");
    QCOMPARE(queryValue(*shown, "mode"), "privateRelay");
    QCOMPARE(queryValue(*shown, "relayVersion"), "goV1");
    QCOMPARE(queryValue(*shown, "expiresAt"), "2026-05-01T09:45:00Z");
    // Identifiers that are not secret names are left to the secret list.
    QCOMPARE(queryValue(HostSecretRedactor::redact(*shown, {"host_1", "abc"}), "hostId"),
             "redacted");
    // A link without a query gives no result instead of being returned unchanged, unlike
    // redactEndpoint, which hands back an address without a query as it is.
    QVERIFY(!HostSecretRedactor::redactSetupURL("wendloft://connect"));
    // The key is matched regardless of case but written back in its own spelling, and the
    // neighbouring a=b is untouched.
    QCOMPARE(HostSecretRedactor::redactEndpoint("ws://h/ws?HostToken=x&a=b"),
             "ws://h/ws?HostToken=redacted&a=b");
    QCOMPARE(HostSecretRedactor::redactEndpoint("ws://h/ws"), "ws://h/ws");
  }

  void logLinesAreWholeBeforeTheyAreKept() {
    LogLineAssembler lines;
    // Only text up to a newline is given out. "sec" stays pending inside the assembler and is
    // joined with "ond" by the next call, so these calls depend on their order.
    QCOMPARE(lines.take("first\nsec"), QStringList{"first"});
    // The carriage return is stripped from the line end, and the empty line after it is dropped.
    QCOMPARE(lines.take("ond\r\n\n"), QStringList{"second"});
    // Bytes that are not valid UTF-8 discard their whole line, but the next line in the same read
    // still comes through.
    QCOMPARE(lines.take("\xff\xfe bad\nok\n"), QStringList{"ok"});
    // A character cut between reads is whole again.
    QCOMPARE(lines.take("caf\xc3"), QStringList{});
    QCOMPARE(lines.take("\xa9\n"), QStringList{"caf\u00e9"});
    QCOMPARE(lines.take("tail"), QStringList{});
    // Flush gives out the unfinished rest, so the last words of a stream that ends without a
    // newline are not lost.
    QCOMPARE(lines.flush(), QStringList{"tail"});
    // A line without end is given out once it passes the limit, never cutting a character.
    const QByteArray huge = QByteArray(LogLineAssembler::kMaxPendingBytes - 1, 'x') + "\xc3\xa9yz";
    const QStringList cut = lines.take(huge);
    QCOMPARE(cut.size(), 1);
    QCOMPARE(cut[0].size(), LogLineAssembler::kMaxPendingBytes - 1);
    QCOMPARE(lines.flush(), QStringList{"\u00e9yz"});
  }

  void logKeepsTheLastLines() {
    QStringList log{"old"};
    QStringList many;
    for (int i = 1; i <= 250; ++i) many << QString::number(i);
    // One old line plus 250 new ones makes 251, so 51 go from the front: "old" and 1 to 50. That
    // leaves 51 to 250.
    appendBounded(log, many, 200);
    QCOMPARE(log.size(), 200);
    QCOMPARE(log.first(), "51");
    QCOMPARE(log.last(), "250");
  }

  void agentCommandLines_data() {
    // The mode travels as an int because that is a type Qt Test columns already know; the test
    // casts it back to HostingMode.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("bindAll");
    QTest::addColumn<bool>("tunnel");
    QTest::addColumn<QStringList>("expected");
    const QString state = QDir::homePath() + "/.wendloft/relay-codec-state/host_A-goV1-sess.json";
    // Bind-all and the tunnel are both switched on here to show that relay mode ignores them: the
    // address stays on loopback and no tunnel option appears.
    QTest::newRow("relay, two folders")
        << int(HostingMode::relay) << true << true
        << QStringList{
               "--workspace",     "/w/one",         "--workspace",         "/w/two",
               "--addr",          "127.0.0.1:8765", "--relay-url",         "wss://r.example/relay",
               "--relay-session", "sess",           "--relay-codec-state", state};
    // The tunnel takes precedence over bind-all, so the agent listens on loopback. Only the next
    // row, with bind-all and no tunnel, gives 0.0.0.0.
    QTest::newRow("lan, tunnel and bind-all")
        << int(HostingMode::lan) << true << true
        << QStringList{"--workspace", "/w/one",         "--workspace",   "/w/two",
                       "--addr",      "127.0.0.1:8765", "--tunnel-mode", "ngrok"};
    QTest::newRow("lan, bind-all")
        << int(HostingMode::lan) << true << false
        << QStringList{"--workspace", "/w/one", "--workspace", "/w/two", "--addr", "0.0.0.0:8765"};
    QTest::newRow("lan, loopback") << int(HostingMode::lan) << false << false
                                   << QStringList{"--workspace", "/w/one", "--workspace",
                                                  "/w/two",      "--addr", "127.0.0.1:8765"};
  }
  void agentCommandLines() {
    QFETCH(int, mode);
    QFETCH(bool, bindAll);
    QFETCH(bool, tunnel);
    QFETCH(QStringList, expected);
    // Each value that must stay off the command line contains the word "secret", so the loop at
    // the end can catch it. Keep that wording in any new secret field, or the loop will not notice
    // it.
    AgentLaunchSettings settings{.workspaces = {"/w/one", "/w/two"},
                                 .mode = HostingMode(mode),
                                 .lanBindAll = bindAll,
                                 .ngrokTunnelEnabled = tunnel,
                                 .ngrokAuthtoken = "ngrok-secret",
                                 .relayURL = "wss://r.example/relay",
                                 .relayVersion = HostRelayVersion::goV1};
    const HostCredentials credentials{.hostId = "host_A",
                                      .hostToken = "host-secret",
                                      .relayToken = "relay-secret",
                                      .relaySessionId = "sess",
                                      .pairingNonce = "nonce-secret",
                                      .relayVersion = HostRelayVersion::goV1};
    const QStringList arguments = agentArguments(settings, credentials, QDir::homePath());
    QCOMPARE(arguments, expected);
    // Other processes can often read a command line, so tokens are handed over through the
    // environment, as agentEnvironments checks.
    for (const QString& argument : arguments) QVERIFY(!argument.contains("secret"));
  }

  void agentEnvironments() {
    QProcessEnvironment inherited;
    inherited.insert("PATH", "/usr/bin:/bin");
    // These two stand for variables already set in the user's shell. They must be overwritten or
    // removed according to the mode, never passed on, while an unrelated variable such as KEEP
    // goes through.
    inherited.insert("VANTREL_NGROK_AUTHTOKEN", "from-user");
    inherited.insert("VANTREL_RELAY_TOKEN", "from-user");
    inherited.insert("KEEP", "me");
    const HostCredentials credentials{.hostId = "host_A",
                                      .hostToken = "ht",
                                      .relayToken = "rt",
                                      .relaySessionId = "s",
                                      .pairingNonce = "pn"};
    // The tunnel flag is set although the mode is relay. The mode decides, so the inherited ngrok
    // token must be gone and the inherited relay token replaced by "rt".
    AgentLaunchSettings relay{.mode = HostingMode::relay, .ngrokTunnelEnabled = true};
    const auto relayEnvironment = agentEnvironment(inherited, relay, credentials, "/nohome");
    QCOMPARE(relayEnvironment.value("VANTREL_RELAY_TOKEN"), "rt");
    QVERIFY(!relayEnvironment.contains("VANTREL_NGROK_AUTHTOKEN"));
    QCOMPARE(relayEnvironment.value("VANTREL_HOST_TOKEN"), "ht");
    QCOMPARE(relayEnvironment.value("VANTREL_HOST_ID"), "host_A");
    QCOMPARE(relayEnvironment.value("VANTREL_PAIRING_NONCE"), "pn");
    QCOMPARE(relayEnvironment.value("KEEP"), "me");

    // The stored token has spaces, a newline and a tab around it, as pasted text may; only "tok"
    // may reach the agent.
    AgentLaunchSettings tunnel{
        .mode = HostingMode::lan, .ngrokTunnelEnabled = true, .ngrokAuthtoken = " \n tok \t"};
    const auto tunnelEnvironment = agentEnvironment(inherited, tunnel, credentials, "/nohome");
    QCOMPARE(tunnelEnvironment.value("VANTREL_NGROK_AUTHTOKEN"), "tok");
    QVERIFY(!tunnelEnvironment.contains("VANTREL_RELAY_TOKEN"));
    AgentLaunchSettings lan{.mode = HostingMode::lan};
    // In lan mode without a tunnel even the user's own ngrok token is removed, so the setting
    // alone decides whether the agent gets one.
    QVERIFY(!agentEnvironment(inherited, lan, credentials, "/nohome")
                 .contains("VANTREL_NGROK_AUTHTOKEN"));
  }

  void toolPath() {
    QTemporaryDir home;
    // v9.1.0 is expected ahead of v22.3.0, an order that an ascending text sort would reverse.
    for (const char* version : {"v9.1.0", "v22.3.0"}) {
      QVERIFY(QDir().mkpath(home.filePath(QString(".nvm/versions/node/") + version + "/bin")));
    }
    QVERIFY(QDir().mkpath(home.filePath(".npm-global/bin")));
    const QString path =
        augmentedToolPath("/usr/local/bin:/opt/homebrew/bin::/usr/bin", home.path());
    const QStringList entries = path.split(':');
    // Inherited entries come first in their own order, without the empty one between the two
    // colons, followed by the folders found under home. Only the first six are compared, so what
    // comes after them is left open.
    QCOMPARE(entries.mid(0, 6), (QStringList{"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin",
                                             home.filePath(".nvm/versions/node/v9.1.0/bin"),
                                             home.filePath(".nvm/versions/node/v22.3.0/bin"),
                                             home.filePath(".npm-global/bin")}));
    // Folders already in the inherited path must not be added a second time.
    QCOMPARE(entries.count("/usr/local/bin"), 1);
    QCOMPARE(entries.count("/opt/homebrew/bin"), 1);
    // No go folder was made under this home, so none may be listed: candidates under home have to
    // exist.
    QVERIFY(!path.contains("/go/bin"));
    QVERIFY(
        augmentedToolPath(std::nullopt, home.path()).startsWith("/usr/bin:/bin:/usr/sbin:/sbin"));
  }

  void relayCodecStateFile() {
    QTemporaryDir home;
    const QString path =
        relayCodecStatePath(home.path(), "host_A", "s-1", HostRelayVersion::elixirV2);
    // The file name puts the version before the session, while the arguments take the session
    // first.
    QCOMPARE(path, home.filePath(".wendloft/relay-codec-state/host_A-elixirV2-s-1.json"));
    // Asking for the path also creates its folder under the fresh home, so the function has a side
    // effect on disk.
    QVERIFY(QFileInfo(path).dir().exists());
  }

  void agentBinaryLocation() {
    QTemporaryDir build;
    QVERIFY(QDir().mkpath(build.filePath("host-app")));
    QVERIFY(QDir().mkpath(build.filePath("agent")));
    QVERIFY(QDir().mkpath(build.filePath("tests/host")));
    // The folders exist but no agent does yet, so the search must come back empty. The steps below
    // add one condition at a time and depend on this order.
    QVERIFY(!locateAgentBinary(build.filePath("host-app")));
    QFile agent(build.filePath("agent/wendloft-agent"));
    QVERIFY(agent.open(QIODevice::WriteOnly));
    agent.close();
    QVERIFY2(!locateAgentBinary(build.filePath("host-app")), "not executable");
    agent.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    QCOMPARE(*locateAgentBinary(build.filePath("host-app")),
             build.filePath("agent/wendloft-agent"));
    // The same agent is found from a folder two levels deep in the build tree as well as from one
    // level.
    QCOMPARE(*locateAgentBinary(build.filePath("tests/host")),
             build.filePath("agent/wendloft-agent"));
    // A copy beside the app wins over the one in the build tree, which is still there and
    // executable.
    QFile installed(build.filePath("host-app/wendloft-agent"));
    QVERIFY(installed.open(QIODevice::WriteOnly));
    QCOMPARE(*locateAgentBinary(build.filePath("host-app")),
             build.filePath("host-app/wendloft-agent"));
  }

  void lanAddressChoice_data() {
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("expected");
    QTest::newRow("link-local, public, private")
        << QStringList{"169.254.3.4", "203.0.113.5", "172.20.1.9"} << "172.20.1.9";
    QTest::newRow("only public") << QStringList{"203.0.113.5"} << "203.0.113.5";
    QTest::newRow("none") << QStringList{} << "";
    // The private 172 block runs from 172.16 to 172.31, so both addresses fall just outside it.
    // With no private address left, the first usable one in the list wins.
    QTest::newRow("172.15 and 172.32 are not private")
        << QStringList{"172.15.0.1", "172.32.0.1", "8.8.8.8"} << "172.15.0.1";
    QTest::newRow("10/8") << QStringList{"8.8.8.8", "10.1.2.3"} << "10.1.2.3";
  }
  void lanAddressChoice() {
    QFETCH(QStringList, addresses);
    QFETCH(QString, expected);
    // Three entries that must never be chosen go ahead of each row's own: a loopback address, a
    // private address whose first flag is false, and an empty address. The "none" row fails if any
    // of them gets through.
    std::vector<InterfaceAddress> entries{
        {true, true, "127.0.0.1"}, {false, false, "192.168.9.9"}, {true, false, ""}};
    for (const QString& address : addresses) entries.push_back({true, false, address});
    QCOMPARE(bestLANAddress(entries).value_or(QString()), expected);
  }

  void tunnelEndpoints_data() {
    QTest::addColumn<QString>("publicURL");
    QTest::addColumn<QString>("endpoint");
    QTest::newRow("https root") << "https://abc.example/"
                                << "wss://abc.example/ws";
    QTest::newRow("http base") << "http://abc.example/base/"
                               << "ws://abc.example/base/ws";
    // The scheme is matched in any case, and the query and fragment are cut before /ws is added,
    // so the suffix lands on the path.
    QTest::newRow("query and fragment") << "HTTPS://abc.example/a?x=1#f"
                                        << "wss://abc.example/a/ws";
    QTest::newRow("ftp") << "ftp://abc.example/"
                         << "";
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("no scheme") << "abc.example"
                               << "";
  }
  void tunnelEndpoints() {
    QFETCH(QString, publicURL);
    QFETCH(QString, endpoint);
    QCOMPARE(directTunnelWebSocketEndpoint(publicURL).value_or(QString()), endpoint);
  }

  void preflight() {
    QTemporaryDir root;
    QSettings settings;
    // The default settings store is shared by the tests and outlasts each of them, so grants left
    // there have to be cleared for the plain "ready" message to appear.
    settings.remove(HostPermissionGrantStore::kKey);
    HostPermissionGrantStore grants(settings, defaultFolderAccessPlatform());
    QFile file(root.filePath("file.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    struct Case {
      QString path;
      HostPermissionPreflightStatus status;
      QString message;
    };
    const Case cases[] = {
        {root.filePath("gone"), HostPermissionPreflightStatus::missing, "Folder does not exist."},
        {root.filePath("file.txt"), HostPermissionPreflightStatus::notDirectory,
         "Path is not a folder."},
        // No file can be created in a process folder, not even by root.
        {"/proc/self", HostPermissionPreflightStatus::readOnly, "Readable but not writable."},
        {root.path(), HostPermissionPreflightStatus::ready, "Ready for remote Codex work."},
    };
    for (const Case& c : cases) {
      const HostPermissionPreflightItem item = preflightItem(c.path, grants);
      QCOMPARE(rawText(item.status), rawText(c.status));
      QCOMPARE(item.message, c.message);
    }
    // The writability check creates a file in the folder, so the listing, hidden entries included,
    // must show that nothing of it is left behind.
    QCOMPARE(QDir(root.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"file.txt"});

    grants.platform().chooseFolder = [&](const FolderAccessPlatform::ChooserRequest& request) {
      // On failure QCOMPARE runs a bare return, which does not compile in a lambda that returns a
      // value. The inner lambda takes that return, so a failure is recorded and the chooser still
      // answers.
      [&] { QCOMPARE(request.prompt, "Grant Access"); }();
      return std::optional<QString>(root.path());
    };
    // The path leaves the folder and comes back, then ends in "/.". It has to be cleaned to the
    // same key as the plain path, otherwise the chooser's answer would not match and has() would
    // miss the grant.
    const QString dotted = root.path() + "/../" + QFileInfo(root.path()).fileName() + "/.";
    QVERIFY(grants.grant(dotted));
    QVERIFY(grants.has(root.path()));
    QVERIFY(grants.has(dotted));
    QCOMPARE(preflightItem(root.path(), grants).message,
             "Ready with persistent Mac preflight grant.");
    // The default platform supplies no bookmark, and the grant is stored with an empty one all the
    // same.
    QCOMPARE(grants.readAll().at(root.path()).bookmark, QByteArray());
  }

  void grantsNeedTheExactFolder() {
    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkdir("app"));
    QVERIFY(QDir(root.path()).mkdir("sibling"));
    QSettings settings;
    settings.remove(HostPermissionGrantStore::kKey);
    HostPermissionGrantStore grants(settings, defaultFolderAccessPlatform());
    // The default platform has no chooser, so a grant cannot be made until a hook is set.
    QVERIFY2(!grants.grant(root.filePath("app")), "no chooser");
    grants.platform().chooseFolder = [&](const FolderAccessPlatform::ChooserRequest&) {
      return std::optional<QString>(root.filePath("sibling"));
    };
    // The user picked a neighbouring folder, which does not count as consent for "app". The empty
    // result set next stands for a cancelled dialog and is refused as well.
    QVERIFY(!grants.grant(root.filePath("app")));
    grants.platform().chooseFolder = [](const FolderAccessPlatform::ChooserRequest&) {
      return std::optional<QString>();
    };
    QVERIFY(!grants.grant(root.filePath("app")));
    QVERIFY(grants.readAll().empty());
  }

  void grantsAreActiveOncePerStart() {
    QTemporaryDir root;
    QSettings settings;
    settings.remove(HostPermissionGrantStore::kKey);
    // The hooks below capture these lists by reference, so they are declared before the store and
    // outlive it.
    QStringList started;
    QStringList stoppedFolders;
    FolderAccessPlatform platform = defaultFolderAccessPlatform();
    platform.startAccessing = [&](const QString& folder) {
      started << folder;
      return true;
    };
    platform.stopAccessing = [&](const QString& folder) { stoppedFolders << folder; };
    platform.chooseFolder = [&](const FolderAccessPlatform::ChooserRequest&) {
      return std::optional<QString>(root.path());
    };
    HostPermissionGrantStore grants(settings, platform);
    QVERIFY(grants.grant(root.path()));
    grants.startAccess({root.path(), "/not/granted"});
    // The second call names the same folder with a trailing slash. It first releases what the
    // earlier call held, which explains one recorded stop while a single folder is still active.
    grants.startAccess({root.path() + "/"});
    QCOMPARE(grants.activeURLs(), QStringList{root.path()});
    QCOMPARE(stoppedFolders, QStringList{root.path()});
    grants.stopAccess();
    QVERIFY(grants.activeURLs().isEmpty());
    // Two starts for two startAccess calls: the folder without a grant was passed over.
    QCOMPARE(started.size(), 2);
  }

  void storedGrantsFormat() {
    QSettings settings;
    HostPermissionGrantStore grants(settings, defaultFolderAccessPlatform());
    // The quotes and the space in the path exercise JSON escaping, and the bookmark bytes 1 and 2
    // become "AQI=" in Base64.
    grants.saveAll({{"/a \"b\"", {"/a \"b\"", QByteArray("\x01\x02", 2), kNow}}});
    settings.sync();
    // The time is stored as seconds since 2001-01-01 UTC: 9251 days of 86400 seconds plus 34200
    // for 09:30 make 799320600. Changing the epoch or a field name would make grants already saved
    // unreadable.
    QCOMPARE(settings.value(HostPermissionGrantStore::kKey).toString(),
             "{\"/a \\\"b\\\"\":{\"path\":\"/a \\\"b\\\"\",\"bookmark\":\"AQI=\",\"grantedAt\":"
             "799320600}}");
    QCOMPARE(grants.readAll().at("/a \"b\"").grantedAt, kNow);
    // One entry is not an object and the other has a number as its path. Both are skipped, so
    // damaged settings read as no grants.
    settings.setValue(HostPermissionGrantStore::kKey, "{\"/x\": 5, \"/y\": {\"path\": 1}}");
    QVERIFY(grants.readAll().empty());
  }
};

}  // namespace wendloft::host

int main(int argc, char** argv) {
  return wendloft::host::test::runSuite<wendloft::host::HostLogicTests>(argc, argv);
}

#include "host_logic_tests.moc"
