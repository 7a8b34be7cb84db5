// wendloft-transport-load: drives the agent's WebSocket transport and two echo baselines (a bare
// Boost.Beast echo server and Node's `ws`) in one run and prints one table of figures, ratios and
// goals. Each session sends a message, waits for its answer and repeats; sessions run as
// coroutines on the client's own I/O threads. Loopback addresses only; every phase is bounded in
// time and every session in requests.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "latency_stats.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using wendloft::bench::LatencySummary;
using wendloft::bench::summarize;

namespace {

struct Target {
  std::string name;  // "agent", "echo" or "node"
  tcp::endpoint endpoint;
  std::string hostHeader;
  std::string path;
  int pid = 0;  // for memory figures; 0 when unknown
  bool isAgent = false;
};

struct Options {
  std::vector<Target> targets;
  std::vector<int> sessionCounts{1, 16, 64};
  double seconds = 3.0;          // measured time per level
  double warmupSeconds = 0.5;    // before measuring, after the last session connected
  long maxRequests = 5'000'000;  // per session and level, a bound beside the time
  int bigCount = 300;            // 64 KB round trips measured
  std::size_t bigBytes = 64 * 1024;
  std::string workspaceId = "ws_1";
  std::string bigPath = "big.txt";
  int idleSessions = 64;
  int threads = 1;
  int rounds = 3;  // each level is measured this many times; the median round is reported
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "%s\nusage: wendloft-transport-load [--agent URL --agent-pid PID] [--echo URL "
               "--echo-pid PID]\n"
               "  [--node URL --node-pid PID] [--sessions 1,16,64] [--seconds 3] [--warmup 0.5]\n"
               "  [--max-requests N] [--big-count 300] [--big-bytes 65536] [--workspace-id ws_1]\n"
               "  [--big-path big.txt] [--idle-sessions 64] [--rounds 3] [--threads 1]\n",
               why.c_str());
  std::exit(2);
}

// "ws://127.0.0.1:PORT/path": numeric loopback addresses only, so load never leaves the machine.
Target parseTarget(const std::string& name, const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) usage("not a ws:// URL: " + url);
  const std::string rest = url.substr(kScheme.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  Target t;
  t.name = name;
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  t.hostHeader = authority;
  std::string host;
  std::string port;
  if (authority.starts_with('[')) {
    const auto close = authority.find("]:");
    if (close == std::string::npos) usage("no port in " + url);
    host = authority.substr(1, close - 1);
    port = authority.substr(close + 2);
  } else {
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) usage("no port in " + url);
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  boost::system::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec || !address.is_loopback()) usage("only numeric loopback addresses are allowed: " + url);
  t.endpoint = tcp::endpoint(address, static_cast<unsigned short>(std::atoi(port.c_str())));
  t.isAgent = name == "agent";
  return t;
}

std::vector<int> parseCounts(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    const int n = std::atoi(item.c_str());
    if (n < 1 || n > 1024) usage("bad session count: " + item);
    out.push_back(n);
  }
  return out;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string> urls;
  std::map<std::string, int> pids;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage("missing value for " + flag);
    const std::string v = argv[i + 1];
    if (flag == "--agent" || flag == "--echo" || flag == "--node") {
      urls[flag.substr(2)] = v;
    } else if (flag == "--agent-pid" || flag == "--echo-pid" || flag == "--node-pid") {
      pids[flag.substr(2, flag.size() - 6)] = std::atoi(v.c_str());
    } else if (flag == "--sessions") {
      o.sessionCounts = parseCounts(v);
    } else if (flag == "--seconds") {
      o.seconds = std::clamp(std::atof(v.c_str()), 0.1, 60.0);
    } else if (flag == "--warmup") {
      o.warmupSeconds = std::clamp(std::atof(v.c_str()), 0.0, 10.0);
    } else if (flag == "--max-requests") {
      o.maxRequests = std::max(1L, std::atol(v.c_str()));
    } else if (flag == "--big-count") {
      o.bigCount = std::clamp(std::atoi(v.c_str()), 1, 100'000);
    } else if (flag == "--big-bytes") {
      o.bigBytes = static_cast<std::size_t>(std::clamp(std::atol(v.c_str()), 1L, 8L << 20));
    } else if (flag == "--workspace-id") {
      o.workspaceId = v;
    } else if (flag == "--big-path") {
      o.bigPath = v;
    } else if (flag == "--idle-sessions") {
      o.idleSessions = std::clamp(std::atoi(v.c_str()), 1, 1024);
    } else if (flag == "--rounds") {
      o.rounds = std::clamp(std::atoi(v.c_str()), 1, 15);
    } else if (flag == "--threads") {
      o.threads = std::clamp(std::atoi(v.c_str()), 1, 16);
    } else {
      usage("unknown flag " + flag);
    }
  }
  for (const char* name : {"agent", "echo", "node"}) {
    if (!urls.contains(name)) continue;
    Target t = parseTarget(name, urls[name]);
    t.pid = pids[name];
    o.targets.push_back(std::move(t));
  }
  if (o.targets.empty()) usage("no server to measure");
  return o;
}

// A number from a /proc status file ("VmRSS" in KiB, "voluntary_ctxt_switches", ...); 0 when
// unknown.
long statusValue(const std::filesystem::path& file, const std::string& key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  }
  return 0;
}

long statusKiB(int pid, const std::string& key) {
  if (pid <= 0) return 0;
  return statusValue("/proc/" + std::to_string(pid) + "/status", key);
}

// CPU time (user and system) and context switches of a process, all of its threads together.
struct ProcessCounters {
  double cpuSeconds = 0;
  long switches = 0;
};

ProcessCounters readCounters(int pid) {
  ProcessCounters c;
  if (pid <= 0) return c;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream stat(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 12) {
      c.cpuSeconds = static_cast<double>(std::atol(f[11].c_str()) + std::atol(f[12].c_str())) /
                     static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  // Switches are counted per thread; a thread that ends takes its count with it, so read this
  // while the threads of interest are alive.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
    c.switches += statusValue(task.path() / "status", "voluntary_ctxt_switches");
    c.switches += statusValue(task.path() / "status", "nonvoluntary_ctxt_switches");
  }
  return c;
}

// ---------------------------------------------------------------------------------------------
// One client connection and its round trips.

enum class Kind { kPing, kBig };

class Connection {
 public:
  Connection(net::any_io_executor executor, const Target& target, const Options& options)
      : ws_(std::move(executor)), target_(target), options_(options) {}

  net::awaitable<void> open() {
    auto& tcpStream = beast::get_lowest_layer(ws_);
    tcpStream.expires_after(std::chrono::seconds(10));
    co_await tcpStream.async_connect(target_.endpoint, net::use_awaitable);
    // Small messages must not wait for delayed acknowledgements.
    tcpStream.socket().set_option(tcp::no_delay(true));
    tcpStream.expires_never();
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.auto_fragment(false);
    ws_.text(true);
    co_await ws_.async_handshake(target_.hostHeader, target_.path, net::use_awaitable);
  }

  // One message and its answer; throws when the answer is not the expected one. Returns the
  // round trip in nanoseconds.
  net::awaitable<std::uint32_t> roundTrip(Kind kind) {
    const std::string id = std::to_string(++sent_);
    const std::string message = build(kind, id);
    buffer_.clear();
    const auto start = Clock::now();
    co_await ws_.async_write(net::buffer(message), net::use_awaitable);
    co_await ws_.async_read(buffer_, net::use_awaitable);
    const auto elapsed = Clock::now() - start;
    check(kind, id, message);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    co_return static_cast<std::uint32_t>(std::min<long long>(nanos, UINT32_MAX));
  }

  net::awaitable<void> close() {
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(5));
    boost::system::error_code ec;
    co_await ws_.async_close(websocket::close_code::normal,
                             net::redirect_error(net::use_awaitable, ec));
  }

 private:
  std::string build(Kind kind, const std::string& id) {
    if (kind == Kind::kPing || target_.isAgent) {
      std::string m = R"({"type":"request","requestId":")" + id + R"(","operation":)";
      if (kind == Kind::kPing) return m + R"("ping"})";
      return m + R"("openFile","payload":{"workspaceId":")" + options_.workspaceId +
             R"(","path":")" + options_.bigPath + R"("}})";
    }
    // The echo servers get a message as large as the agent's answer to openFile.
    if (bigMessage_.empty()) {
      bigMessage_.assign(options_.bigBytes, 'x');
      for (std::size_t i = 0; i < bigMessage_.size(); i += 80) bigMessage_[i] = '\n';
    }
    return bigMessage_;
  }

  void check(Kind kind, const std::string& id, const std::string& sent) const {
    const auto data = buffer_.cdata();
    const std::string_view answer(static_cast<const char*>(data.data()), data.size());
    bool ok;
    if (!target_.isAgent) {
      ok = answer == sent;
    } else {
      ok = answer.find(R"("requestId":")" + id + '"') != std::string_view::npos &&
           answer.find(R"("ok":true)") != std::string_view::npos &&
           (kind == Kind::kPing || answer.size() >= options_.bigBytes);
    }
    if (!ok) {
      throw std::runtime_error("unexpected answer from " + target_.name + ": " +
                               std::string(answer.substr(0, 300)));
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  const Target& target_;
  const Options& options_;
  long sent_ = 0;
  std::string bigMessage_;
};

// Runs `count` session coroutines, each on its own strand, on the client's threads, and waits
// for all of them or for `limit`. Returns the first failure, or empty.
std::string runSessions(
    int count, int threads, Clock::duration limit,
    const std::function<net::awaitable<void>(int, net::any_io_executor)>& session) {
  net::io_context ioc;
  std::mutex mu;
  std::condition_variable cv;
  int left = count;
  std::string failure;
  for (int i = 0; i < count; ++i) {
    auto strand = net::make_strand(ioc);
    net::co_spawn(strand, session(i, strand), [&](std::exception_ptr e) {
      std::lock_guard lock(mu);
      if (e && failure.empty()) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          failure = ex.what();
        }
      }
      if (--left == 0) cv.notify_all();
    });
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return left == 0; })) {
      failure = "timed out waiting for answers";
      ioc.stop();
    }
  }
  for (auto& t : pool) t.join();
  return failure;
}

// ---------------------------------------------------------------------------------------------
// The phases.

struct LoadResult {
  int sessions = 0;
  double requestsPerSecond = 0;
  LatencySummary latency;
  double cpuMicrosPerRequest = 0;  // the server's CPU time over the window, per answered request
  double switchesPerRequest = 0;   // the server's context switches over the window, per request
  double clientCpuMicrosPerRequest = 0;  // this client's own CPU time, per request
  std::string failure;
};

// Every session pings from the moment it connects; the last one to connect fixes the measured
// window (after a warm-up) so that all sessions are measured over the same time.
LoadResult measureLoad(const Options& o, const Target& target, int sessions) {
  std::atomic<int> connected{0};
  std::atomic<Clock::rep> windowStart{0};
  std::vector<std::vector<std::uint32_t>> samples(static_cast<std::size_t>(sessions));
  const auto window =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  const auto warmup =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmupSeconds));
  LoadResult r;
  r.sessions = sessions;
  // The server's counters are read at the edges of the measured window, while its threads live.
  ProcessCounters atStart;
  ProcessCounters atEnd;
  ProcessCounters clientAtStart;
  ProcessCounters clientAtEnd;
  std::atomic<bool> phaseOver{false};
  std::thread sampler([&] {
    while (windowStart.load() == 0 && !phaseOver.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (windowStart.load() == 0) return;
    const Clock::time_point begin{Clock::duration(windowStart.load())};
    std::this_thread::sleep_until(begin);
    atStart = readCounters(target.pid);
    clientAtStart = readCounters(static_cast<int>(::getpid()));
    std::this_thread::sleep_until(begin + window);
    atEnd = readCounters(target.pid);
    clientAtEnd = readCounters(static_cast<int>(::getpid()));
  });
  r.failure = runSessions(sessions, o.threads, window + warmup + std::chrono::seconds(30),
                          [&](int i, net::any_io_executor ex) -> net::awaitable<void> {
                            Connection c(ex, target, o);
                            co_await c.open();
                            if (connected.fetch_add(1) + 1 == sessions)
                              windowStart = (Clock::now() + warmup).time_since_epoch().count();
                            auto& mine = samples[static_cast<std::size_t>(i)];
                            mine.reserve(1 << 16);
                            for (long n = 0; n < o.maxRequests; ++n) {
                              const auto start = Clock::now();
                              const std::uint32_t nanos = co_await c.roundTrip(Kind::kPing);
                              const auto from = windowStart.load();
                              if (from == 0) continue;
                              const Clock::time_point begin{Clock::duration(from)};
                              const auto end = start + std::chrono::nanoseconds(nanos);
                              if (end > begin + window) break;
                              if (start >= begin) mine.push_back(nanos);
                            }
                            co_await c.close();
                          });
  phaseOver = true;
  sampler.join();
  std::vector<std::uint32_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  r.latency = summarize(std::move(all));
  r.requestsPerSecond = static_cast<double>(r.latency.count) / o.seconds;
  if (r.latency.count > 0 && target.pid > 0) {
    const auto n = static_cast<double>(r.latency.count);
    r.cpuMicrosPerRequest = (atEnd.cpuSeconds - atStart.cpuSeconds) * 1e6 / n;
    r.switchesPerRequest = static_cast<double>(atEnd.switches - atStart.switches) / n;
    r.clientCpuMicrosPerRequest = (clientAtEnd.cpuSeconds - clientAtStart.cpuSeconds) * 1e6 / n;
  }
  return r;
}

struct BigResult {
  LatencySummary latency;
  std::string failure;
};

BigResult measureBig(const Options& o, const Target& target) {
  std::vector<std::uint32_t> samples;
  BigResult r;
  r.failure = runSessions(1, o.threads, std::chrono::seconds(60),
                          [&](int, net::any_io_executor ex) -> net::awaitable<void> {
                            Connection c(ex, target, o);
                            co_await c.open();
                            const auto stopAt = Clock::now() + std::chrono::seconds(20);
                            for (int n = 0; n < 20; ++n) co_await c.roundTrip(Kind::kBig);
                            for (int n = 0; n < o.bigCount && Clock::now() < stopAt; ++n)
                              samples.push_back(co_await c.roundTrip(Kind::kBig));
                            co_await c.close();
                          });
  r.latency = summarize(std::move(samples));
  return r;
}

struct MemoryResult {
  long beforeKiB = 0;  // the server's resident memory before the idle sessions connected
  long idleKiB = 0;    // with every idle session connected and answered once
  std::string failure;
};

// Connects the idle sessions, has each answered once (so every per-session resource exists),
// lets the server settle, and reads its resident memory while they sit connected.
MemoryResult measureIdleMemory(const Options& o, const Target& target) {
  MemoryResult r;
  r.beforeKiB = statusKiB(target.pid, "VmRSS");
  std::atomic<int> ready{0};
  std::atomic<bool> release{false};
  std::thread reader([&] {
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (ready.load() < o.idleSessions && Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    r.idleKiB = statusKiB(target.pid, "VmRSS");
    release = true;
  });
  r.failure = runSessions(o.idleSessions, o.threads, std::chrono::seconds(60),
                          [&](int, net::any_io_executor ex) -> net::awaitable<void> {
                            Connection c(ex, target, o);
                            co_await c.open();
                            co_await c.roundTrip(Kind::kPing);
                            ready.fetch_add(1);
                            net::steady_timer poll(ex);
                            while (!release.load()) {
                              poll.expires_after(std::chrono::milliseconds(50));
                              co_await poll.async_wait(net::use_awaitable);
                            }
                            co_await c.close();
                          });
  release = true;
  reader.join();
  return r;
}

// ---------------------------------------------------------------------------------------------
// The report.

struct TargetResults {
  MemoryResult memory;
  std::vector<LoadResult> loads;
  BigResult big;
  long peakKiB = 0;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

void printGoal(const char* what, double value, const char* unit, bool met, const char* goal) {
  std::printf("  %-46s %10.2f %-4s %-12s %s\n", what, value, unit, goal, met ? "met" : "MISSED");
}

void report(const Options& o, const std::map<std::string, TargetResults>& results) {
  std::printf(
      "\nping round trips, %.1f s per level after %.1f s warm-up, median of %d rounds by "
      "requests/s, "
      "client threads: %d\n",
      o.seconds, o.warmupSeconds, o.rounds, o.threads);
  std::printf("%-7s %8s %12s %10s %10s %10s %10s %10s %10s %10s\n", "server", "sessions",
              "requests/s", "p50 us", "p99 us", "max us", "samples", "cpu us/rq", "cswitch/rq",
              "client us");
  for (std::size_t level = 0; level < o.sessionCounts.size(); ++level) {
    for (const auto& t : o.targets) {
      const auto& l = results.at(t.name).loads[level];
      if (!l.failure.empty()) {
        std::printf("%-7s %8d  failed: %s\n", t.name.c_str(), l.sessions, l.failure.c_str());
        continue;
      }
      std::printf("%-7s %8d %12.0f %10.1f %10.1f %10.1f %10zu %10.1f %10.2f %10.1f\n",
                  t.name.c_str(), l.sessions, l.requestsPerSecond, l.latency.p50Micros,
                  l.latency.p99Micros, l.latency.maxMicros, l.latency.count, l.cpuMicrosPerRequest,
                  l.switchesPerRequest, l.clientCpuMicrosPerRequest);
    }
  }
  std::printf("\n%zu-byte message round trips (agent: openFile answer; echo servers: echo)\n",
              o.bigBytes);
  std::printf("%-7s %10s %10s %10s\n", "server", "p50 us", "p99 us", "samples");
  for (const auto& t : o.targets) {
    const auto& b = results.at(t.name).big;
    if (!b.failure.empty()) {
      std::printf("%-7s  failed: %s\n", t.name.c_str(), b.failure.c_str());
      continue;
    }
    std::printf("%-7s %10.1f %10.1f %10zu\n", t.name.c_str(), b.latency.p50Micros,
                b.latency.p99Micros, b.latency.count);
  }
  std::printf("\nresident memory (VmRSS; peak is VmHWM at the end of the run), %d idle sessions\n",
              o.idleSessions);
  std::printf("%-7s %12s %12s %12s\n", "server", "fresh MiB", "idle MiB", "peak MiB");
  for (const auto& t : o.targets) {
    const auto& r = results.at(t.name);
    if (t.pid <= 0) continue;
    std::printf("%-7s %12.1f %12.1f %12.1f%s\n", t.name.c_str(), mib(r.memory.beforeKiB),
                mib(r.memory.idleKiB), mib(r.peakKiB),
                r.memory.failure.empty() ? "" : ("  failed: " + r.memory.failure).c_str());
  }

  if (!results.contains("agent")) return;
  const auto& agent = results.at("agent");
  // Measured requests per second depend on how much of the machine each server got; on a busy
  // machine the scheduler favours a server with more threads. The CPU time the server and the
  // client spend per request does not: its inverse is the throughput the two would reach with
  // the cores to themselves.
  std::printf("\nratios of requests per second: measured, and from CPU time per request\n");
  std::printf("%8s %12s %12s %14s %14s\n", "sessions", "agent/echo", "agent/node", "cpu agent/echo",
              "cpu agent/node");
  auto ratio = [&](const std::string& base, std::size_t level) -> double {
    if (!results.contains(base)) return 0;
    const double b = results.at(base).loads[level].requestsPerSecond;
    return b > 0 ? agent.loads[level].requestsPerSecond / b : 0;
  };
  auto cpuRatio = [&](const std::string& base, std::size_t level) -> double {
    if (!results.contains(base)) return 0;
    const auto& b = results.at(base).loads[level];
    const auto& a = agent.loads[level];
    const double agentCost = a.cpuMicrosPerRequest + a.clientCpuMicrosPerRequest;
    return agentCost > 0 ? (b.cpuMicrosPerRequest + b.clientCpuMicrosPerRequest) / agentCost : 0;
  };
  for (std::size_t level = 0; level < o.sessionCounts.size(); ++level) {
    std::printf("%8d %12.2f %12.2f %14.2f %14.2f\n", o.sessionCounts[level], ratio("echo", level),
                ratio("node", level), cpuRatio("echo", level), cpuRatio("node", level));
  }

  std::printf("\ngoals\n");
  for (std::size_t level = 0; level < o.sessionCounts.size(); ++level) {
    const std::string n = std::to_string(o.sessionCounts[level]);
    if (results.contains("echo")) {
      const double r = ratio("echo", level);
      printGoal(("agent/echo requests/s, " + n + " sessions").c_str(), r, "x", r >= 0.8, ">= 0.8");
      const double c = cpuRatio("echo", level);
      printGoal("  same, from CPU time per request", c, "x", c >= 0.8, ">= 0.8");
    }
    if (results.contains("node")) {
      const double r = ratio("node", level);
      printGoal(("agent/node requests/s, " + n + " sessions").c_str(), r, "x", r >= 2.0, ">= 2");
      const double c = cpuRatio("node", level);
      printGoal("  same, from CPU time per request", c, "x", c >= 2.0, ">= 2");
    }
    if (o.sessionCounts[level] == 64) {
      const double p99 = agent.loads[level].latency.p99Micros;
      printGoal("agent p99, 64 sessions", p99, "us", p99 > 0 && p99 < 1000, "< 1000");
    }
  }
  const double big = agent.big.latency.p50Micros;
  printGoal("agent 64 KB answer median", big, "us", big > 0 && big < 1000, "< 1000");
  if (agent.memory.idleKiB > 0) {
    const double idle = mib(agent.memory.idleKiB);
    printGoal(("agent VmRSS, " + std::to_string(o.idleSessions) + " idle sessions").c_str(), idle,
              "MiB", idle < 16, "< 16");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  std::map<std::string, TargetResults> results;
  bool failed = false;
  auto note = [&](const std::string& what, const std::string& failure) {
    if (failure.empty()) return;
    failed = true;
    std::fprintf(stderr, "%s: %s\n", what.c_str(), failure.c_str());
  };
  // Memory first, while every server is fresh: the idle figure is what a quiet agent costs.
  for (const auto& t : o.targets) {
    std::fprintf(stderr, "%s: %d idle sessions\n", t.name.c_str(), o.idleSessions);
    results[t.name].memory = measureIdleMemory(o, t);
    note(t.name + " idle sessions", results[t.name].memory.failure);
  }
  // Servers take turns at each level, and the whole sequence is repeated, so that a change in
  // the machine's load hits all alike; of each level's rounds the median one is reported.
  std::map<std::string, std::vector<std::vector<LoadResult>>> rounds;
  for (const auto& t : o.targets) rounds[t.name].resize(o.sessionCounts.size());
  for (int round = 0; round < o.rounds; ++round) {
    for (std::size_t level = 0; level < o.sessionCounts.size(); ++level) {
      for (const auto& t : o.targets) {
        std::fprintf(stderr, "round %d, %s: %d sessions\n", round + 1, t.name.c_str(),
                     o.sessionCounts[level]);
        rounds[t.name][level].push_back(measureLoad(o, t, o.sessionCounts[level]));
        note(t.name + " load", rounds[t.name][level].back().failure);
      }
    }
  }
  for (const auto& t : o.targets) {
    for (auto& level : rounds[t.name]) {
      std::sort(level.begin(), level.end(), [](const LoadResult& a, const LoadResult& b) {
        return a.requestsPerSecond < b.requestsPerSecond;
      });
      results[t.name].loads.push_back(level[level.size() / 2]);
    }
  }
  for (const auto& t : o.targets) {
    std::fprintf(stderr, "%s: %zu-byte round trips\n", t.name.c_str(), o.bigBytes);
    results[t.name].big = measureBig(o, t);
    note(t.name + " large messages", results[t.name].big.failure);
    results[t.name].peakKiB = statusKiB(t.pid, "VmHWM");
  }
  report(o, results);
  return failed ? 1 : 0;
}
