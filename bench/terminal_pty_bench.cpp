// Baseline for the terminal throughput benchmark: runs `cat FILE` once on a fresh
// pseudo-terminal (plain forkpty, default terminal settings) and reads its output straight from
// the pty, as fast as the kernel delivers it. One `cat` per run, as the agent's figure is one
// `cat` per round. The file is named by WL_TERMINAL_BENCH_FILE; bench/terminal_bench.py makes it
// and compares this figure with the agent's.
#include <benchmark/benchmark.h>
#include <poll.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

void BM_CatThroughPty(benchmark::State& state) {
  const char* file = std::getenv("WL_TERMINAL_BENCH_FILE");
  if (file == nullptr) {
    state.SkipWithError("WL_TERMINAL_BENCH_FILE is not set");
    return;
  }
  std::string buf(8192, '\0');  // the agent's read size
  std::int64_t total = 0;
  for (auto _ : state) {
    int master = -1;
    struct winsize size {
      28, 100, 0, 0
    };
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
      ::execl("/bin/cat", "cat", file, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (;;) {
      const ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) {
        total += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // EIO: cat has closed the terminal
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_CatThroughPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
