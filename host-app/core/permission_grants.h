// Folder access: HostPermissionGrantStore keeps persistent grants (a JSON text in the settings,
// keyed by standardized path) and activates them around each run of the agent; preflight checks
// what the app can do in each pinned folder. Outside macOS a grant holds the path and an empty
// bookmark, and activating it changes nothing the system enforces. Main thread.
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <optional>

#include "host_types.h"

namespace wendloft::host {

// The folder path with "." and ".." resolved, made absolute; links are not followed.
QString standardizedPath(const QString& path);

// What the grant workflow asks of the system, so the workflow runs without a window.
struct FolderAccessPlatform {
  struct ChooserRequest {
    QString startFolder;
    QString prompt;
    QString message;
  };
  // The folder the user chose, or nothing when the chooser was cancelled.
  std::function<std::optional<QString>(const ChooserRequest&)> chooseFolder;
  std::function<std::optional<QByteArray>(const QString& folder)> makeBookmark;
  std::function<std::optional<QString>(const HostPermissionGrant&)> resolveBookmark;
  std::function<bool(const QString& folder)> startAccessing;
  std::function<void(const QString& folder)> stopAccessing;
};
// This system's operations; the chooser is unset until a window provides one.
FolderAccessPlatform defaultFolderAccessPlatform();

class HostPermissionGrantStore {
 public:
  static constexpr char kKey[] = "WendloftHost.permissionGrants";

  HostPermissionGrantStore(QSettings& settings, FolderAccessPlatform platform)
      : settings_(settings), platform_(std::move(platform)) {}

  bool grant(const QString& path);
  bool has(const QString& path) const;
  void startAccess(const QStringList& paths);
  void stopAccess();

  const QStringList& activeURLs() const { return activeURLs_; }
  FolderAccessPlatform& platform() { return platform_; }

  std::map<QString, HostPermissionGrant> readAll() const;
  void saveAll(const std::map<QString, HostPermissionGrant>& grants);

 private:
  QSettings& settings_;
  FolderAccessPlatform platform_;
  QStringList activeURLs_;
};

// The empty file written (atomically) and removed to learn whether a folder takes new files.
bool canWriteDirectory(const QString& path);
HostPermissionPreflightItem preflightItem(const QString& path,
                                          const HostPermissionGrantStore& grants);

inline constexpr char kAccessNotGrantedWarning[] =
    "Access was not granted. Choose the exact pinned folder in the permission dialog.";

}  // namespace wendloft::host
