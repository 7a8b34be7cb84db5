// Typed reads of stored settings. INI files (QSettings on Linux) keep no types, so a value's
// text decides: a whole number is an integer, "true"/"false" a boolean; anything else reads as
// a wrong type and falls back to the caller's default. Main thread (QSettings is not shared).
#pragma once

#include <QSettings>
#include <QString>
#include <QStringList>
#include <optional>

namespace wendloft::host::settings {

std::optional<bool> readBool(const QSettings& store, const QString& key);
std::optional<int> readInt(const QSettings& store, const QString& key);
std::optional<QString> readText(const QSettings& store, const QString& key);
// An array of text. INI writes a one-element list as plain text, so text reads as that list.
std::optional<QStringList> readTextList(const QSettings& store, const QString& key);
// Text or bytes, as stored JSON may be either.
std::optional<QByteArray> readData(const QSettings& store, const QString& key);

}  // namespace wendloft::host::settings
