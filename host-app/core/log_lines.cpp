// Line assembly of agent output. Main thread.
#include "log_lines.h"

#include <QStringDecoder>

namespace wendloft::host {
namespace {

// Buffers stream bytes in pending_ and turns them into text lines, split at either "\n" or "\r".
// take() completes what earlier reads left over and keeps the new remainder, and flush() hands out
// that remainder at the end. Empty lines are dropped, so "\r\n" adds no blank line.
bool isLineBreak(char c) { return c == '\n' || c == '\r'; }

// The longest prefix of at most `limit` bytes that does not cut a UTF-8 sequence.
qsizetype utf8Boundary(const QByteArray& bytes, qsizetype limit) {
  qsizetype end = limit;
  // Steps back over continuation bytes to the start of the character. Cut inside one, the next
  // piece would begin with a continuation byte and emitLine() would drop it. Reading bytes[limit]
  // requires more than `limit` bytes.
  while (end > 0 && end > limit - 4 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) {
    --end;
  }
  return end > 0 ? end : limit;
}

}  // namespace

void LogLineAssembler::emitLine(const QByteArray& line, QStringList& out) const {
  if (line.isEmpty()) return;
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(line);
  if (decoder.hasError()) return;
  out << text;
}

QStringList LogLineAssembler::take(const QByteArray& bytes) {
  QStringList lines;
  qsizetype start = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (!isLineBreak(bytes[i])) continue;
    if (pending_.isEmpty()) {
      emitLine(bytes.mid(start, i - start), lines);
    } else {
      pending_.append(bytes.constData() + start, i - start);
      emitLine(pending_, lines);
      pending_.clear();
    }
    start = i + 1;
  }
  pending_.append(bytes.constData() + start, bytes.size() - start);
  while (pending_.size() > kMaxPendingBytes) {
    const qsizetype cut = utf8Boundary(pending_, kMaxPendingBytes);
    emitLine(pending_.left(cut), lines);
    pending_.remove(0, cut);
  }
  return lines;
}

QStringList LogLineAssembler::flush() {
  QStringList lines;
  emitLine(pending_, lines);
  pending_.clear();
  return lines;
}

void appendBounded(QStringList& log, const QStringList& lines, qsizetype limit) {
  // With a limit of 100, only the last 100 of 250 new lines are appended.
  const qsizetype skip = lines.size() > limit ? lines.size() - limit : 0;
  for (qsizetype i = skip; i < lines.size(); ++i) log << lines[i];
  if (log.size() > limit) log.remove(0, log.size() - limit);
}

}  // namespace wendloft::host
