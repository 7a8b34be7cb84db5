// JSON texts the host app stores in its settings: objects written with their keys in a fixed
// order (the reader of QJsonObject sorts them), and instants as seconds since
// 2001-01-01T00:00:00Z. Pure; any thread.
#pragma once

#include <QDateTime>
#include <QJsonValue>
#include <QString>
#include <utility>
#include <vector>

namespace wendloft::host::json {

// Members in the order given; values are written as QJsonDocument would write them.
QString orderedObject(const std::vector<std::pair<QString, QJsonValue>>& members);

double secondsSinceReferenceDate(const QDateTime& instant);
QDateTime fromSecondsSinceReferenceDate(double seconds);

}  // namespace wendloft::host::json
