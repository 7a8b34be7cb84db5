// Draws Wendloft Host's window in each state into PNG files: stopped, hosting on the LAN with
// its QR code, relay mode, the ngrok tunnel online, a failed agent, and pinned folders with
// every preflight status. The real agent of this build serves the LAN, relay and failure
// states; the tunnel needs ngrok, so a stand-in agent answers the health requests there. Each
// shown setup link is written beside its picture (<state>.link) so the QR code can be checked.
// Usage: host_screenshots <output folder>. Runs inside tools/with-test-keyring.sh.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>

#include "agent_controller.h"
#include "host_app.h"
#include "host_test_support.h"
#include "permission_grants.h"

namespace wendloft::host {
namespace {

// Runs one loop over a table of shots, each pairing a prepare step that sets preferences and
// usually starts an agent with a ready test that says when the window may be pictured. Each round
// builds its own settings, controller and window, so a shot does not inherit preferences from the
// one before; the secret store and the process environment are shared and are reset by hand. A
// shot that fails is counted and the loop goes on, so the exit code sums up the whole run.
struct Shot {
  QString name;
  std::function<void(HostPreferences&, HostAgentController&)> prepare;
  std::function<bool(const HostAgentController&)> ready;
};

// Gives up after 30 seconds. qWaitFor() keeps handling events meanwhile, without which neither the
// controller nor the window would move on.
bool waitFor(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 30000); }

}  // namespace

int run(int argc, char** argv) {
  test::requireIsolatedEnvironment();
  QApplication app(argc, argv);
  // The QSettings objects made without arguments below find their file through these two names, so
  // they are set before the first one.
  QApplication::setOrganizationName(kSettingsOrganization);
  QApplication::setApplicationName(kHostName);
  // QApplication has already taken its own options, such as -platform, out of argv, so argv[1] is
  // the output folder.
  if (argc < 2) {
    std::fprintf(stderr, "usage: host_screenshots <output folder>\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  QTemporaryDir scratch;
  const QString projects = scratch.filePath("Projects");
  for (const char* name : {"wendloft-app", "site", "notes", "archive"}) {
    QDir().mkpath(projects + "/" + name);
  }
  // An empty file, pinned later as if it were a folder.
  QFile file(projects + "/todo.txt");
  file.open(QIODevice::WriteOnly);
  file.close();

  KeychainSecretStore secrets;
  const std::vector<Shot> shots = {
      {"stopped", [](HostPreferences&, HostAgentController&) {},
       [](const HostAgentController& c) { return c.state().kind == AgentRunState::Kind::stopped; }},
      {"lan-running",
       [&](HostPreferences& p, HostAgentController& c) {
         p.setWorkspaces({projects + "/wendloft-app"});
         p.setLanBindAll(true);
         // A fixed address replaces this machine's own, so the link does not depend on the network
         // the picture is drawn on.
         c.setInterfaceAddressesForTest([] {
           return std::vector<InterfaceAddress>{{true, false, "192.168.1.20"}};
         });
         c.start(p);
       },
       [](const HostAgentController& c) {
         // Running alone comes too early for the picture: the link and at least three log lines
         // have to be there as well.
         return c.state().kind == AgentRunState::Kind::running && c.setupLink() &&
                c.lastLogLines().size() >= 3;
       }},
      {"relay",
       [&](HostPreferences& p, HostAgentController& c) {
         p.setMode(HostingMode::relay);
         p.setRelayVersion(HostRelayVersion::elixirV2);
         p.setRelayURL(defaultRelayURL(HostRelayVersion::elixirV2));
         c.start(p);
       },
       [](const HostAgentController& c) {
         return c.state().kind == AgentRunState::Kind::running && c.setupLink();
       }},
      {"tunnel",
       [&](HostPreferences& p, HostAgentController& c) {
         qputenv("WENDLOFT_STANDIN_MODE", "health-online");
         c.setAgentLocatorForTest([] { return test::standInAgentPath(); });
         c.setTunnelPollingForTest(std::chrono::milliseconds(100), 100);
         p.setNgrokTunnelEnabled(true);
         c.start(p);
       },
       [](const HostAgentController& c) {
         return c.tunnelState() == "online" && c.setupLink().has_value();
       }},
      {"failure",
       [&](HostPreferences& p, HostAgentController& c) {
         // Something else holds the port: the real agent cannot listen and exits.
         static QTcpServer holder;
         // The server is static so that it still holds the port after this function returns, while
         // the agent tries to listen.
         holder.listen(QHostAddress::LocalHost, static_cast<quint16>(p.lanPort()));
         c.start(p);
       },
       [](const HostAgentController& c) { return c.state().kind == AgentRunState::Kind::failed; }},
      {"folders",
       [&](HostPreferences& p, HostAgentController& c) {
         // Every status at once, including those this machine's permissions cannot produce.
         const QString blocked = projects + "/archive";
         const QString readOnly = projects + "/notes";
         // The controller keeps this probe after the function has returned, so the two local paths
         // are captured by value.
         c.setPreflightProbeForTest([&c, blocked, readOnly](const QString& path) {
           HostPermissionPreflightItem item = preflightItem(path, c.permissionGrantStore());
           if (path == blocked) {
             item.status = HostPermissionPreflightStatus::blocked;
             item.canRead = item.canWrite = false;
             item.message = QString("Requires Mac preflight. Open this folder from ") + kHostName +
                            " before working away from the Mac.";
           } else if (path == readOnly) {
             item.status = HostPermissionPreflightStatus::readOnly;
             item.canWrite = false;
             item.message = "Readable but not writable.";
           }
           return item;
         });
         c.permissionGrantStore().platform().chooseFolder =
             [&](const FolderAccessPlatform::ChooserRequest&) {
               return std::optional<QString>(projects + "/site");
             };
         c.permissionGrantStore().grant(projects + "/site");
         p.setWorkspaces({projects + "/wendloft-app", projects + "/site", readOnly, blocked,
                          projects + "/todo.txt", projects + "/gone"});
       },
       [](const HostAgentController& c) { return c.permissionPreflightItems().size() == 6; }},
  };

  int failures = 0;
  for (const Shot& shot : shots) {
    // Clearing comes before HostPreferences is built, so each shot starts from the defaults.
    QSettings().clear();
    QSettings settings;
    HostNgrokTokenStore tokens(secrets);
    // The ngrok token lives in the keyring, which clearing the settings does not touch.
    tokens.save("");
    HostPreferences preferences(settings, tokens);
    preferences.setLanPort(test::freePort());
    preferences.setLanBindAll(false);
    preferences.setKeepRelayOnline(false);
    HostAgentController controller(settings, secrets);
    ui::WindowPlatform platform = ui::systemWindowPlatform();
    // Declared last, so it is destroyed first, while the preferences and the controller it refers
    // to still exist.
    ui::HostApp hostApp(app, preferences, controller, std::move(platform));
    hostApp.window().resize(1000, 720);
    hostApp.showWindow();
    QTest::qWait(50);
    shot.prepare(preferences, controller);
    // A shot that misses its state is still pictured, which shows what the window displayed
    // instead.
    if (!waitFor([&] { return shot.ready(controller); })) {
      std::fprintf(stderr, "%s: the window never reached its state\n", qPrintable(shot.name));
      ++failures;
    }
    // Let the log's coalescing and the layout settle before the picture.
    QTest::qWait(400);
    const QString picture = out + "/" + shot.name + ".png";
    if (!hostApp.window().grab().save(picture)) {
      std::fprintf(stderr, "%s: cannot write %s\n", qPrintable(shot.name), qPrintable(picture));
      ++failures;
    }
    if (controller.setupLink()) {
      QFile link(out + "/" + shot.name + ".link");
      if (link.open(QIODevice::WriteOnly)) link.write(controller.setupLink()->toUtf8());
    }
    controller.stop(true);
    // The tunnel shot sets this for the whole process; left in place it would carry over into
    // later shots.
    qunsetenv("WENDLOFT_STANDIN_MODE");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace wendloft::host

int main(int argc, char** argv) { return wendloft::host::run(argc, argv); }
