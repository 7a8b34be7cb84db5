// Ordered JSON objects and reference-date instants. Pure; any thread.
#include "json_text.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace wendloft::host::json {
namespace {

const QDateTime& referenceDate() {
  static const QDateTime kReference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
  return kReference;
}

// QJsonDocument writes only arrays and objects; a one-element array gives the value's text.
QString valueText(const QJsonValue& value) {
  const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
  return QString::fromUtf8(array.mid(1, array.size() - 2));
}

}  // namespace

QString orderedObject(const std::vector<std::pair<QString, QJsonValue>>& members) {
  QString out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    out += valueText(key) + ':' + valueText(value);
  }
  return out + '}';
}

double secondsSinceReferenceDate(const QDateTime& instant) {
  return static_cast<double>(referenceDate().msecsTo(instant)) / 1000.0;
}

QDateTime fromSecondsSinceReferenceDate(double seconds) {
  return referenceDate().addMSecs(static_cast<qint64>(seconds * 1000.0)).toUTC();
}

}  // namespace wendloft::host::json
