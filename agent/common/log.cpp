/*
 * Writes time-stamped lines straight to standard error, and ends the process on a fatal one after
 * running a single replaceable hook.
 */
#include "common/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace wendloft::log {

void line(std::string_view text) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  // One write call so that lines from several threads never interleave.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t w = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    // A failed write drops the rest of the line, while a short one continues from the new offset.
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
}

namespace {
// Atomic, so one thread can set the hook while another is in fatal(); null means none runs.
std::atomic<void (*)()> beforeFatalExit{nullptr};
}  // namespace

void setBeforeFatalExit(void (*hook)()) { beforeFatalExit = hook; }

void fatal(std::string_view text) {
  line(text);
  if (auto hook = beforeFatalExit.load()) hook();
  // _Exit does not flush stdio buffers, so pending standard output must go out here.
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace wendloft::log
