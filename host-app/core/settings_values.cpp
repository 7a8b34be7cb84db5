// Typed reads of stored settings. Main thread.
#include "settings_values.h"

#include <QVariant>

namespace wendloft::host::settings {
namespace {

bool isText(const QVariant& value) { return value.typeId() == QMetaType::QString; }

// Accepts ASCII digits with an optional leading minus: "-5" and "007" pass, while "+5", " 5", "-"
// and empty text do not. toInt alone would also take the plus sign and the surrounding space.
bool isWholeNumberText(const QString& text) {
  if (text.isEmpty()) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // isDigit is also true for digits of other scripts, hence the limit on the code.
    if (c.isDigit() && c.unicode() < 128) continue;
    if (i == 0 && c == '-' && text.size() > 1) continue;
    return false;
  }
  return true;
}

}  // namespace

// The texts have to match exactly, so "True" and "1" give nothing. A missing key yields an invalid
// QVariant, which gives nothing as well.
std::optional<bool> readBool(const QSettings& store, const QString& key) {
  const QVariant value = store.value(key);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (!isText(value)) return std::nullopt;
  if (value.toString() == "true") return true;
  if (value.toString() == "false") return false;
  return std::nullopt;
}

std::optional<int> readInt(const QSettings& store, const QString& key) {
  const QVariant value = store.value(key);
  switch (value.typeId()) {
    case QMetaType::Int:
      return value.toInt();
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
      bool ok = false;
      // Read as 64 bits so that the range test sees the real number: an unsigned 4000000000 gives
      // nothing instead of wrapping to a negative int.
      const qlonglong n = value.toLongLong(&ok);
      if (ok && n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
      return std::nullopt;
    }
    case QMetaType::QString: {
      const QString text = value.toString();
      if (!isWholeNumberText(text)) return std::nullopt;
      bool ok = false;
      // "3000000000" passes the text check but does not fit an int, so ok is false and nothing is
      // returned.
      const int n = text.toInt(&ok, 10);
      if (ok) return n;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

std::optional<QString> readText(const QSettings& store, const QString& key) {
  const QVariant value = store.value(key);
  if (!isText(value)) return std::nullopt;
  return value.toString();
}

std::optional<QStringList> readTextList(const QSettings& store, const QString& key) {
  const QVariant value = store.value(key);
  if (value.typeId() == QMetaType::QStringList) return value.toStringList();
  if (isText(value)) {
    // Empty text stands for a list without entries, not for a list holding one empty entry.
    if (value.toString().isEmpty()) return QStringList{};
    return QStringList{value.toString()};
  }
  if (value.typeId() == QMetaType::QVariantList) {
    QStringList list;
    for (const QVariant& item : value.toList()) {
      // A single entry of another type rejects the whole list; no shortened list is returned.
      if (!isText(item)) return std::nullopt;
      list << item.toString();
    }
    return list;
  }
  return std::nullopt;
}

std::optional<QByteArray> readData(const QSettings& store, const QString& key) {
  const QVariant value = store.value(key);
  if (value.typeId() == QMetaType::QByteArray) return value.toByteArray();
  if (isText(value)) return value.toString().toUtf8();
  return std::nullopt;
}

}  // namespace wendloft::host::settings
