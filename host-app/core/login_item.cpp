// The XDG autostart login item (Linux and other freedesktop systems). Main thread.
#include "login_item.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include "host_types.h"

namespace wendloft::host {
namespace {

// A desktop entry's Exec value: the path quoted, with the characters that quoting keeps
// special escaped, and "%" doubled as field codes demand.
QString execValue(const QString& path) {
  QString escaped;
  for (const QChar c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') escaped += '\\';
    escaped += c;
  }
  escaped.replace("%", "%%");
  // A desktop file unescapes backslashes once more when it reads the value.
  escaped.replace("\\", "\\\\");
  return '"' + escaped + '"';
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executable, QString autostartFolder)
    : executable_(std::move(executable)), folder_(std::move(autostartFolder)) {
  if (folder_.isEmpty()) {
    folder_ =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/autostart";
  }
}

QString XdgAutostartLoginItem::entryPath() const { return folder_ + "/" + kFileName; }

std::optional<QString> XdgAutostartLoginItem::setEnabled(bool enabled) {
  const QString path = entryPath();
  if (!enabled) {
    QFile entry(path);
    if (!entry.exists() || entry.remove()) return std::nullopt;
    return entry.errorString();
  }
  if (!QDir().mkpath(folder_)) return "Cannot create the folder " + folder_ + ".";
  QSaveFile entry(path);
  if (!entry.open(QIODevice::WriteOnly)) return entry.errorString();
  const QString text = QString(
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=%1\n"
                           "Comment=Hosts this computer's folders for the iPad\n"
                           "Exec=%2\n"
                           "Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n")
                           .arg(kHostName, execValue(executable_));
  entry.write(text.toUtf8());
  if (!entry.commit()) return entry.errorString();
  return std::nullopt;
}

#ifndef Q_OS_MACOS
std::unique_ptr<LoginItem> systemLoginItem() {
  return std::make_unique<XdgAutostartLoginItem>(QCoreApplication::applicationFilePath());
}
#endif

}  // namespace wendloft::host
