// Wendloft Host's window driven as a user drives it (mouse clicks and key presses) over the
// real agent of this build and a private Secret Service: launch start-up, restarts on
// preference changes, the relay URL and tunnel fields, pinned folders and grants, the setup
// link's copy and masking, the login item, Stop without waiting for an agent ignoring SIGTERM,
// keyboard shortcuts, the ngrok alert and the tray menu. The folder choosers and the file
// manager are replaced (no dialog can be answered here); the login item is the real XDG one.
#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "agent_controller.h"
#include "folder_list_view.h"
#include "host_app.h"
#include "host_test_support.h"
#include "setup_link.h"
#include "tray.h"
#include "window_parts.h"

namespace wendloft::host {
namespace {

using Kind = AgentRunState::Kind;

// Drives one window on top of a controller and preferences that init() makes anew for each test
// and data row, and checks both sides: what the widgets show, and what the preferences, the
// controller and the agent process did. Button presses go through click(), which first brings the
// button into view. The agent starts and exits in its own time, so such results are polled, while
// results that must be there at once are checked without waiting. A spy on credentialsChanged
// serves as the count of launches.
bool processAlive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Looks through the query part and returns the first match. A key without a value gives an empty
// string and a missing key gives <absent>, so a test can tell the two apart.
QString linkValue(const QString& link, const QString& key) {
  for (const auto& item : query::parse(link.mid(link.indexOf('?') + 1))) {
    if (item.name == key) return item.value.value_or(QString());
  }
  return "<absent>";
}

// What a preference-changing control does, by the user's hand.
enum class Change { port, bindAll, mode, ngrok, relayVersion };

}  // namespace

class HostWindowTests : public QObject {
  Q_OBJECT
 private:
  // Shared by all tests, so what they store in the keyring stays until it is cleared; init() does
  // that for the ngrok token.
  KeychainSecretStore secrets_;
  // The order of these members matters: they are destroyed from the last to the first, so the app
  // goes before the controller and preferences it refers to, and those go before the settings.
  std::unique_ptr<QSettings> settings_;
  std::unique_ptr<HostNgrokTokenStore> tokens_;
  std::unique_ptr<HostPreferences> preferences_;
  std::unique_ptr<HostAgentController> controller_;
  std::unique_ptr<ui::HostApp> app_;
  QStringList picks_;     // what the folder chooser answers
  QStringList revealed_;  // what was shown in the file manager
  // Empty means the user cancelled the grant chooser.
  std::optional<QString> grantPick_;
  QString autostartFolder_;

  ui::HostWindow& window() { return app_->window(); }
  // Both the type and the object name have to match. A missing widget ends the whole run with its
  // name, since going on would use a null pointer.
  template <typename T>
  T* find(const char* name) {
    T* widget = window().findChild<T*>(name);
    if (widget == nullptr) qFatal("no widget %s", name);
    return widget;
  }
  void click(QAbstractButton* button) {
    // The click lands where the button is on the screen: let its layout settle and scroll it
    // into view first.
    QCoreApplication::processEvents();
    // Walks up through all parents, so a button inside nested scroll areas is brought into view in
    // each of them.
    for (QWidget* up = button->parentWidget(); up != nullptr; up = up->parentWidget()) {
      if (auto* area = qobject_cast<QScrollArea*>(up)) area->ensureWidgetVisible(button);
    }
    QCoreApplication::processEvents();
    // A hidden or disabled button would swallow the click without a word, and the test would fail
    // later in a less obvious place.
    QVERIFY2(button->isVisible() && button->isEnabled(), qPrintable(button->objectName()));
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
  }
  void clickSegment(const char* control, int index) {
    click(find<ui::SegmentedControl>(control)->button(index));
  }

  // Makes the app as main.cpp does, with this test's choosers and login item folder.
  void makeApp() {
    // The old app is destroyed before the new one is built on the same preferences and controller.
    // Tests that set preferences directly call makeApp() again, so that the window is built from
    // them.
    app_.reset();
    ui::WindowPlatform platform;
    // The choosers read their answers when they are called, so a test can set picks_ or grantPick_
    // after the window is up.
    platform.chooseFolders = [this](QWidget*) { return picks_; };
    platform.chooseGrantFolder = [this](QWidget*, const FolderAccessPlatform::ChooserRequest&) {
      return grantPick_;
    };
    platform.reveal = [this](const QString& path) { revealed_ << path; };
    // The program path is made up and ends up as text in the desktop entry; the entry itself is
    // written into the test's autostart folder.
    platform.loginItem =
        std::make_unique<XdgAutostartLoginItem>("/opt/wendloft/wendloft-host", autostartFolder_);
    app_ = std::make_unique<ui::HostApp>(*qApp, *preferences_, *controller_, std::move(platform));
  }
  void showWindow() {
    app_->showWindow();
    // The window has to be on the screen before simulated clicks can reach its widgets.
    QVERIFY(QTest::qWaitForWindowExposed(&window()));
  }
  void startHostingByClick() {
    click(find<QPushButton>("startHosting"));
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == Kind::running, 20000);
  }
  QStringList pinnedRows() {
    QStringList paths;
    for (QFrame* row : window().findChildren<QFrame*>("folderRow")) {
      // Counts the rows a user can see; a row that is hidden is left out.
      if (row->isVisible()) paths << row->property("path").toString();
    }
    return paths;
  }
  // Returns the first visible row for the path, or null if there is none. Look the row up again
  // after the list changes, because a row kept from before may be gone.
  QFrame* rowFor(const QString& path) {
    for (QFrame* row : window().findChildren<QFrame*>("folderRow")) {
      if (row->isVisible() && row->property("path").toString() == path) return row;
    }
    return nullptr;
  }

 private slots:
  void init() {
    // Comes before HostPreferences is built, which reads the stored values.
    QSettings().clear();
    settings_ = std::make_unique<QSettings>();
    tokens_ = std::make_unique<HostNgrokTokenStore>(secrets_);
    tokens_->save("");
    preferences_ = std::make_unique<HostPreferences>(*settings_, *tokens_);
    preferences_->setLanPort(test::freePort());
    // Listening on all interfaces is on by default. Off, the agent stays on loopback, and tests
    // that click the switch turn it on.
    preferences_->setLanBindAll(false);
    preferences_->setKeepRelayOnline(false);
    // A relay that refuses at once, so relay mode never waits on a network.
    preferences_->setRelayURL("ws://127.0.0.1:1/relay/v2");
    controller_ = std::make_unique<HostAgentController>(*settings_, secrets_);
    autostartFolder_ = qEnvironmentVariable("XDG_CONFIG_HOME") + "/autostart";
    // Removes a desktop entry left by an earlier test, so the login item starts switched off.
    QDir(autostartFolder_).removeRecursively();
    picks_.clear();
    revealed_.clear();
    grantPick_.reset();
    // Some tests set this variable for the whole process, and agents started later would still see
    // it.
    qunsetenv("WENDLOFT_STANDIN_MODE");
    makeApp();
  }
  void cleanup() {
    // Users go before what they use: the window first, then the controller, then the preferences.
    // init() afterwards replaces the settings and token store, which by then nothing refers to.
    app_.reset();
    controller_.reset();
    preferences_.reset();
  }

  void launchStartup_data() {
    QTest::addColumn<bool>("startOnLaunch");
    QTest::newRow("start hosting on launch") << true;
    QTest::newRow("only the preflight") << false;
  }
  void launchStartup() {
    QFETCH(bool, startOnLaunch);
    QTemporaryDir folder;
    preferences_->setWorkspaces({folder.path()});
    preferences_->setStartHostingOnLaunch(startOnLaunch);
    makeApp();
    // Created before the window is shown, because the launch work begins with that first showing
    // and its signal would otherwise be missed.
    QSignalSpy checks(controller_.get(), &HostAgentController::preflightChanged);
    showWindow();
    QVERIFY(checks.count() > 0);
    QCOMPARE(controller_->permissionPreflightItems().size(), size_t{1});
    if (!startOnLaunch) {
      // Nothing signals that no start will come, so the test waits a second and then looks.
      QTest::qWait(1000);
      QCOMPARE(controller_->state().kind, Kind::stopped);
      // A process ID of 0 means that there is no agent.
      QCOMPARE(controller_->agentProcessId(), 0);
      return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == Kind::running, 20000);
    const qint64 pid = controller_->agentProcessId();
    // Closing and opening the window again starts nothing more.
    window().close();
    showWindow();
    QTest::qWait(1000);
    // The same process ID shows that the agent was neither restarted nor joined by a new launch
    // when the window was shown again.
    QCOMPARE(controller_->agentProcessId(), pid);
    QVERIFY(app_->didRunLaunchStartup());
  }

  void quittingStopsTheAgentFirst() {
    showWindow();
    startHostingByClick();
    const qint64 pid = controller_->agentProcessId();
    QVERIFY(processAlive(pid));
    // What the application's quit and the session's end run.
    app_->stopForQuit();
    // Checked without waiting: the agent has to be gone by the time stopForQuit() returns. A
    // process that has exited but was not yet collected by its parent would still count as alive
    // here.
    QVERIFY(!processAlive(pid));
    QCOMPARE(controller_->state().kind, Kind::stopped);
  }

  void preferenceChangesRestartOnlyARunningAgent_data() {
    QTest::addColumn<int>("change");
    QTest::addColumn<bool>("running");
    const std::pair<const char*, Change> changes[] = {{"port", Change::port},
                                                      {"bind-all", Change::bindAll},
                                                      {"mode", Change::mode},
                                                      {"ngrok switch", Change::ngrok},
                                                      {"relay version", Change::relayVersion}};
    // Two rows for each of the five changes. The change travels as an int, since a data column
    // needs a type known to Qt's meta-type system.
    for (const auto& [name, change] : changes) {
      QTest::addRow("%s while running", name) << int(change) << true;
      QTest::addRow("%s while stopped", name) << int(change) << false;
    }
  }
  void preferenceChangesRestartOnlyARunningAgent() {
    QFETCH(int, change);
    QFETCH(bool, running);
    // click() refuses hidden controls, and the relay version is chosen in relay mode, so the mode
    // is set before the window is built.
    if (Change(change) == Change::relayVersion) preferences_->setMode(HostingMode::relay);
    makeApp();
    showWindow();
    if (running) startHostingByClick();
    const qint64 before = controller_->agentProcessId();
    // Created after the first start, so it counts just the launches that the change causes.
    QSignalSpy launches(controller_.get(), &HostAgentController::credentialsChanged);
    const int newPort = test::freePort();
    switch (Change(change)) {
      case Change::port: {
        auto* edit = find<QSpinBox>("port")->findChild<QLineEdit*>();
        edit->setFocus();
        // Selects the old number so that typing replaces it; otherwise the new digits would be
        // added to it.
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(edit, QString::number(newPort));
        // Return commits the typed number.
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(preferences_->lanPort(), newPort);
        break;
      }
      case Change::bindAll:
        click(find<QCheckBox>("bindAll"));
        QVERIFY(preferences_->lanBindAll());
        break;
      case Change::mode:
        // Segment 1 is relay; the mode starts as LAN, so this click is a real change.
        clickSegment("mode", 1);
        QCOMPARE(preferences_->mode(), HostingMode::relay);
        break;
      case Change::ngrok:
        click(find<QCheckBox>("ngrokTunnel"));
        QVERIFY(preferences_->ngrokTunnelEnabled());
        break;
      case Change::relayVersion:
        // Segment 0 is goV1. The default is elixirV2, so this click changes the version.
        clickSegment("relayVersion", 0);
        QCOMPARE(preferences_->relayVersion(), HostRelayVersion::goV1);
        break;
    }
    // Stored at once, whatever the agent does.
    settings_->sync();
    // Leaves time for a restart that is put off for a moment. For a stopped agent this wait is
    // what gives the zero counts below their meaning.
    QTest::qWait(1500);
    if (!running) {
      QCOMPARE(launches.count(), 0);
      QCOMPARE(controller_->agentProcessId(), 0);
      return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(launches.count(), 1, 20000);
    // The new agent is launched and the old process has ended, so the two do not compete for the
    // port.
    QVERIFY(!processAlive(before));
    // One more second makes sure that a single change does not lead to a second restart.
    QTest::qWait(1000);
    QCOMPARE(launches.count(), 1);
  }

  void relayURLEditsWaitForReturn() {
    preferences_->setMode(HostingMode::relay);
    makeApp();
    showWindow();
    auto* note = find<QLabel>("relayURLNote");
    QVERIFY(!note->isVisible());
    startHostingByClick();
    // The note appears once an agent is running, since that is when an edit needs Return to take
    // effect.
    QVERIFY(note->isVisible());
    QSignalSpy launches(controller_.get(), &HostAgentController::credentialsChanged);
    auto* url = find<QLineEdit>("relayURL");
    url->setFocus();
    QTest::keyClick(url, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(url, "ws://127.0.0.1:2/relay/v2");
    // Typing is stored at once, yet the running agent keeps the old URL until Return; the launch
    // count below stays at 0.
    QCOMPARE(preferences_->relayURL(), "ws://127.0.0.1:2/relay/v2");
    QTest::qWait(1000);
    QCOMPARE(launches.count(), 0);
    QTest::keyClick(url, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(launches.count(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == Kind::running, 20000);
    // The new link has to carry the edited address. %3A is an encoded colon, so the first test
    // finds the port in encoded text and the second finds it in the decoded endpoint.
    QVERIFY(controller_->setupLink()->contains("127.0.0.1%3A2") ||
            linkValue(*controller_->setupLink(), "endpoint").startsWith("ws://127.0.0.1:2/"));
  }

  void relayVersionReplacesACustomURL_data() {
    QTest::addColumn<int>("segment");
    QTest::addColumn<QString>("url");
    QTest::newRow("to v1") << 0 << defaultRelayURL(HostRelayVersion::goV1);
    QTest::newRow("to v2") << 1 << defaultRelayURL(HostRelayVersion::elixirV2);
  }
  void relayVersionReplacesACustomURL() {
    QFETCH(int, segment);
    QFETCH(QString, url);
    preferences_->setMode(HostingMode::relay);
    // Starts from the other version, so the click is a change: segment 0 leads to goV1 and
    // therefore begins at elixirV2.
    preferences_->setRelayVersion(segment == 0 ? HostRelayVersion::elixirV2
                                               : HostRelayVersion::goV1);
    preferences_->setRelayURL("wss://my-relay.example/custom");
    makeApp();
    showWindow();
    clickSegment("relayVersion", segment);
    // Switching the version discards even a custom URL and puts in the default of the new version,
    // in the preference and in the field alike.
    QCOMPARE(preferences_->relayURL(), url);
    QCOMPARE(find<QLineEdit>("relayURL")->text(), url);
  }

  void theTunnelSwitch() {
    showWindow();
    QVERIFY(!find<QLineEdit>("ngrokAuthtoken")->isVisible());
    QVERIFY(!find<ui::LabeledValue>("tunnelRow")->isVisible());
    // Switched on first, so that the checks after the tunnel is enabled can show the box greyed
    // out with its stored value still on.
    click(find<QCheckBox>("bindAll"));
    QVERIFY(preferences_->lanBindAll());
    click(find<QCheckBox>("ngrokTunnel"));
    QVERIFY(!find<QCheckBox>("bindAll")->isEnabled());
    QVERIFY(preferences_->lanBindAll());
    auto* token = find<QLineEdit>("ngrokAuthtoken");
    QVERIFY(token->isVisible());
    QCOMPARE(token->echoMode(), QLineEdit::Password);
    QTest::keyClicks(token, "tok-123");
    // The token is stored as it is typed, without Return, and goes to the keyring store as well.
    QCOMPARE(preferences_->ngrokAuthtoken(), "tok-123");
    QCOMPARE(tokens_->read(), "tok-123");
    // No ngrok here: the agent's tunnel never comes up, and the row tells so once it runs.
    QVERIFY(!find<ui::LabeledValue>("tunnelRow")->isVisible());
    click(find<QPushButton>("startHosting"));
    QTRY_VERIFY_WITH_TIMEOUT(find<ui::LabeledValue>("tunnelRow")->isVisible(), 20000);
    QVERIFY(!find<ui::LabeledValue>("tunnelRow")->value().isEmpty());
  }

  void pickingFolders_data() {
    QTest::addColumn<QStringList>("pinned");
    QTest::addColumn<QStringList>("picked");
    QTest::addColumn<QStringList>("rows");
    // New folders go after the pinned ones in the order the chooser gave them; they are not
    // sorted.
    QTest::newRow("three new, chooser order")
        << QStringList{"/srv/a"} << QStringList{"/srv/z", "/srv/b", "/srv/m"}
        << QStringList{"/srv/a", "/srv/z", "/srv/b", "/srv/m"};
    // Picking a folder that is already pinned neither repeats it nor moves it.
    QTest::newRow("already pinned") << QStringList{"/srv/a", "/srv/b"} << QStringList{"/srv/a"}
                                    << QStringList{"/srv/a", "/srv/b"};
    QTest::newRow("cancelled") << QStringList{"/srv/a"} << QStringList{} << QStringList{"/srv/a"};
  }
  void pickingFolders() {
    QFETCH(QStringList, pinned);
    QFETCH(QStringList, picked);
    QFETCH(QStringList, rows);
    preferences_->setWorkspaces(pinned);
    makeApp();
    showWindow();
    picks_ = picked;
    click(find<QPushButton>("pinFolder"));
    // The preference changes within the click, but the rows may be rebuilt a little later, so the
    // next check polls.
    QCOMPARE(preferences_->workspaces(), rows);
    QTRY_COMPARE(pinnedRows(), rows);
    // Each pinned folder gets a preflight result, whether or not the path exists.
    QCOMPARE(controller_->permissionPreflightItems().size(), size_t(rows.size()));
  }

  void rowsRevealAndRemove() {
    // /srv/a is in the list twice on purpose.
    preferences_->setWorkspaces({"/srv/a", "/srv/b", "/srv/a"});
    makeApp();
    showWindow();
    click(rowFor("/srv/b")->findChild<QToolButton*>("revealFolder"));
    QCOMPARE(revealed_, QStringList{"/srv/b"});
    click(rowFor("/srv/a")->findChild<QToolButton*>("removeFolder"));
    // Removing works by path: one click takes out both entries for /srv/a and leaves /srv/b.
    QCOMPARE(preferences_->workspaces(), QStringList{"/srv/b"});
    QTRY_COMPARE(pinnedRows(), QStringList{"/srv/b"});
    QCOMPARE(controller_->permissionPreflightItems().size(), size_t{1});
    click(find<QPushButton>("clearAll"));
    QVERIFY(preferences_->workspaces().isEmpty());
  }

  void noPinnedFolders() {
    showWindow();
    QVERIFY(find<QLabel>("noFolders")->isVisible());
    // With nothing pinned there is nothing to check, so this button is disabled, while Clear and
    // the summary are hidden altogether.
    QVERIFY(!find<QPushButton>("checkAccess")->isEnabled());
    QVERIFY(!find<QPushButton>("clearAll")->isVisible());
    QVERIFY(!find<ui::SymbolNote>("preflightSummary")->isVisible());
  }

  void badgesSummaryAndGrants() {
    QTemporaryDir home;
    const QString ready = home.filePath("ready");
    const QString blocked = home.filePath("blocked");
    QDir().mkpath(ready);
    QDir().mkpath(blocked);
    QFile file(home.filePath("file.txt"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    // A folder nobody may write, even root; and one made unreadable through the seam, since
    // root reads every folder.
    const QString readOnly = "/proc/self";
    // The controller keeps the probe until cleanup(), after this function's locals are gone, so
    // the path is captured by value.
    controller_->setPreflightProbeForTest([this, blocked](const QString& path) {
      HostPermissionPreflightItem item = preflightItem(path, controller_->permissionGrantStore());
      if (path == blocked) item.status = HostPermissionPreflightStatus::blocked;
      return item;
    });
    struct Expected {
      QString path;
      QString badge;
      // Whether the row offers a grant button.
      bool grant;
    };
    // Permission can be granted for a folder that exists. The missing path and the plain file
    // therefore get a badge but no button.
    const std::vector<Expected> rows = {{ready, "Ready", true},
                                        {readOnly, "Read only", true},
                                        {blocked, "Requires Mac preflight", true},
                                        {home.filePath("gone"), "Missing", false},
                                        {home.filePath("file.txt"), "Not a folder", false}};
    preferences_->setWorkspaces({readOnly});
    makeApp();
    showWindow();
    // Read only alone: a yellow lock and no summary line.
    auto* lock = rowFor(readOnly)->findChild<QLabel*>("statusBadge");
    QCOMPARE(lock->property("symbol").toString(), "lock.circle");
    QCOMPARE(lock->property("tint").toInt(), int(window::Tint::yellow));
    QVERIFY(!find<ui::SymbolNote>("preflightSummary")->isVisible());

    QStringList all;
    for (const Expected& row : rows) all << row.path;
    // This time the preference changes under a window that is already open, which has to rebuild
    // its rows.
    preferences_->setWorkspaces(all);
    QTRY_COMPARE(pinnedRows(), all);
    for (const Expected& row : rows) {
      QFrame* box = rowFor(row.path);
      QCOMPARE(box->findChild<QLabel*>("statusBadge")->accessibleName(), row.badge);
      QCOMPARE(box->findChild<QPushButton*>("grantAccess") != nullptr, row.grant);
    }
    QVERIFY(find<ui::SymbolNote>("preflightSummary")->text().startsWith("Some folders require"));

    // A failed grant leaves a warning; a granted folder loses its button.
    click(rowFor(ready)->findChild<QPushButton*>("grantAccess"));
    // The chooser answered nothing, because init() left grantPick_ empty. Cancelling counts as
    // access not granted.
    QCOMPARE(controller_->readinessWarning().value_or(""), QString(kAccessNotGrantedWarning));
    QVERIFY(find<ui::SymbolNote>("readinessWarning")->isVisible());
    grantPick_ = ready;
    click(rowFor(ready)->findChild<QPushButton*>("grantAccess"));
    // Looks the row up on each try, as the list is rebuilt after the grant and may be without this
    // row for a moment.
    QTRY_VERIFY(rowFor(ready) != nullptr &&
                rowFor(ready)->findChild<QPushButton*>("grantAccess") == nullptr);
    QVERIFY(controller_->permissionGrantStore().has(ready));

    // A login item that works clears the warning the failed grant left.
    click(find<QCheckBox>("openAtLogin"));
    // There is one readiness warning for the whole controller, so a later success elsewhere can
    // clear it.
    QVERIFY(!controller_->readinessWarning());
    QVERIFY(!find<ui::SymbolNote>("readinessWarning")->isVisible());
  }

  void loginItem_data() {
    QTest::addColumn<bool>("folderIsAFile");
    QTest::newRow("entry written and removed") << false;
    QTest::newRow("autostart folder unusable") << true;
  }
  void loginItem() {
    QFETCH(bool, folderIsAFile);
    // A plain file where the folder should be makes writing the entry fail even for root, which
    // folder permissions would not.
    if (folderIsAFile) {
      QDir().mkpath(QFileInfo(autostartFolder_).path());
      QFile blocker(autostartFolder_);
      QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    showWindow();
    const QString entry = autostartFolder_ + "/wendloft-host.desktop";
    auto* box = find<QCheckBox>("openAtLogin");
    click(box);
    // The preference follows the user's click even if the entry could not be written; the failure
    // shows up as a warning.
    QVERIFY(preferences_->openAtLogin());
    QCOMPARE(QFile::exists(entry), !folderIsAFile);
    if (folderIsAFile) {
      QVERIFY(
          controller_->readinessWarning().value_or("").startsWith("Login item update failed: "));
      QVERIFY(find<ui::SymbolNote>("readinessWarning")->isVisible());
      // init() removes a folder at this path but not a file, so the blocker has to go here or it
      // would spoil the tests that follow.
      QFile::remove(autostartFolder_);
      return;
    }
    const QString text = test::readFile(entry);
    // The program path is written in quotes.
    QVERIFY(text.contains("Exec=\"/opt/wendloft/wendloft-host\"\n"));
    QVERIFY(text.contains("Name=Wendloft Host\n"));
    click(box);
    QVERIFY(!preferences_->openAtLogin());
    QVERIFY(!QFile::exists(entry));
    QVERIFY(!controller_->readinessWarning());
  }

  void theSetupLink_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("instruction");
    // init() turned listening on all interfaces off, so the LAN link reaches this machine alone
    // and the text says so.
    QTest::newRow("LAN on loopback")
        << int(HostingMode::lan)
        << "Local-machine testing link. Turn on Listen on all interfaces to connect from a "
           "physical iPad.";
    QTest::newRow("relay") << int(HostingMode::relay)
                           << "Scan with the iPad camera, or open this link on the iPad to "
                              "connect.";
  }
  void theSetupLink() {
    QFETCH(int, mode);
    QFETCH(QString, instruction);
    preferences_->setMode(HostingMode(mode));
    makeApp();
    showWindow();
    QVERIFY(find<QLabel>("placeholderTitle")->isVisible());
    QCOMPARE(find<QLabel>("placeholderTitle")->text(), "Start hosting to generate a setup link.");
    startHostingByClick();
    QTRY_VERIFY(find<QLabel>("setupQR")->isVisible());
    QCOMPARE(find<QLabel>("setupInstruction")->text(), instruction);
    QVERIFY(!find<QLabel>("setupQR")->pixmap().isNull());
    QVERIFY(find<ui::SymbolNote>("setupExpiry")->text().startsWith("Setup link expires "));

    const QString link = *controller_->setupLink();
    // An empty token would be contained in any text and make the masking check below fail for the
    // wrong reason.
    const QString token = linkValue(link, "token");
    QVERIFY(!token.isEmpty());
    const QString shown = find<QLabel>("setupLinkText")->toolTip();
    QVERIFY(!shown.contains(token));
    // The host ID is masked along with the token.
    QVERIFY(!shown.contains(controller_->hostId()));
    QVERIFY(shown.contains("token=redacted"));

    auto* copy = find<QPushButton>("copyLink");
    QCOMPARE(copy->text(), "Copy link");
    click(copy);
    // The clipboard gets the full link, not the masked text shown in the window.
    QCOMPARE(QGuiApplication::clipboard()->text(), link);
    QCOMPARE(copy->text(), "Copied");
    // The button's label goes back by itself; no second click is needed.
    QTRY_COMPARE_WITH_TIMEOUT(copy->text(), QString("Copy link"), 5000);
  }

  // Stop returns while an agent that ignores SIGTERM still lives; a Start meanwhile launches
  // the new agent only once the old one is gone, so the port is free for it.
  void stopDoesNotWaitForTheAgent() {
    qputenv("WENDLOFT_STANDIN_MODE", "ignore-term");
    controller_->setAgentLocatorForTest([] { return test::standInAgentPath(); });
    showWindow();
    startHostingByClick();
    // Until this line is logged the agent may not be ignoring SIGTERM yet, and Stop could end it
    // at once, so the checks below would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(controller_->lastLogLines().contains("ignoring SIGTERM"), 10000);
    const qint64 first = controller_->agentProcessId();
    click(find<QPushButton>("stop"));
    QVERIFY2(processAlive(first), "Stop waited for the agent to exit");
    // Stopped describes what the user asked for, not the process: the old agent is still alive and
    // agentExiting() tells so.
    QCOMPARE(controller_->state().kind, Kind::stopped);
    QVERIFY(controller_->agentExiting());
    click(find<QPushButton>("startHosting"));
    // The start is accepted but held back: the state is starting while the process ID is 0,
    // because the old agent has not exited.
    QCOMPARE(controller_->state().kind, Kind::starting);
    QCOMPARE(controller_->agentProcessId(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->agentProcessId() != 0, 20000);
    // As soon as the new agent has a process ID, the old one must be gone.
    QVERIFY(!processAlive(first));
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == Kind::running, 20000);
    // Quitting kills what ignores SIGTERM too.
    const qint64 second = controller_->agentProcessId();
    app_->stopForQuit();
    QVERIFY(!processAlive(second));
  }

  // Rotating the pairing replaces the agent without waiting for one that ignores SIGTERM.
  void rotateDoesNotWaitForTheAgent() {
    qputenv("WENDLOFT_STANDIN_MODE", "ignore-term");
    controller_->setAgentLocatorForTest([] { return test::standInAgentPath(); });
    showWindow();
    startHostingByClick();
    QTRY_VERIFY_WITH_TIMEOUT(controller_->lastLogLines().contains("ignoring SIGTERM"), 10000);
    const qint64 first = controller_->agentProcessId();
    click(find<QPushButton>("rotatePairing"));
    QVERIFY2(processAlive(first), "Rotate waited for the agent to exit");
    // The process ID is compared too, since running alone could still describe the old agent.
    QTRY_VERIFY_WITH_TIMEOUT(
        controller_->state().kind == Kind::running && controller_->agentProcessId() != first,
        20000);
    QVERIFY(!processAlive(first));
    const qint64 second = controller_->agentProcessId();
    app_->stopForQuit();
    QVERIFY(!processAlive(second));
  }

  void keyboardShortcuts() {
    showWindow();
    window().activateWindow();
    // Qt delivers shortcuts to the active window, so the key presses would be lost without this
    // wait.
    QVERIFY(QTest::qWaitForWindowActive(&window()));
    QTest::keyClick(&window(), Qt::Key_Return, Qt::ControlModifier);
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == Kind::running, 20000);
    const qint64 pid = controller_->agentProcessId();
    // A shortcut presses its button the way a click does, a moment later.
    QTest::keyClick(&window(), Qt::Key_Escape);
    QTRY_COMPARE(controller_->state().kind, Kind::stopped);
    // The state turns to stopped before the process ends, so the exit is awaited separately.
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10000);
  }

  void restartHostingReplacesTheAgent() {
    showWindow();
    startHostingByClick();
    QVERIFY(find<QLabel>("agentBuild")->isVisible());
    // Compared in full, so this text has to change together with the build number the agent
    // reports.
    QCOMPARE(find<QLabel>("agentBuild")->text(), "Agent 14");
    const qint64 first = controller_->agentProcessId();
    click(find<QPushButton>("restartHosting"));
    QTRY_VERIFY_WITH_TIMEOUT(
        controller_->state().kind == Kind::running && controller_->agentProcessId() != first,
        20000);
    QVERIFY(!processAlive(first));
  }

  void ngrokInformation() {
    showWindow();
    QString title;
    QString text;
    // The alert blocks inside the click below, so whatever closes it has to be scheduled first.
    // The timer runs in the alert's own event loop.
    QTimer::singleShot(200, this, [&] {
      auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // Without an alert the two strings stay empty, and the comparisons after the click fail.
      if (alert == nullptr) return;
      title = alert->windowTitle();
      text = alert->text();
      QCOMPARE(alert->buttons().size(), 1);
      alert->buttons().first()->click();
    });
    click(find<QToolButton>("ngrokInfo"));
    QCOMPARE(title, "About ngrok tunnel");
    QVERIFY(text.startsWith("Direct Tunnel exposes the local host agent"));
    // The alert is closed, so it does not block the window for later tests.
    QVERIFY(QApplication::activeModalWidget() == nullptr);
  }

  void trayMenu() {
    // Offscreen there is no tray; the menu is the same object on a desktop that has one.
    ui::HostTray tray(window(), *controller_);
    // The menu shows the action that fits the state: Start while stopped, Stop while running.
    QVERIFY(tray.startAction()->isVisible());
    QVERIFY(!tray.stopAction()->isVisible());
    tray.startAction()->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(controller_->state().kind == Kind::running, 20000);
    QVERIFY(tray.stopAction()->isVisible());
    QVERIFY(tray.icon().toolTip().endsWith("Running"));
    tray.stopAction()->trigger();
    // Checked without waiting, because Stop changes the state before it returns.
    QCOMPARE(controller_->state().kind, Kind::stopped);
    QVERIFY(tray.icon().toolTip().endsWith("Stopped"));
  }
};

}  // namespace wendloft::host

int main(int argc, char** argv) {
  // Does the same as runSuite() but with a QApplication, which widgets need. The guard comes
  // first, before the suite and its keychain store exist.
  wendloft::host::test::requireIsolatedEnvironment();
  QApplication app(argc, argv);
  // These two names decide which settings file a plain QSettings opens.
  app.setOrganizationName("Wendloft");
  app.setApplicationName("Wendloft Host");
  wendloft::host::HostWindowTests suite;
  return QTest::qExec(&suite, argc, argv);
}

#include "host_window_tests.moc"
