// The host window's texts, tints and visibility rules, without a window: the headline and
// placeholders for each run state, mode and tunnel state, the preflight summary and badges,
// folder picks, the setup link's instruction and expiry line.
#include <QTemporaryDir>
#include <QTest>

#include "host_test_support.h"
#include "login_item.h"
#include "setup_link.h"
#include "window_texts.h"

namespace wendloft::host {
namespace {

using window::Tint;
using window::ViewInputs;
using Status = HostPermissionPreflightStatus;

// Builds the inputs of a running agent, the only state in which the rows below vary mode, tunnel
// and address. Nothing here checks that the arguments agree, so a row can pair relay mode with a
// failed tunnel to prove that the tunnel is ignored. Without an address argument the field stays
// nullopt, meaning no address was resolved.
ViewInputs running(HostingMode mode, bool tunnel, bool bindAll, const QString& tunnelState,
                   const QString& lastError = {}, std::optional<QString> address = std::nullopt) {
  ViewInputs in;
  in.state = AgentRunState::running();
  in.mode = mode;
  in.ngrokTunnelEnabled = tunnel;
  in.lanBindAll = bindAll;
  in.tunnelState = tunnelState;
  in.tunnelLastError = lastError;
  in.resolvedLANAddress = std::move(address);
  return in;
}

// Used for states other than running. Mode, tunnel state, error and address keep the defaults of
// ViewInputs, so a row built here should expect a text that follows from the run state alone.
ViewInputs inState(const AgentRunState& state, bool tunnel = false) {
  ViewInputs in;
  in.state = state;
  in.ngrokTunnelEnabled = tunnel;
  return in;
}

// The defaults describe an existing folder without a grant. The flags are not derived from the
// status, so a row for a missing path or a plain file has to pass matching exists and isDirectory
// values itself.
HostPermissionPreflightItem item(const QString& path, Status status, bool exists = true,
                                 bool isDirectory = true, bool hasGrant = false) {
  HostPermissionPreflightItem result;
  result.path = path;
  result.status = status;
  result.exists = exists;
  result.isDirectory = isDirectory;
  result.hasGrant = hasGrant;
  return result;
}

}  // namespace

// Qt Test runs each private slot as a test and calls the slot of the same name ending in _data
// first to fill its table. The other slot then runs once per row, and QFETCH picks the columns by
// name, so column names and types must agree in both, and the streamed values must follow the
// addColumn order. Since Q_OBJECT stands in a source file, the generated .moc file has to be
// included at the end.
class HostWindowTextTests : public QObject {
  Q_OBJECT
 private slots:
  void runStates_data() {
    QTest::addColumn<AgentRunState>("state");
    QTest::addColumn<QString>("word");
    // Tints travel through the tables as plain ints; the slot casts the function's result the same
    // way before comparing.
    QTest::addColumn<int>("tint");
    QTest::addColumn<bool>("runningControls");
    QTest::addColumn<bool>("restarts");
    QTest::newRow("stopped") << AgentRunState::stopped() << "Stopped" << int(Tint::secondary)
                             << false << false;
    // Starting is the state where the two flags part: the running controls stay hidden, yet a
    // changed setting already calls for a restart.
    QTest::newRow("starting") << AgentRunState::starting() << "Starting…" << int(Tint::orange)
                              << false << true;
    QTest::newRow("running") << AgentRunState::running() << "Running" << int(Tint::green) << true
                             << true;
    // A failed agent behaves like a stopped one for both flags; only its word and tint differ. The
    // message "boom" must not appear in the word, which stays "Error".
    QTest::newRow("failed") << AgentRunState::failed("boom") << "Error" << int(Tint::red) << false
                            << false;
  }
  void runStates() {
    QFETCH(AgentRunState, state);
    QFETCH(QString, word);
    QFETCH(int, tint);
    QFETCH(bool, runningControls);
    QFETCH(bool, restarts);
    QCOMPARE(window::runStateWord(state), word);
    QCOMPARE(int(window::runStateTint(state)), tint);
    QCOMPARE(window::showsRunningControls(state), runningControls);
    QCOMPARE(window::restartsOnChange(state), restarts);
    // The relay URL note tells about restarts that only a running agent needs.
    QCOMPARE(window::showsRelayURLNote(state), runningControls);
  }

  void headlines_data() {
    QTest::addColumn<ViewInputs>("in");
    QTest::addColumn<QString>("headline");
    const auto lan = HostingMode::lan;
    QTest::newRow("stopped") << inState(AgentRunState::stopped()) << "Not hosting";
    QTest::newRow("starting") << inState(AgentRunState::starting()) << "Starting host agent…";
    QTest::newRow("failed shows its message")
        << inState(AgentRunState::failed("Agent exited (status 1). x"))
        << "Agent exited (status 1). x";
    // The tunnel is switched on, failed and carries an error text, so if the headline looked at
    // the tunnel before the mode, this row would show "e".
    QTest::newRow("relay, tunnel preference ignored")
        << running(HostingMode::relay, true, true, "failed", "e") << "Hosting via relay";
    // With bind-all the resolved address is shown as it is, port included. The next row has no
    // address and falls back to the general "LAN".
    QTest::newRow("LAN bind-all with address")
        << running(lan, false, true, "disabled", {}, "192.168.1.4:8765")
        << "Hosting on 192.168.1.4:8765";
    QTest::newRow("LAN bind-all without address")
        << running(lan, false, true, "disabled") << "Hosting on LAN";
    // Without bind-all the headline names the loopback address without its port, although the
    // resolved address carries ":8765".
    QTest::newRow("LAN loopback only")
        << running(lan, false, false, "disabled", {}, "127.0.0.1:8765")
        << "Hosting on 127.0.0.1 (local-machine testing)";
    // Bind-all is off here, as in the loopback row above, so the tunnel has to be considered
    // before the loopback wording.
    QTest::newRow("tunnel online")
        << running(lan, true, false, "online") << "Hosting via ngrok tunnel";
    // The tunnel's own error replaces the headline entirely; the fixed sentence in the next row
    // appears only when the error is empty.
    QTest::newRow("tunnel failed with error")
        << running(lan, true, true, "failed", "ERR_NGROK_4018") << "ERR_NGROK_4018";
    QTest::newRow("tunnel failed without error")
        << running(lan, true, true, "failed") << "Ngrok tunnel failed";
    QTest::newRow("tunnel starting")
        << running(lan, true, true, "starting") << "Starting ngrok tunnel...";
    // A state string the code doesn't know reads as still starting, not as a failure.
    QTest::newRow("tunnel state unknown")
        << running(lan, true, true, "weird") << "Starting ngrok tunnel...";
  }
  void headlines() {
    QFETCH(ViewInputs, in);
    QFETCH(QString, headline);
    QCOMPARE(window::statusHeadline(in), headline);
  }

  void tunnelStatus_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rowShown");
    // When online, the URL itself is the status text, and the word "Online" only stands in for an
    // empty URL. Failed works the same way with the error text.
    QTest::newRow("online with URL") << "online"
                                     << "https://a.ngrok.app"
                                     << ""
                                     << "https://a.ngrok.app" << true;
    QTest::newRow("online without URL") << "online"
                                        << ""
                                        << ""
                                        << "Online" << true;
    QTest::newRow("failed with error") << "failed"
                                       << ""
                                       << "no token"
                                       << "no token" << true;
    QTest::newRow("failed without error") << "failed"
                                          << ""
                                          << ""
                                          << "Failed" << true;
    QTest::newRow("starting") << "starting"
                              << ""
                              << ""
                              << "Starting" << true;
    // This row and the next share the text "Disabled" but differ in visibility. Only the exact
    // state "disabled" hides the row here, so an unknown state such as "sleepy" stays visible.
    QTest::newRow("disabled") << "disabled"
                              << ""
                              << ""
                              << "Disabled" << false;
    QTest::newRow("unknown") << "sleepy"
                             << ""
                             << ""
                             << "Disabled" << true;
  }
  void tunnelStatus() {
    QFETCH(QString, state);
    QFETCH(QString, url);
    QFETCH(QString, error);
    QFETCH(QString, text);
    QFETCH(bool, rowShown);
    QCOMPARE(window::tunnelStatusText(state, url, error), text);
    QCOMPARE(window::showsTunnelRow(state), rowShown);
  }

  void setupInstructions_data() {
    QTest::addColumn<ViewInputs>("in");
    QTest::addColumn<QString>("text");
    const QString plain = "Scan with the iPad camera, or open this link on the iPad to connect.";
    const QString local =
        "Local-machine testing link. Turn on Listen on all interfaces to connect from a physical "
        "iPad.";
    QTest::newRow("relay") << running(HostingMode::relay, false, false, "disabled") << plain;
    // In relay mode the tunnel preference must not bring up the tunnel wording, just as it doesn't
    // affect the headline.
    QTest::newRow("relay with tunnel preference on")
        << running(HostingMode::relay, true, false, "disabled") << plain;
    QTest::newRow("LAN loopback") << running(HostingMode::lan, false, false, "disabled", {},
                                             "127.0.0.1:8765")
                                  << local;
    QTest::newRow("LAN address") << running(HostingMode::lan, false, true, "disabled", {},
                                            "10.0.0.2:8765")
                                 << plain;
    QTest::newRow("LAN address that only starts like loopback")
        << running(HostingMode::lan, false, true, "disabled", {}, "127.0.0.10:8765") << plain;
    // The tunnel makes a loopback address reachable from outside, so its instruction takes
    // precedence over the local-machine warning.
    QTest::newRow("tunnel, even on loopback")
        << running(HostingMode::lan, true, false, "online", {}, "127.0.0.1:8765")
        << "Scan with the iPad camera, or open this link on the iPad to connect through the ngrok "
           "tunnel.";
  }
  void setupInstructions() {
    QFETCH(ViewInputs, in);
    QFETCH(QString, text);
    QCOMPARE(window::setupInstruction(in), text);
  }

  void setupPlaceholders_data() {
    QTest::addColumn<ViewInputs>("in");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    const QString startTitle = "Start hosting to generate a setup link.";
    const QString startMessage = "Pick a hosting mode on the left and press Start.";
    // The error text goes into the message and the title stays fixed, unlike the headline, where
    // the error replaces the whole text.
    QTest::newRow("tunnel failed with error")
        << running(HostingMode::lan, true, true, "failed", "limit reached")
        << "Ngrok tunnel failed."
        << "limit reached";
    QTest::newRow("tunnel failed without error")
        << running(HostingMode::lan, true, true, "failed") << "Ngrok tunnel failed."
        << "Check ngrok status, or add an authtoken for a more stable tunnel.";
    QTest::newRow("tunnel starting")
        << running(HostingMode::lan, true, true, "starting") << "Waiting for ngrok tunnel."
        << "The QR code appears after ngrok returns a public URL.";
    // The tunnel placeholders need a running agent. While the agent is still starting, the tunnel
    // preference alone must not announce a wait for ngrok.
    QTest::newRow("tunnel on but agent starting")
        << inState(AgentRunState::starting(), true) << startTitle << startMessage;
    // Relay mode gets the start texts even with the tunnel preference on and its state failed.
    QTest::newRow("relay") << running(HostingMode::relay, true, true, "failed") << startTitle
                           << startMessage;
    QTest::newRow("stopped") << inState(AgentRunState::stopped()) << startTitle << startMessage;
  }
  void setupPlaceholders() {
    QFETCH(ViewInputs, in);
    QFETCH(QString, title);
    QFETCH(QString, message);
    // The extra parentheses are needed: the preprocessor doesn't treat braces as grouping, so the
    // comma between title and message would otherwise split the macro's arguments.
    QCOMPARE(window::setupLinkPlaceholder(in), (window::Placeholder{title, message}));
  }

  void expiryLines_data() {
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("line");
    const QString tail = ". Rotation revokes trusted devices and existing setup links.";
    // Berlin is two hours ahead of UTC in May, so 09:45Z becomes 11:45. The other query parameter
    // must not disturb the lookup.
    QTest::newRow("in the zone's time of day")
        << "wendloft://connect?mode=sshTunnel&expiresAt=2026-05-01T09:45:00Z"
        << "Setup link expires 11:45" + tail;
    // The first value, 22:05Z, crosses midnight and shows as 00:05. Had the second one been used,
    // the line would read 11:00. The line holds no date, only the time of day.
    QTest::newRow("first expiresAt counts")
        << "wendloft://connect?expiresAt=2026-05-01T22:05:00Z&expiresAt=2026-05-01T09:00:00Z"
        << "Setup link expires 00:05" + tail;
    QTest::newRow("no expiry") << "wendloft://connect?mode=sshTunnel" << QString();
    // A date alone is valid ISO 8601 but gives no time to show, so no line appears, the same as
    // for unreadable text.
    QTest::newRow("date without time") << "wendloft://connect?expiresAt=2026-05-01" << QString();
    QTest::newRow("garbage") << "wendloft://connect?expiresAt=soon" << QString();
    QTest::newRow("no query") << "wendloft://connect" << QString();
  }
  void expiryLines() {
    QFETCH(QString, link);
    QFETCH(QString, line);
    // Zone and locale are passed in, so the expected times don't depend on the settings of the
    // machine running the test.
    const std::optional<QString> shown =
        window::expiryLine(link, QTimeZone("Europe/Berlin"), QLocale(QLocale::German));
    // An absent line is compared as an empty string, which lets the table use QString() for the
    // rows that expect none.
    QCOMPARE(shown.value_or(QString()), line);
  }

  void preflightSummaries_data() {
    QTest::addColumn<std::vector<HostPermissionPreflightItem>>("items");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("tint");
    const QString blocked =
        "Some folders require Mac preflight. Grant access here before working from the iPad.";
    const QString ready = "Pinned folders are ready for remote work.";
    using Items = std::vector<HostPermissionPreflightItem>;
    // The -1 is no tint. It fills the column in rows without a summary, where the slot returns
    // before reading it.
    QTest::newRow("no folders") << Items{} << QString() << -1;
    // A read-only folder neither blocks nor counts as ready, so on its own it produces no summary.
    // Missing paths and plain files in the next row are treated alike.
    QTest::newRow("read only alone") << Items{item("/a", Status::readOnly)} << QString() << -1;
    QTest::newRow("missing and not a folder")
        << Items{item("/a", Status::missing, false, false),
                 item("/b", Status::notDirectory, true, false)}
        << QString() << -1;
    // One ready folder is enough for the good news; the read-only folder beside it doesn't hold it
    // back.
    QTest::newRow("one ready") << Items{item("/a", Status::readOnly), item("/b", Status::ready)}
                               << ready << int(Tint::secondary);
    // The blocked folder comes second on purpose: the whole list has to be searched before the
    // summary may report ready.
    QTest::newRow("blocked wins over ready")
        << Items{item("/a", Status::ready), item("/b", Status::blocked)} << blocked
        << int(Tint::orange);
  }
  void preflightSummaries() {
    QFETCH(std::vector<HostPermissionPreflightItem>, items);
    QFETCH(QString, text);
    QFETCH(int, tint);
    const auto summary = window::preflightSummary(items);
    // An empty expected text stands for no summary, so presence is checked first. The return after
    // it keeps the later lines from reading an empty optional.
    QCOMPARE(summary.has_value(), !text.isEmpty());
    if (!summary) return;
    QCOMPARE(summary->text, text);
    QCOMPARE(int(summary->tint), tint);
    // The symbol has no column of its own because it follows the tint: a warning triangle for
    // orange, a checkmark otherwise.
    QCOMPARE(summary->symbol,
             tint == int(Tint::orange) ? "exclamationmark.triangle.fill" : "checkmark.circle.fill");
  }

  void badgesAndGrants_data() {
    QTest::addColumn<HostPermissionPreflightItem>("folder");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<int>("tint");
    QTest::addColumn<bool>("grantOffered");
    QTest::newRow("ready") << item("/a", Status::ready) << "Ready"
                           << "checkmark.circle.fill" << int(Tint::green) << true;
    // Same status as the row above, but the grant already exists, so none is offered. The badge
    // looks at the status only and stays the same.
    QTest::newRow("ready with grant") << item("/a", Status::ready, true, true, true) << "Ready"
                                      << "checkmark.circle.fill" << int(Tint::green) << false;
    QTest::newRow("read only") << item("/a", Status::readOnly) << "Read only"
                               << "lock.circle" << int(Tint::yellow) << true;
    QTest::newRow("blocked") << item("/a", Status::blocked) << "Requires Mac preflight"
                             << "exclamationmark.triangle.fill" << int(Tint::orange) << true;
    // A grant needs an existing folder, so a missing path and, in the next row, a plain file offer
    // none even though hasGrant is false.
    QTest::newRow("missing") << item("/a", Status::missing, false, false) << "Missing"
                             << "xmark.circle.fill" << int(Tint::red) << false;
    QTest::newRow("a file") << item("/a", Status::notDirectory, true, false) << "Not a folder"
                            << "xmark.circle.fill" << int(Tint::red) << false;
  }
  void badgesAndGrants() {
    QFETCH(HostPermissionPreflightItem, folder);
    QFETCH(QString, title);
    QFETCH(QString, symbol);
    QFETCH(int, tint);
    QFETCH(bool, grantOffered);
    // The tint is turned back from int to the enum here so that title, symbol and tint can be
    // compared as one value.
    QCOMPARE(window::statusBadge(folder.status), (window::Decorated{title, symbol, Tint(tint)}));
    QCOMPARE(window::offersGrant(folder), grantOffered);
  }

  void rowsFindTheirItemByExactPath() {
    // The first entry differs from the wanted path only by its trailing slash and must be passed
    // over. The last two share the same path, and the earlier one, with status ready, has to win.
    const std::vector<HostPermissionPreflightItem> items{item("/p/app/", Status::missing),
                                                         item("/p/app", Status::ready),
                                                         item("/p/app", Status::blocked)};
    QCOMPARE(window::preflightItemFor(items, "/p/app")->status, Status::ready);
    // A path without an item yields a null pointer, so callers have to check before reading a
    // status.
    QCOMPARE(window::preflightItemFor(items, "/p/x"), nullptr);
  }

  void folderPicks_data() {
    QTest::addColumn<QStringList>("pinned");
    QTest::addColumn<QStringList>("picked");
    QTest::addColumn<QStringList>("result");
    // New folders go behind the pinned ones in the order they were picked: "/z" stays ahead of
    // "/b", with no sorting.
    QTest::newRow("three new, chooser order") << QStringList{"/a"} << QStringList{"/z", "/b", "/m"}
                                              << QStringList{"/a", "/z", "/b", "/m"};
    QTest::newRow("already pinned adds nothing")
        << QStringList{"/a", "/b"} << QStringList{"/b"} << QStringList{"/a", "/b"};
    // Paths are compared as text, without normalising, so "/a/" counts as new beside "/a". This
    // matches the exact-path lookup of the preflight items.
    QTest::newRow("same text only")
        << QStringList{"/a"} << QStringList{"/a/", "/a"} << QStringList{"/a", "/a/"};
    // Each pick is also checked against those added just before it, not only against the folders
    // pinned at the start.
    QTest::newRow("duplicates within one pick")
        << QStringList{} << QStringList{"/c", "/c"} << QStringList{"/c"};
    // A cancelled chooser arrives as an empty pick and leaves the pinned list unchanged.
    QTest::newRow("cancelled") << QStringList{"/a"} << QStringList{} << QStringList{"/a"};
  }
  void folderPicks() {
    QFETCH(QStringList, pinned);
    QFETCH(QStringList, picked);
    QFETCH(QStringList, result);
    QCOMPARE(window::withPickedFolders(pinned, picked), result);
  }

  void folderListRules() {
    // Removal takes out every entry equal to the path, not just the first: both "/a" entries go
    // and "/b" remains.
    QCOMPARE(window::withoutFolder({"/a", "/b", "/a"}, "/a"), QStringList{"/b"});
    QVERIFY(!window::checkAccessEnabled({}));
    QVERIFY(!window::showsClearAll({}));
    QVERIFY(window::checkAccessEnabled({"/a"}));
    QVERIFY(window::showsClearAll({"/a"}));
    QCOMPARE(window::folderChooserMessage(),
             "Choose one or more folder shortcuts. Wendloft Host can still open folders from the "
             "iPad.");
  }

  void folderNames_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "/home/me/Projects/app"
                           << "app";
    // A trailing slash must not produce an empty name; the last non-empty part counts.
    QTest::newRow("trailing slash") << "/home/me/app/"
                                    << "app";
    // The root has no last part, so the path itself serves as its name.
    QTest::newRow("root") << "/"
                          << "/";
    QTest::newRow("relative") << "app"
                              << "app";
  }
  void folderNames() {
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(window::folderName(path), name);
  }

  void connectionRules() {
    QCOMPARE(window::modeDescription(HostingMode::lan),
             "iPad connects directly on LAN or through your ngrok tunnel.");
    QCOMPARE(window::modeDescription(HostingMode::relay),
             "Routes through the configured relay so the iPad works from anywhere.");
    QCOMPARE(window::relayVersionDescription(HostRelayVersion::goV1),
             "Go relay service. Uses the v1 forwarding path.");
    QCOMPARE(window::relayVersionDescription(HostRelayVersion::elixirV2),
             "Elixir relay service. Uses the v2 resume-aware path.");
    QVERIFY(window::showsRelayFields(HostingMode::relay) &&
            !window::showsRelayFields(HostingMode::lan));
    QVERIFY(window::showsRelaySessionRow(HostingMode::relay) &&
            !window::showsRelaySessionRow(HostingMode::lan));
    // The tunnel listens on loopback: the bind-all switch is off limits and the token field shows.
    QVERIFY(!window::bindAllEnabled(true) && window::showsAuthtokenField(true));
    // The tunnel switch drives both results in opposite directions: with it off, bind-all can be
    // changed and the token field is hidden.
    QVERIFY(window::bindAllEnabled(false) && !window::showsAuthtokenField(false));
    // An empty credential means none has been created yet, so the row shows a hint in place of a
    // blank value.
    QCOMPARE(window::credentialValueText(""), "Created on start");
    QCOMPARE(window::credentialValueText("host_1"), "host_1");
    QCOMPARE(window::loginItemFailure("no autostart folder"),
             "Login item update failed: no autostart folder");
  }

  void elision_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("shown");
    // Text exactly as long as the budget is returned whole; cutting starts only above it.
    QTest::newRow("fits") << "abcdef" << 6 << "abcdef";
    // The ellipsis counts towards the budget. Of 6 characters 5 remain for text, and the odd one
    // goes to the front: "abc" and "ij". With a budget of 5, 4 remain and split evenly into "ab"
    // and "ij".
    QTest::newRow("cut in the middle") << "abcdefghij" << 6 << "abc…ij";
    QTest::newRow("odd budget") << "abcdefghij" << 5 << "ab…ij";
    // A budget of 1 leaves room for the ellipsis alone, and 0 gives an empty string, so the result
    // never exceeds the budget in these rows.
    QTest::newRow("one") << "abcdef" << 1 << "…";
    QTest::newRow("zero") << "abcdef" << 0 << "";
  }
  void elision() {
    QFETCH(QString, text);
    QFETCH(int, maxChars);
    QFETCH(QString, shown);
    QCOMPARE(window::elideMiddle(text, maxChars), shown);
  }

  void logLineColours_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("error");
    QTest::newRow("ERROR: bind failed") << "ERROR: bind failed" << true;
    QTest::newRow("no problems") << "no problems" << false;
    // The check is a plain substring search: "terrors" contains "error" and counts. Together with
    // the uppercase row above, this shows that both spellings match.
    QTest::newRow("inside a word") << "terrors ahead" << true;
    QTest::newRow("empty") << "" << false;
  }
  void logLineColours() {
    QFETCH(QString, line);
    QFETCH(bool, error);
    QCOMPARE(window::isErrorLine(line), error);
  }

  // The autostart entry's Exec line survives the desktop entry's two rounds of unescaping.
  void autostartEntries_data() {
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QString>("exec");
    // The path is put in double quotes even when it has no special characters, so the space in the
    // next row needs no extra escaping.
    QTest::newRow("plain") << "/usr/bin/wendloft-host"
                           << "Exec=\"/usr/bin/wendloft-host\"";
    QTest::newRow("space") << "/opt/Wendloft Host/wendloft-host"
                           << "Exec=\"/opt/Wendloft Host/wendloft-host\"";
    // Quoting puts one backslash before the quote, dollar sign and backtick, and the entry's
    // string escaping then doubles it. The file thus holds two backslashes before each of them;
    // the C++ literal doubles them once more.
    QTest::newRow("shell characters") << "/opt/a\"b$c`d/host"
                                      << "Exec=\"/opt/a\\\\\"b\\\\$c\\\\`d/host\"";
    // A single percent sign starts a field code in an Exec line, so a literal one has to be
    // written twice.
    QTest::newRow("percent") << "/opt/100%/host"
                             << "Exec=\"/opt/100%%/host\"";
    // One backslash in the path becomes two by quoting and four by string escaping, which the C++
    // literal spells as eight.
    QTest::newRow("backslash") << "/opt/a\\b/host"
                               << "Exec=\"/opt/a\\\\\\\\b/host\"";
  }
  void autostartEntries() {
    QFETCH(QString, executable);
    QFETCH(QString, exec);
    QTemporaryDir folder;
    // The temporary directory exists, but its "autostart" subfolder doesn't, so enabling the item
    // also has to create the folder. The temporary directory is deleted with its contents when the
    // slot ends.
    XdgAutostartLoginItem item(executable, folder.filePath("autostart"));
    // The result of setEnabled tests true on failure, hence the negation: nothing returned means
    // it worked.
    QVERIFY(!item.setEnabled(true));
    const QString text = test::readFile(item.entryPath());
    // The file is split so that the Exec line must match as a whole line; a mere substring check
    // would accept extra text around it. On failure the whole entry is printed.
    QVERIFY2(text.split('\n').contains(exec), qPrintable(text));
    QVERIFY(text.startsWith("[Desktop Entry]\n"));
    // Removing twice is no failure: the user's choice is already the system's state.
    QVERIFY(!item.setEnabled(false));
    QVERIFY(!QFile::exists(item.entryPath()));
    QVERIFY(!item.setEnabled(false));
  }

  void copyButton() {
    QCOMPARE(window::copyButtonText(false), "Copy link");
    QCOMPARE(window::copyButtonSymbol(false), "doc.on.doc");
    QCOMPARE(window::copyButtonText(true), "Copied");
    QCOMPARE(window::copyButtonSymbol(true), "checkmark");
  }
};

}  // namespace wendloft::host

// Q_DECLARE_METATYPE has to stand outside any namespace, so the types are spelled out in full.
// They are the project types used as table columns; a new one needs to be default-constructible
// and copyable to travel through QFETCH.
Q_DECLARE_METATYPE(wendloft::host::AgentRunState)
Q_DECLARE_METATYPE(wendloft::host::window::ViewInputs)
Q_DECLARE_METATYPE(wendloft::host::HostPermissionPreflightItem)
Q_DECLARE_METATYPE(std::vector<wendloft::host::HostPermissionPreflightItem>)

int main(int argc, char** argv) {
  return wendloft::host::test::runSuite<wendloft::host::HostWindowTextTests>(argc, argv);
}

#include "host_window_text_tests.moc"
