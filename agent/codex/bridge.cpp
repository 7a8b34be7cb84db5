#include "codex/bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/json/serialize.hpp>

#include "codex/redact.h"
#include "common/line_splitter.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/exit_kill.h"
#include "platform/pipe_io.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"

namespace wendloft::codex {
namespace {

constexpr std::string_view kInitializeId = "vantrel_initialize";
constexpr std::string_view kInitializeParams =
    R"({"capabilities":{"experimentalApi":true},)"
    R"("clientInfo":{"name":"Wendloft","title":"Wendloft","version":"0.1.0"}})";
constexpr std::string_view kTimedOut = "codex app-server request timed out";
constexpr std::string_view kCancelled = "codex app-server request was cancelled";
// Answers to Codex's own requests have no deadline of their own; a child that does not read its
// input for this long is not waited for.
constexpr auto kReplyWriteLimit = std::chrono::seconds(30);
// After the child has ended, its readers get this long to drain what it left in the pipes (its
// standard error explains the exit); a pipe that a grandchild keeps open is abandoned after it.
constexpr auto kDrainAfterExit = std::chrono::milliseconds(500);

bool isNull(const protocol::RawJson& raw) {
  if (raw.empty()) return true;
  if (const auto* tree = raw.tree()) return tree->is_null();
  return strings::trim(raw.text()) == "null";
}

// The raw value checked to be well-formed JSON; throws BridgeError with `what` as its prefix.
void checkJson(const protocol::RawJson& raw, std::string_view what) {
  if (raw.tree() != nullptr) return;
  try {
    (void)raw.parsed();
  } catch (const std::exception& e) {
    throw BridgeError(std::string(what) + e.what());
  }
}

std::optional<std::string> idOf(const boost::json::value& message) {
  const auto* object = message.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* id = object->if_contains("id");
  if (id == nullptr || id->is_null()) return std::nullopt;
  if (const auto* s = id->if_string()) {
    if (s->empty()) return std::nullopt;
    return std::string(s->data(), s->size());
  }
  if (const auto* i = id->if_int64()) return std::to_string(*i);
  if (const auto* u = id->if_uint64()) return std::to_string(*u);
  if (id->is_double()) return boost::json::serialize(*id);
  return std::nullopt;
}

std::string codexErrorResponse(std::string_view text) {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("error");
  w.beginObject();
  w.key("message");
  w.string(text);
  w.endObject();
  w.endObject();
  return w.take();
}

std::string describeExitStatus(int status) {
  if (status > 128) return "signal: " + std::to_string(status - 128);
  return "exit status " + std::to_string(status);
}

}  // namespace

// A one-line mailbox for the response to one pending request.
struct Bridge::Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> line;
  bool closed = false;

  // Never blocks: a second line for a full slot is dropped.
  void offer(std::string text) {
    {
      std::lock_guard lock(mu);
      if (line || closed) return;
      line = std::move(text);
    }
    cv.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

// One app-server process with its pipes and its three threads (output reader, error reader,
// exit watcher).
struct Bridge::Child {
  pid_t pid = -1;
  std::optional<platform::Process> process;  // reaped by the exit watcher only
  platform::UniqueFd stdinFd;                // non-blocking; written under writeMu
  platform::UniqueFd stdoutFd, stderrFd;
  // Readers watch this pipe too, so a shut-down child's readers end even when a grandchild
  // holds the output pipes open.
  platform::UniqueFd stopRead, stopWrite;
  std::mutex writeMu;  // one line at a time, never interleaved

  std::mutex exitMu;
  std::condition_variable exitCv;
  bool reaped = false;  // guarded by exitMu; after this the pid may be reused
  int readersLeft = 2;  // guarded by exitMu

  std::thread outThread, errThread, waitThread;
  std::atomic<int> live{3};  // threads still running; joined once it reaches zero

  void kill() {
    std::lock_guard lock(exitMu);
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }
  void stopReaders() { platform::signalStop(stopWrite.get()); }
  void readerDone() {
    {
      std::lock_guard lock(exitMu);
      --readersLeft;
    }
    exitCv.notify_all();
  }
  void join() {
    for (auto* t : {&outThread, &errThread, &waitThread}) {
      if (t->joinable()) t->join();
    }
  }
};

platform::ProcessOptions defaultCodexCommand() {
  platform::ProcessOptions o;
  o.argv = {"codex", "app-server", "--listen", "stdio://"};
  return o;
}

bool shouldRestartAfter(std::string_view errorText) {
  if (errorText.empty()) return false;
  const std::string lower = strings::toLower(errorText);
  for (const auto marker : {"stdin", "broken pipe", "exited", "cancelled", "use of closed"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> jsonId(std::string_view line) {
  try {
    return idOf(protocol::parseJson(line));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> codexResponseError(std::string_view line) {
  boost::json::value message;
  try {
    message = protocol::parseJson(line);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto* object = message.if_object();
  const auto* error = object ? object->if_contains("error") : nullptr;
  if (error == nullptr || !error->is_object()) return std::nullopt;
  std::string text = "codex app-server returned an error";
  if (const auto* m = error->get_object().if_contains("message"); m && m->is_string()) {
    const auto trimmed = strings::trim(std::string_view(m->get_string()));
    if (!trimmed.empty()) text = std::string(trimmed);
  }
  const auto* code = error->get_object().if_contains("code");
  if (code == nullptr || code->is_null()) return text;
  const std::string codeText(strings::trim(code->is_string()
                                               ? std::string(code->get_string())
                                               : boost::json::serialize(*code)));
  if (codeText.empty() || codeText == "null") return text;
  return "codex app-server error " + codeText + ": " + text;
}

Bridge::Bridge(CommandFactory command) : command_(std::move(command)) {}

Bridge::~Bridge() {
  shutdown();
  std::vector<std::shared_ptr<Child>> children;
  {
    std::lock_guard lock(mu_);
    children.swap(children_);
  }
  for (const auto& c : children) {
    c->kill();
    c->stopReaders();
  }
  for (const auto& c : children) c->join();
}

void Bridge::setEventHandler(EventHandler handler) {
  auto shared = std::make_shared<const EventHandler>(std::move(handler));
  std::lock_guard lock(mu_);
  onEvent_ = std::move(shared);
}

std::string Bridge::request(std::string_view id, std::string_view rawMethod,
                            const protocol::RawJson& params, Clock::time_point deadline) {
  const std::string method(strings::trim(rawMethod));
  if (method.empty()) throw BridgeError("codex method is required");
  for (int attempt = 0;; ++attempt) {
    ensureStarted();
    try {
      if (method != "initialize" && method != "initialized") ensureInitialized(deadline);
      return sendRequest(std::string(id), method, params, deadline);
    } catch (const BridgeError& e) {
      if (attempt > 0 || !shouldRestartAfter(e.what())) throw;
      shutdown();
    }
  }
}

void Bridge::respond(const protocol::RawJson& id, const protocol::RawJson& result,
                     const std::optional<protocol::CodexReplyError>& error) {
  if (isNull(id)) throw BridgeError("codex response id is required");
  ensureStarted();
  checkJson(id, "invalid codex response id: ");
  protocol::JsonWriter w;
  w.beginObject();
  if (error) {
    w.key("error");
    w.beginObject();
    w.key("code");
    w.integer(error->code);
    w.key("message");
    w.string(error->message);
    w.endObject();
  }
  w.key("id");
  protocol::writeRaw(w, id);
  if (!error) {
    w.key("result");
    if (isNull(result)) {
      w.null();
    } else {
      checkJson(result, "invalid codex response result: ");
      protocol::writeRaw(w, result);
    }
  }
  w.endObject();
  writeLine(w.take(), Clock::now() + kReplyWriteLimit);
}

protocol::CodexStatus Bridge::status() const {
  std::lock_guard lock(mu_);
  protocol::CodexStatus s;
  s.running = child_ != nullptr;
  s.ready = ready_;
  s.pending = static_cast<int>(pending_.size());
  s.stderrTail = redactTail(stderr_, kStatusTail);
  return s;
}

void Bridge::shutdown() {
  std::shared_ptr<Child> child;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending;
  {
    std::lock_guard lock(mu_);
    shutting_ = true;
    child = std::move(child_);
    child_.reset();
    ready_ = false;
    pending.swap(pending_);
  }
  for (const auto& [id, slot] : pending) slot->close();
  if (child) {
    child->kill();
    child->stopReaders();
  }
}

void Bridge::joinFinishedChildrenLocked() {
  // A thread counts itself out as its very last step, so joining it here never waits on mu_.
  std::erase_if(children_, [&](const std::shared_ptr<Child>& c) {
    if (c == child_ || c->live.load() != 0) return false;
    c->join();
    return true;
  });
}

std::shared_ptr<Bridge::Child> Bridge::ensureStarted() {
  std::lock_guard lock(mu_);
  joinFinishedChildrenLocked();
  if (child_) return child_;
  shutting_ = false;
  platform::ProcessOptions options = command_();
  options.pipeStdin = options.pipeStdout = options.pipeStderr = true;
  auto child = std::make_shared<Child>();
  try {
    child->process.emplace(platform::Process::start(options));
  } catch (const std::exception& e) {
    throw BridgeError(std::string("start codex app-server: ") + e.what());
  }
  child->pid = child->process->pid();
  platform::endGroupAtExit(child->pid);
  child->stdinFd = std::move(child->process->stdinFd());
  child->stdoutFd = std::move(child->process->stdoutFd());
  child->stderrFd = std::move(child->process->stderrFd());
  ::fcntl(child->stdinFd.get(), F_SETFL, O_NONBLOCK);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    child->kill();
    throw BridgeError(std::string("start codex app-server: pipe: ") + std::strerror(errno));
  }
  child->stopRead = platform::UniqueFd(fds[0]);
  child->stopWrite = platform::UniqueFd(fds[1]);

  stderr_.clear();
  ready_ = false;
  Child& c = *child;
  const auto guarded = [&c](const char* what, auto&& body) {
    return [&c, what, body] {
      try {
        body();
      } catch (const std::exception& e) {
        log::line(std::string("codex app-server ") + what + ": " + e.what());
      }
      c.live.fetch_sub(1);
    };
  };
  c.outThread = std::thread(guarded("output reader", [this, &c] { readStdout(c); }));
  c.errThread = std::thread(guarded("error reader", [this, &c] { readStderr(c); }));
  c.waitThread = std::thread(guarded("exit watcher", [this, &c] { waitForExit(c); }));
  children_.push_back(child);
  child_ = child;
  return child_;
}

void Bridge::ensureInitialized(Clock::time_point deadline) {
  std::lock_guard init(initMu_);
  {
    std::lock_guard lock(mu_);
    if (ready_) return;
  }
  sendRequest(std::string(kInitializeId), "initialize",
              protocol::RawJson::fromText(std::string(kInitializeParams), true), deadline);
  protocol::JsonWriter w;
  w.beginObject();
  w.key("method");
  w.string("initialized");
  w.endObject();
  writeLine(w.take(), deadline);
  std::lock_guard lock(mu_);
  ready_ = true;
}

std::string Bridge::sendRequest(std::string id, std::string_view method,
                                const protocol::RawJson& params, Clock::time_point deadline) {
  if (id.empty()) id = "vantrel_" + std::to_string(nextId_.fetch_add(1) + 1);
  protocol::JsonWriter w;
  w.beginObject();
  w.key("id");
  w.string(id);
  w.key("method");
  w.string(method);
  if (!isNull(params)) {
    checkJson(params, "invalid codex params: ");
    w.key("params");
    protocol::writeRaw(w, params);
  }
  w.endObject();

  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    pending_[id] = slot;
  }
  struct RemovePending {
    Bridge& bridge;
    const std::string& id;
    const std::shared_ptr<Slot>& slot;
    ~RemovePending() {
      std::lock_guard lock(bridge.mu_);
      const auto it = bridge.pending_.find(id);
      if (it != bridge.pending_.end() && it->second == slot) bridge.pending_.erase(it);
    }
  } removePending{*this, id, slot};

  writeLine(w.take(), deadline);

  std::unique_lock lock(slot->mu);
  if (!slot->cv.wait_until(lock, deadline, [&] { return slot->line || slot->closed; })) {
    throw BridgeError(std::string(kTimedOut));
  }
  if (!slot->line) throw BridgeError(std::string(kCancelled));
  if (auto error = codexResponseError(*slot->line)) throw BridgeError(*error);
  return std::move(*slot->line);
}

void Bridge::writeLine(std::string line, Clock::time_point deadline) {
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    child = child_;
  }
  if (!child) throw BridgeError("codex app-server stdin is not available");
  line.push_back('\n');
  std::lock_guard writing(child->writeMu);
  std::size_t written = 0;
  try {
    written = platform::writeBefore(child->stdinFd.get(), line, deadline);
  } catch (const std::system_error& e) {
    throw BridgeError(std::string("write codex request: ") + std::strerror(e.code().value()));
  }
  if (written == line.size()) return;
  // Half a line in the pipe would garble every later message: this child is done for.
  if (written > 0) {
    child->kill();
    throw BridgeError("write codex request: the app-server stopped reading and was ended");
  }
  throw BridgeError(std::string(kTimedOut));
}

void Bridge::readStdout(Child& child) {
  LineSplitter lines(kStdoutInitialBuffer, kStdoutMaxLine);
  const auto onLine = [this](std::string_view line) {
    line = strings::trim(line);
    if (!line.empty()) deliver(line);
  };
  platform::pumpPipe(child.stdoutFd.get(), child.stopRead.get(), kStdoutInitialBuffer,
                     [&](std::string_view bytes) { lines.feed(bytes, onLine); });
  lines.finish(onLine);
  if (lines.droppedLines() > 0) {
    log::line("codex app-server: dropped " + std::to_string(lines.droppedLines()) +
              " output line(s) longer than " + std::to_string(kStdoutMaxLine) + " bytes");
  }
  child.readerDone();
}

void Bridge::deliver(std::string_view line) {
  boost::json::value message;
  try {
    message = protocol::parseJson(line);
  } catch (const std::exception&) {
    // Not JSON: nothing can be matched, and it cannot be passed on inside an event either.
    return;
  }
  const auto id = idOf(message);
  std::shared_ptr<Slot> slot;
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(mu_);
    if (id) {
      if (const auto it = pending_.find(*id); it != pending_.end()) slot = it->second;
    }
    if (!slot) handler = onEvent_;
  }
  if (slot) {
    slot->offer(std::string(line));
  } else if (handler && *handler) {
    (*handler)(line);
  }
}

void Bridge::readStderr(Child& child) {
  LineSplitter lines(kStderrInitialBuffer, kStderrMaxLine);
  const auto onLine = [&](std::string_view line) {
    std::lock_guard lock(mu_);
    if (child_.get() != &child || stderr_.size() >= kStderrKeep) return;
    stderr_.append(line);
    stderr_.push_back('\n');
  };
  platform::pumpPipe(child.stderrFd.get(), child.stopRead.get(), kStderrInitialBuffer,
                     [&](std::string_view bytes) { lines.feed(bytes, onLine); });
  lines.finish(onLine);
  child.readerDone();
}

void Bridge::waitForExit(Child& child) {
  // Wait without reaping, so the pid (and with it the process group) stays reserved while a
  // shutdown on another thread may still signal it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    std::unique_lock lock(child.exitMu);
    platform::forgetGroupAtExit(child.pid);
    status = child.process->wait();
    child.reaped = true;
    // Give the readers a moment to take in what the child wrote last: its standard error is
    // what explains the exit.
    child.exitCv.wait_for(lock, kDrainAfterExit, [&] { return child.readersLeft == 0; });
  }

  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending;
  std::string errText;
  {
    std::lock_guard lock(mu_);
    if (child_.get() != &child) {
      child.stopReaders();
      return;  // shut down (and perhaps replaced) already
    }
    child_.reset();
    ready_ = false;
    pending.swap(pending_);
    errText = std::string(strings::trim(stderr_));
  }
  child.stopReaders();
  std::string exitError = "codex app-server exited";
  if (status != 0) {
    exitError += ": " + describeExitStatus(status);
    if (!errText.empty()) exitError += ": " + redactTail(errText, 0);
  }
  const std::string line = codexErrorResponse(exitError);
  for (const auto& [id, slot] : pending) slot->offer(line);
}

}  // namespace wendloft::codex
