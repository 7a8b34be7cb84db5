// LogLineAssembler: turns one output stream's reads into whole lines. An incomplete last line
// is kept until its end arrives (or it grows past kMaxPendingBytes), so a line, and a secret in
// it, is never cut in two by the pipe. Lines that are not valid UTF-8 are dropped. Main thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace wendloft::host {

class LogLineAssembler {
 public:
  static constexpr qsizetype kMaxPendingBytes = 64 * 1024;

  // The complete, non-empty lines that this read finishes, oldest first.
  QStringList take(const QByteArray& bytes);
  // Whatever is pending, as a last line (end of stream).
  QStringList flush();
  qsizetype pendingBytes() const { return pending_.size(); }

 private:
  void emitLine(const QByteArray& line, QStringList& out) const;

  QByteArray pending_;
};

// Appends lines to a log kept at its last `limit` lines.
void appendBounded(QStringList& log, const QStringList& lines, qsizetype limit);

}  // namespace wendloft::host
