// Persistent folder grants and preflight. Main thread.
#include "permission_grants.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUuid>

#include "json_text.h"
#include "settings_values.h"

namespace wendloft::host {

// Keeps folder grants as one JSON object in the settings, keyed by standardized path, and checks
// whether a folder can be worked in. grant() asks the user and saves a bookmark, startAccess()
// later resolves the saved bookmarks and opens the folders, and stopAccess() closes them. Lookups
// go through standardizedPath(), which makes a path absolute and removes "." and ".." but does not
// resolve symbolic links. A relative path therefore depends on the current working directory.
QString standardizedPath(const QString& path) {
  return QDir::cleanPath(QDir::current().absoluteFilePath(path));
}

FolderAccessPlatform defaultFolderAccessPlatform() {
  FolderAccessPlatform platform;
  // An empty bookmark still counts as success; only nullopt makes grant() fail. chooseFolder is
  // not assigned here, and grant() returns false while it is empty.
  platform.makeBookmark = [](const QString&) { return std::optional<QByteArray>(QByteArray()); };
  platform.resolveBookmark = [](const HostPermissionGrant& grant) {
    return std::optional<QString>(grant.path);
  };
  platform.startAccessing = [](const QString&) { return true; };
  platform.stopAccessing = [](const QString&) {};
  return platform;
}

std::map<QString, HostPermissionGrant> HostPermissionGrantStore::readAll() const {
  std::map<QString, HostPermissionGrant> grants;
  const std::optional<QByteArray> bytes = settings::readData(settings_, kKey);
  if (!bytes) return grants;
  const QJsonDocument document = QJsonDocument::fromJson(*bytes);
  if (!document.isObject()) return grants;
  const QJsonObject object = document.object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A member that is not an object becomes an empty record, fails the type checks below and is
    // skipped, while the other grants survive.
    const QJsonObject record = it.value().toObject();
    const QJsonValue path = record.value("path");
    const QJsonValue bookmark = record.value("bookmark");
    const QJsonValue grantedAt = record.value("grantedAt");
    if (!path.isString() || !bookmark.isString() || !grantedAt.isDouble()) continue;
    // Strict decoding, as the lenient form skips bad characters and would yield a different
    // bookmark. An empty text decodes to an empty bookmark and is accepted.
    const auto decoded = QByteArray::fromBase64Encoding(bookmark.toString().toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) continue;
    grants[it.key()] = {path.toString(), *decoded,
                        json::fromSecondsSinceReferenceDate(grantedAt.toDouble())};
  }
  return grants;
}

void HostPermissionGrantStore::saveAll(const std::map<QString, HostPermissionGrant>& grants) {
  QString text = "{";
  for (const auto& [key, grant] : grants) {
    if (text.size() > 1) text += ',';
    const QString member = json::orderedObject({{"k", key}});  // escapes the key
    // Cuts the quoted key out of the helper object: for the key /a, {"k":"/a"} has 10 characters,
    // and 4 of them from position 5 are "/a" with its quotes.
    text += member.mid(5, member.size() - 6) + ':' +
            json::orderedObject({{"path", grant.path},
                                 {"bookmark", QString::fromLatin1(grant.bookmark.toBase64())},
                                 {"grantedAt", json::secondsSinceReferenceDate(grant.grantedAt)}});
  }
  settings_.setValue(kKey, text + '}');
  settings_.sync();
}

bool HostPermissionGrantStore::grant(const QString& path) {
  if (!platform_.chooseFolder) return false;
  const QString name = QFileInfo(standardizedPath(path)).fileName();
  const std::optional<QString> chosen =
      platform_.chooseFolder({QFileInfo(standardizedPath(path)).path(), "Grant Access",
                              "Choose " + name + " to grant " + kHostName +
                                  " persistent access before working from the iPad."});
  if (!chosen) return false;
  const QString standardized = standardizedPath(path);
  // Only the requested folder counts; choosing its parent or a sibling grants nothing. Both sides
  // are standardized, so a trailing slash makes no difference.
  if (standardizedPath(*chosen) != standardized) return false;
  const std::optional<QByteArray> bookmark = platform_.makeBookmark(standardized);
  if (!bookmark) return false;
  // Read after the dialog closes, so grants saved while it was open are not overwritten. An older
  // grant for the same path is replaced.
  std::map<QString, HostPermissionGrant> grants = readAll();
  grants[standardized] = {standardized, *bookmark, QDateTime::currentDateTimeUtc()};
  saveAll(grants);
  return true;
}

bool HostPermissionGrantStore::has(const QString& path) const {
  return readAll().count(standardizedPath(path)) > 0;
}

void HostPermissionGrantStore::startAccess(const QStringList& paths) {
  // Closes the previous set first, so the new paths replace it and each successful start is
  // matched by one stop.
  stopAccess();
  const std::map<QString, HostPermissionGrant> grants = readAll();
  for (const QString& path : paths) {
    const auto found = grants.find(standardizedPath(path));
    if (found == grants.end()) continue;
    const std::optional<QString> folder = platform_.resolveBookmark(found->second);
    if (!folder) continue;
    // Records the resolved folder, which may differ from the requested path, because
    // stopAccessing() must get the same text that was started.
    if (platform_.startAccessing(*folder)) activeURLs_ << *folder;
  }
}

void HostPermissionGrantStore::stopAccess() {
  for (const QString& folder : activeURLs_) platform_.stopAccessing(folder);
  activeURLs_.clear();
}

// Tries a real write instead of trusting permission flags. QSaveFile writes a temporary file and
// renames it on commit, so both steps must work in this folder. The random name keeps the probe
// from replacing a user's file.
bool canWriteDirectory(const QString& path) {
  const QString probe = QDir(path).filePath(
      ".wendloft-preflight-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
  QSaveFile file(probe);
  if (!file.open(QIODevice::WriteOnly) || !file.commit()) return false;
  QFile::remove(probe);
  return true;
}

HostPermissionPreflightItem preflightItem(const QString& path,
                                          const HostPermissionGrantStore& grants) {
  HostPermissionPreflightItem item;
  item.path = path;
  const QFileInfo info(path);
  // The early returns leave the later fields at false, so a missing folder reports hasGrant as
  // false even if a grant is stored.
  if (!info.exists()) {
    item.status = HostPermissionPreflightStatus::missing;
    item.message = "Folder does not exist.";
    return item;
  }
  item.exists = true;
  if (!info.isDir()) {
    item.status = HostPermissionPreflightStatus::notDirectory;
    item.message = "Path is not a folder.";
    return item;
  }
  item.isDirectory = true;
  item.canRead = info.isReadable();
  item.canWrite = canWriteDirectory(path);
  item.hasGrant = grants.has(path);
  // Reading is judged first: a folder that is writable but unreadable is blocked, not readOnly.
  // The grant changes only the wording of the ready message, never the status.
  if (!item.canRead) {
    item.status = HostPermissionPreflightStatus::blocked;
    item.message = QString("Requires Mac preflight. Open this folder from ") + kHostName +
                   " before working away from the Mac.";
  } else if (!item.canWrite) {
    item.status = HostPermissionPreflightStatus::readOnly;
    item.message = "Readable but not writable.";
  } else {
    item.status = HostPermissionPreflightStatus::ready;
    item.message = item.hasGrant ? "Ready with persistent Mac preflight grant."
                                 : "Ready for remote Codex work.";
  }
  return item;
}

}  // namespace wendloft::host
