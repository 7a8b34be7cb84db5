// Preferences and pairing credentials against a real Secret Service (the private keyring of
// tools/with-test-keyring.sh) and the real settings file.
#include <QFile>
#include <QSettings>
#include <QTest>

#include "credential_store.h"
#include "host_build_config.h"
#include "host_preferences.h"
#include "host_test_support.h"

namespace wendloft::host {

// Checks what HostPreferences and HostCredentialStore leave behind in the settings file and the
// keychain, mostly by writing through one object and reading through a fresh one. init() empties
// both places before each test and each data row, so a test starts as on a first launch. Tests for
// damaged state either write the settings file by hand before opening it, or change a stored value
// behind the store's back and ask again. Secrets are expected in the keychain alone, with the
// settings file holding the remaining metadata.
class HostStoreTests : public QObject {
  Q_OBJECT
 private:
  // One store serves the whole suite, so items outlive a test until init() removes them.
  KeychainSecretStore secrets_;

  static void clearSettings() {
    QSettings settings;
    settings.clear();
    settings.sync();
  }
  // Removing an account that is not there also counts as ok, so this works on an empty keyring as
  // well.
  void clearKeychain() {
    HostCredentialStore store(*std::make_unique<QSettings>(), secrets_);
    for (const char* account :
         {HostCredentialStore::kTokenAccount, HostCredentialStore::kRelayTokenAccount,
          HostCredentialStore::kPairingNonceAccount}) {
      QVERIFY(secrets_.remove(store.service(), account).ok());
    }
  }
  // Writes a settings file by hand, as a user with an editor would.
  static void writeSettingsFile(const QByteArray& text) {
    // The file is closed when this function returns, so a QSettings made afterwards parses the
    // complete text.
    QFile file(test::settingsFilePath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  }

 private slots:
  void init() {
    clearSettings();
    clearKeychain();
    // The ngrok token is kept apart from the three pairing accounts and needs its own reset.
    HostNgrokTokenStore(secrets_).save("");
  }

  void keychainIsTheRealOne() {
    QVERIFY(secrets_.write("wendloft.test", "probe", "value").ok());
    const SecretResult read = secrets_.read("wendloft.test", "probe");
    QVERIFY2(read.ok(), qPrintable(read.error));
    QCOMPARE(read.data, QByteArray("value"));
    QVERIFY(secrets_.remove("wendloft.test", "probe").ok());
    // After removal the item reads as notFound, which is not a failure of the keychain. Removing
    // it a second time is still ok, and neither case sets an unavailable reason.
    QCOMPARE(secrets_.read("wendloft.test", "probe").status, SecretResult::Status::notFound);
    QVERIFY(secrets_.remove("wendloft.test", "probe").ok());
    QVERIFY(!secrets_.unavailableReason());
    // Stores made one after another (the app makes one, tests and tools more) are all answered.
    for (const char* value : {"first", "second"}) {
      KeychainSecretStore store;
      QVERIFY(store.write("wendloft.test", "probe", value).ok());
      QCOMPARE(store.read("wendloft.test", "probe").data, QByteArray(value));
      QVERIFY(!store.unavailableReason());
    }
  }

  void firstLaunchDefaults() {
    QSettings settings;
    HostNgrokTokenStore tokens(secrets_);
    HostPreferences preferences(settings, tokens);
    QCOMPARE(preferences.mode(), HostingMode::lan);
    QCOMPARE(preferences.lanPort(), 8765);
    QVERIFY(preferences.lanBindAll());
    QVERIFY(!preferences.ngrokTunnelEnabled());
    QCOMPARE(preferences.ngrokAuthtoken(), QString());
    QCOMPARE(preferences.relayVersion(), HostRelayVersion::elixirV2);
    QCOMPARE(preferences.relayURL(), QString(build::kRelayV2URL));
    QVERIFY(!preferences.startHostingOnLaunch());
    QVERIFY(!preferences.openAtLogin());
    QVERIFY(preferences.keepRelayOnline());
    QVERIFY(preferences.workspaces().isEmpty());
    // QSettings objects on the same file share their data within a process, so this one sees
    // without a sync what building the preferences stored: the relay URL and version are written
    // out even when both are defaults.
    QSettings reread;
    QCOMPARE(reread.value(keys::kRelayURL).toString(), QString(build::kRelayV2URL));
    QCOMPARE(reread.value(keys::kRelayVersion).toString(), "elixirV2");
  }

  void storedValuesReadBack_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("relayURL");
    QTest::addColumn<QString>("relayVersion");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("relayMode");
    const QByteArray v1 = QByteArray("WendloftHost.relayURL=") + build::kRelayV1URL + "\n";
    // The stored version decides. The URL is the default of v1, so it counts as not chosen by the
    // user and becomes the default of v2.
    QTest::newRow("v1 default host under stored v2")
        << "[General]\n" + v1 + "WendloftHost.relayVersion=elixirV2\n"
        << QString(build::kRelayV2URL) << "elixirV2" << 8765 << false;
    // Without a stored version this URL leads to elixirV2, and the text stays exactly as written,
    // capital letter included.
    QTest::newRow("custom URL stays, version inferred")
        << QByteArray("[General]\nWendloftHost.relayURL=wss://Elixir.mine.example/r\n")
        << "wss://Elixir.mine.example/r"
        << "elixirV2" << 8765 << false;
    // A stored version is not overruled by the URL: goV1 stays although the path contains v2.
    QTest::newRow("custom URL, stored v1")
        << QByteArray(
               "[General]\nWendloftHost.relayURL=wss://mine.example/relay/v2/x\n"
               "WendloftHost.relayVersion=goV1\n")
        << "wss://mine.example/relay/v2/x"
        << "goV1" << 8765 << false;
    // Mode text is matched with its case, so Relay does not select relay mode and LAN remains,
    // while the port text 9000 is read as a number.
    QTest::newRow("mode in other case, port as whole number")
        << QByteArray("[General]\nWendloftHost.mode=Relay\nWendloftHost.lanPort=9000\n")
        << QString(build::kRelayV2URL) << "elixirV2" << 9000 << false;
    // 9000.5 is not cut down to 9000; the port goes back to 8765. The lower-case mode next to it
    // is still accepted.
    QTest::newRow("relay mode, port not a whole number")
        << QByteArray("[General]\nWendloftHost.mode=relay\nWendloftHost.lanPort=9000.5\n")
        << QString(build::kRelayV2URL) << "elixirV2" << 8765 << true;
    // A bad value falls back by itself: eighty gives port 8765 and v3 gives elixirV2. The broken
    // lines at the end do not stop the load.
    QTest::newRow("nonsense everywhere")
        << QByteArray(
               "[General]\nWendloftHost.mode=@Variant(\\0\\0\\0\\x7f)\n"
               "WendloftHost.lanPort=eighty\nWendloftHost.lanBindAll=yes\n"
               "WendloftHost.relayVersion=v3\nWendloftHost.workspaces=@Invalid()\n"
               "WendloftHost.keepRelayOnline=1\n\x01\x02garbage\xff\n[[[\n")
        << QString(build::kRelayV2URL) << "elixirV2" << 8765 << false;
  }
  void storedValuesReadBack() {
    QFETCH(QByteArray, file);
    QFETCH(QString, relayURL);
    QFETCH(QString, relayVersion);
    QFETCH(int, port);
    QFETCH(bool, relayMode);
    // Has to come before the QSettings below, which reads the file when it is made.
    writeSettingsFile(file);
    QSettings settings;
    HostNgrokTokenStore tokens(secrets_);
    HostPreferences preferences(settings, tokens);
    QCOMPARE(preferences.relayURL(), relayURL);
    QCOMPARE(rawText(preferences.relayVersion()), relayVersion);
    QCOMPARE(preferences.lanPort(), port);
    QCOMPARE(preferences.mode() == HostingMode::relay, relayMode);
    QVERIFY(preferences.lanBindAll());
    QVERIFY(preferences.keepRelayOnline());
    // The URL and version settled on while loading are also stored, so the next launch finds a
    // matching pair.
    QSettings reread;
    QCOMPARE(reread.value(keys::kRelayURL).toString(), relayURL);
    QCOMPARE(reread.value(keys::kRelayVersion).toString(), relayVersion);
  }

  void writesPersistAtOnce() {
    {
      QSettings settings;
      HostNgrokTokenStore tokens(secrets_);
      HostPreferences preferences(settings, tokens);
      // The settings format separates list entries with commas, so a path containing one would
      // come back as two if it were not quoted.
      preferences.setWorkspaces({"/one, with comma", "/two"});
      preferences.setMode(HostingMode::relay);
      preferences.setLanPort(9100);
      preferences.setLanBindAll(false);
      preferences.setStartHostingOnLaunch(true);
      preferences.setKeepRelayOnline(false);
      preferences.setRelayVersion(HostRelayVersion::goV1);
      preferences.setRelayURL("wss://mine.example/relay");
    }
    // The first set of objects is gone by now, so these values can come only from storage and not
    // from a member kept in memory.
    QSettings settings;
    HostNgrokTokenStore tokens(secrets_);
    HostPreferences preferences(settings, tokens);
    QCOMPARE(preferences.workspaces(), (QStringList{"/one, with comma", "/two"}));
    QCOMPARE(preferences.mode(), HostingMode::relay);
    QCOMPARE(preferences.lanPort(), 9100);
    QVERIFY(!preferences.lanBindAll());
    QVERIFY(preferences.startHostingOnLaunch());
    QVERIFY(!preferences.keepRelayOnline());
    QCOMPARE(preferences.relayVersion(), HostRelayVersion::goV1);
    QCOMPARE(preferences.relayURL(), "wss://mine.example/relay");
    // The shorter list has to replace the longer one entirely, with no trace of /two.
    preferences.setWorkspaces({"/only"});
    QSettings reread;
    HostPreferences again(reread, tokens);
    QCOMPARE(again.workspaces(), QStringList{"/only"});
  }

  void ngrokTokenLivesInTheKeychain() {
    QSettings settings;
    HostNgrokTokenStore tokens(secrets_);
    HostPreferences preferences(settings, tokens);
    // Space around a pasted token is trimmed before it is stored, and the capital letters stay.
    preferences.setNgrokAuthtoken("  2abcNgrokSecret \n");
    QCOMPARE(tokens.read(), "2abcNgrokSecret");
    QVERIFY(!test::readFile(test::settingsFilePath()).contains("NgrokSecret"));
    // A token of nothing but white space trims to empty, and that removes the keychain item
    // instead of storing an empty one.
    preferences.setNgrokAuthtoken(" \t\n ");
    QCOMPARE(secrets_.read(tokens.service(), HostNgrokTokenStore::kTokenAccount).status,
             SecretResult::Status::notFound);
    QCOMPARE(HostPreferences(settings, tokens).ngrokAuthtoken(), QString());
    // These two bytes are not valid UTF-8. A stored token that cannot be decoded counts as no
    // token.
    QVERIFY(secrets_.write(tokens.service(), HostNgrokTokenStore::kTokenAccount, "\xff\xfe").ok());
    QCOMPARE(HostPreferences(settings, tokens).ngrokAuthtoken(), QString());
  }

  void credentialsAreMadeOnceAndKept() {
    QSettings settings;
    HostCredentialStore store(settings, secrets_);
    const HostCredentials made = store.current(HostRelayVersion::elixirV2);
    QVERIFY(made.hostId.startsWith("host_"));
    // 27 characters are the 5 of host_ plus 22 more.
    QCOMPARE(made.hostId.size(), 27);
    QCOMPARE(made.hostToken.size(), 43);
    QCOMPARE(made.relayToken.size(), 43);
    QCOMPARE(made.pairingNonce.size(), 43);
    QCOMPARE(made.relaySessionId.size(), 36);
    // Equal to its own lower-case form, so the ID contains no capital letters.
    QCOMPARE(made.relaySessionId, made.relaySessionId.toLower());
    // Newly made credentials have not been rotated yet, so both times are the same.
    QCOMPARE(made.createdAt, made.rotatedAt);
    QCOMPARE(store.current(HostRelayVersion::elixirV2), made);

    const QString file = test::readFile(test::settingsFilePath());
    for (const QString& secret : {made.hostToken, made.relayToken, made.pairingNonce}) {
      QVERIFY2(!file.contains(secret), "a secret reached the settings file");
    }
    const QString metadata = settings.value(HostCredentialStore::kMetadataKey).toString();
    // Pins the order of the fields and shows the three secrets written as empty strings. The
    // comparison stops at createdAt because the times differ from run to run.
    QVERIFY(metadata.startsWith("{\"hostId\":\"" + made.hostId +
                                "\",\"hostToken\":\"\",\"relayToken\":\"\",\"relaySessionId\":\"" +
                                made.relaySessionId +
                                "\",\"pairingNonce\":\"\",\"relayVersion\":\"elixirV2\","
                                "\"createdAt\":"));
  }

  // Which keychain items are lost, and what the next load makes of it.
  void lostSecrets_data() {
    QTest::addColumn<QStringList>("lost");
    QTest::addColumn<bool>("sameIdentity");
    QTest::addColumn<bool>("sameRelayToken");
    QTest::addColumn<bool>("sameNonce");
    // Losing the relay token or the nonce replaces just that item, and the identity stays.
    QTest::newRow("relay token") << QStringList{"relay-token"} << true << false << true;
    QTest::newRow("pairing nonce") << QStringList{"pairing-nonce"} << true << true << false;
    QTest::newRow("both") << QStringList{"relay-token", "pairing-nonce"} << true << false << false;
    // The host token is part of the identity. Without it everything is made anew, including the
    // relay token and nonce that were still in the keychain.
    QTest::newRow("host token") << QStringList{"host-token"} << false << false << false;
  }
  void lostSecrets() {
    QFETCH(QStringList, lost);
    QFETCH(bool, sameIdentity);
    QFETCH(bool, sameRelayToken);
    QFETCH(bool, sameNonce);
    QSettings settings;
    HostCredentialStore store(settings, secrets_);
    const HostCredentials before = store.current(HostRelayVersion::goV1);
    // The items are removed behind the store's back, so the next current() has to look in the
    // keychain again and not answer from a copy.
    for (const QString& account : lost) QVERIFY(secrets_.remove(store.service(), account).ok());
    const HostCredentials after = store.current(HostRelayVersion::goV1);
    // Comparing two truth values checks both directions: an item expected to change fails the test
    // if it stayed the same.
    QCOMPARE(after.hostId == before.hostId, sameIdentity);
    QCOMPARE(after.hostToken == before.hostToken, sameIdentity);
    QCOMPARE(after.relaySessionId == before.relaySessionId, sameIdentity);
    QCOMPARE(after.relayToken == before.relayToken, sameRelayToken);
    QCOMPARE(after.pairingNonce == before.pairingNonce, sameNonce);
    QVERIFY(!after.relayToken.isEmpty());
    QVERIFY(!after.pairingNonce.isEmpty());
    // The repair was saved: a fresh store reads the same.
    QSettings reread;
    QCOMPARE(HostCredentialStore(reread, secrets_).current(HostRelayVersion::goV1), after);
  }

  void relayVersionChangeKeepsTheCredentials() {
    QSettings settings;
    HostCredentialStore store(settings, secrets_);
    const HostCredentials v1 = store.current(HostRelayVersion::goV1);
    HostCredentials v2 = store.current(HostRelayVersion::elixirV2);
    QCOMPARE(v2.relayVersion, HostRelayVersion::elixirV2);
    // Puts back the one field that should differ, so the comparison shows that the rest did not
    // change.
    v2.relayVersion = HostRelayVersion::goV1;
    QCOMPARE(v2, v1);
    // The switch is stored too, not just returned.
    QVERIFY(settings.value(HostCredentialStore::kMetadataKey).toString().contains("elixirV2"));
  }

  void unreadableMetadataMakesNewCredentials_data() {
    QTest::addColumn<QString>("metadata");
    QTest::newRow("not JSON") << "{{{";
    // In this row and the two below, the JSON parses and a single field is unusable, which is
    // enough to reject the whole record.
    QTest::newRow("unknown relay version")
        << "{\"hostId\":\"h\",\"relaySessionId\":\"s\",\"relayVersion\":\"v3\",\"createdAt\":1,"
           "\"rotatedAt\":1}";
    QTest::newRow("missing rotatedAt")
        << "{\"hostId\":\"h\",\"relaySessionId\":\"s\",\"relayVersion\":\"goV1\",\"createdAt\":1}";
    QTest::newRow("hostId not text")
        << "{\"hostId\":5,\"relaySessionId\":\"s\",\"relayVersion\":\"goV1\",\"createdAt\":1,"
           "\"rotatedAt\":1}";
  }
  void unreadableMetadataMakesNewCredentials() {
    QFETCH(QString, metadata);
    QSettings settings;
    HostCredentialStore store(settings, secrets_);
    const HostCredentials before = store.current(HostRelayVersion::goV1);
    settings.setValue(HostCredentialStore::kMetadataKey, metadata);
    // load() reports that nothing usable is there; the call to current() after it makes the
    // replacement. The secrets still in the keychain are not joined to the new identity, so the
    // host token changes as well.
    QVERIFY(!store.load());
    const HostCredentials after = store.current(HostRelayVersion::goV1);
    QVERIFY(after.hostId != before.hostId);
    QVERIFY(after.hostToken != before.hostToken);
  }

  void metadataRoundTrip() {
    HostCredentials credentials = HostCredentialStore::make(HostRelayVersion::goV1);
    const auto parsed =
        HostCredentialStore::parseMetadata(HostCredentialStore::metadataJSON(credentials).toUtf8());
    QVERIFY(parsed);
    QCOMPARE(parsed->hostId, credentials.hostId);
    // make() filled the host token, but the metadata text leaves it out, so it is empty after
    // parsing.
    QCOMPARE(parsed->hostToken, QString());
    QCOMPARE(parsed->rotatedAt, credentials.rotatedAt);
    QCOMPARE(parsed->relayVersion, HostRelayVersion::goV1);
  }
};

}  // namespace wendloft::host

int main(int argc, char** argv) {
  // runSuite() checks the environment before it creates the suite, and with it the keychain store
  // the suite holds.
  return wendloft::host::test::runSuite<wendloft::host::HostStoreTests>(argc, argv);
}

#include "host_store_tests.moc"
