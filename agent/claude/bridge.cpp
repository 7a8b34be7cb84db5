#include "claude/bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "claude/history.h"
#include "claude/json_fields.h"
#include "claude/stream_translator.h"
#include "claude/tool_map.h"
#include "common/line_splitter.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/exit_kill.h"
#include "platform/files.h"
#include "platform/pipe_io.h"
#include "platform/random.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"

namespace wendloft::claude {
namespace {

constexpr std::string_view kEmptyResult = R"({"result":{}})";
constexpr std::string_view kNotWaiting = "Claude turn is no longer waiting for input";
// A turn's process that does not take a line of input for this long is not waited for.
constexpr auto kInputWriteLimit = std::chrono::seconds(30);
// After the process has ended, its output pipe gets this long to reach its end (a program it
// started in the background may hold the pipe open for ever).
constexpr auto kDrainAfterExit = std::chrono::milliseconds(500);
// A new turn on a thread first ends the one still running; its reader gets this long to finish.
constexpr auto kEndOlderTurnLimit = std::chrono::seconds(2);

const Keys kThreadIdKeys = {"threadId", "thread_id", "id"};
const Keys kTurnThreadIdKeys = {"threadId", "thread_id"};
const Keys kRootKeys = {"workspaceRoots", "workspace_roots", "addDirs", "add_dirs"};

struct ModelOption {
  std::string_view id, displayName, description;
  bool isDefault;
};
constexpr ModelOption kModels[] = {
    {"default", "Claude Default", "Claude Code default for this account/provider.", true},
    {"best", "Claude Best", "Dynamic alias for the most capable available Claude model.", false},
    {"claude-opus-4-7", "Claude Opus 4.7", "Pinned Opus 4.7 model.", false},
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", "Pinned Sonnet 4.6 model.", false},
    {"claude-haiku-4-5-20251001", "Claude Haiku 4.5", "Pinned Haiku 4.5 model.", false},
};

std::string modelList() {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("result");
  w.beginObject();
  w.key("models");
  w.beginArray();
  for (const auto& m : kModels) {
    w.beginObject();
    w.key("id");
    w.string(m.id);
    w.key("model");
    w.string(m.id);
    w.key("displayName");
    w.string(m.displayName);
    if (!m.description.empty()) {
      w.key("description");
      w.string(m.description);
    }
    w.key("isDefault");
    w.boolean(m.isDefault);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  w.endObject();
  return w.take();
}

void writeThreadObject(protocol::JsonWriter& w, std::string_view id, std::string_view cwd,
                       std::string_view model) {
  w.beginObject();
  w.key("id");
  w.string(id);
  w.key("title");
  w.string("Claude");
  w.key("source");
  w.string("claude");
  if (!cwd.empty()) {
    w.key("cwd");
    w.string(cwd);
  }
  if (!model.empty()) {
    w.key("model");
    w.string(model);
  }
  w.endObject();
}

// {"result":{"thread":{...}}}, with "messages" after the thread when `messages` is given.
std::string threadResult(std::string_view id, std::string_view cwd, std::string_view model,
                         const std::vector<std::string>* messages = nullptr) {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("result");
  w.beginObject();
  w.key("thread");
  writeThreadObject(w, id, cwd, model);
  if (messages != nullptr) {
    w.key("messages");
    w.beginArray();
    for (const auto& item : *messages) w.rawVerbatim(item);
    w.endArray();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

std::string textParam(const boost::json::object& o, Keys keys) {
  return std::string(firstNonBlank(o, keys));
}

std::string requireThreadId(const boost::json::object& params, Keys keys, std::string_view method) {
  std::string id = textParam(params, keys);
  if (id.empty()) throw BridgeError("claude " + std::string(method) + " requires threadId");
  return id;
}

// Ids that reach Claude Code's command line must never read as an option or a search term.
std::string requireUsableThreadId(const boost::json::object& params, Keys keys, std::string_view method) {
  std::string id = requireThreadId(params, keys, method);
  if (!isUsableThreadId(id)) throw BridgeError("invalid claude thread id: " + strings::quote(id));
  return id;
}

std::string describeExit(int status) {
  if (status > 128) return "signal: " + std::to_string(status - 128);
  return "exit status " + std::to_string(status);
}

}  // namespace

// One running `claude` process: its pipes, its reader thread and the guard that keeps a kill
// from reaching a reused pid.
struct Bridge::Turn {
  std::string threadId;
  std::string turnId;
  pid_t pid = -1;
  std::optional<platform::Process> process;  // reaped by the reader thread only
  platform::UniqueFd stdoutFd;
  platform::UniqueFd stopRead, stopWrite;  // a byte on stopWrite ends the reader

  std::mutex inputMu;          // one line at a time, never interleaved
  platform::UniqueFd stdinFd;  // guarded by inputMu; closed once the turn needs no more input

  std::mutex exitMu;
  bool reaped = false;  // guarded by exitMu; after this the pid may be reused

  std::thread reader;
  std::atomic<bool> resultSeen{false};  // set before the result's notifications go out
  std::atomic<bool> finished{false};

  void kill() {
    std::lock_guard lock(exitMu);
    if (!reaped && pid > 0) ::kill(-pid, SIGKILL);
  }
  void closeInput() {
    std::lock_guard lock(inputMu);
    stdinFd.reset();
  }
  bool inputClosed() {
    std::lock_guard lock(inputMu);
    return !stdinFd.valid();
  }
  // Throws BridgeError when the input is closed or the write fails.
  void writeLine(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(inputMu);
    if (!stdinFd.valid()) throw BridgeError(std::string(kNotWaiting));
    std::size_t written = 0;
    try {
      written = platform::writeBefore(stdinFd.get(), line,
                                      std::chrono::steady_clock::now() + kInputWriteLimit);
    } catch (const std::system_error& e) {
      throw BridgeError(std::string("write claude input: ") + std::strerror(e.code().value()));
    }
    if (written < line.size()) {
      // Part of a line would garble everything after it: this turn is over.
      stdinFd.reset();
      kill();
      throw BridgeError("write claude input: Claude Code stopped reading its input and was ended");
    }
  }
};

bool isUsableThreadId(std::string_view id) {
  if (id.empty() || id.front() == '-') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string claudeUserInputResultText(const protocol::RawJson& result) {
  const boost::json::object o = paramsObject(result);
  const Keys kAnswerKeys = {"input", "text", "answer", "value"};
  if (std::string text = textParam(o, kAnswerKeys); !text.empty()) return text;
  if (const auto* answers = o.if_contains("answers"); answers && answers->is_object()) {
    if (std::string text = textParam(answers->get_object(), kAnswerKeys); !text.empty()) return text;
    return protocol::toJson(*answers);
  }
  return {};
}

Bridge::Bridge(CommandFactory command) : command_(std::move(command)) {}

Bridge::~Bridge() {
  std::vector<std::shared_ptr<Turn>> turns;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    onEvent_.reset();
    turns.swap(turns_);
  }
  for (const auto& t : turns) {
    t->closeInput();
    t->kill();
    platform::signalStop(t->stopWrite.get());
  }
  for (const auto& t : turns) {
    if (t->reader.joinable()) t->reader.join();
  }
}

void Bridge::setEventHandler(EventHandler handler) {
  auto shared = std::make_shared<const EventHandler>(std::move(handler));
  std::lock_guard lock(mu_);
  onEvent_ = std::move(shared);
}

void Bridge::setApprovalChannel(std::string socketPath, std::string hookCommand) {
  std::lock_guard lock(mu_);
  approvalSocketPath_ = std::move(socketPath);
  hookCommand_ = std::move(hookCommand);
}

protocol::ClaudeStatus Bridge::status() const {
  std::lock_guard lock(mu_);
  protocol::ClaudeStatus s;
  for (const auto& [id, thread] : threads_) s.running = s.running || thread.active != nullptr;
  s.ready = true;
  s.threads = static_cast<int>(threads_.size());
  return s;
}

std::string Bridge::request(std::string_view rawMethod, const protocol::RawJson& rawParams) {
  const std::string_view method = strings::trim(rawMethod);
  const boost::json::object params = paramsObject(rawParams);
  if (method == "model/list") return modelList();
  if (method == "thread/start") return startThread(params);
  if (method == "thread/resume") return resumeThread(params);
  if (method == "thread/read" || method == "thread/get") return readThread(params);
  if (method == "thread/list") return listThreads();
  if (method == "thread/turns/list") return listTurns(params);
  if (method == "turn/start") return startTurn(params);
  if (method == "turn/interrupt") return interruptTurn(params);
  if (method == "codex/status") return protocol::encode(status());
  if (method == "config/read" || method == "thread/archive" || method == "thread/unarchive" ||
      method == "thread/name/set") {
    return std::string(kEmptyResult);
  }
  throw BridgeError("claude harness does not support method " + strings::quote(rawMethod));
}

std::string Bridge::startThread(const boost::json::object& params) {
  const std::string id = platform::randomUuid();
  Thread thread;
  thread.cwd = textParam(params, {"cwd"});
  thread.model = textParam(params, {"model"});
  thread.roots = listField(params, kRootKeys);
  std::string result = threadResult(id, thread.cwd, thread.model);
  std::lock_guard lock(mu_);
  threads_.emplace(id, std::move(thread));
  return result;
}

std::string Bridge::resumeThread(const boost::json::object& params) {
  const std::string id = requireUsableThreadId(params, kThreadIdKeys, "thread/resume");
  std::string cwd = textParam(params, {"cwd"});
  std::string model = textParam(params, {"model"});
  std::vector<std::string> roots = listField(params, kRootKeys);
  std::lock_guard lock(mu_);
  auto [it, added] = threads_.try_emplace(id);
  Thread& t = it->second;
  if (added) t.started = true;  // Claude Code already holds that session
  if (!cwd.empty()) t.cwd = std::move(cwd);
  if (!model.empty()) t.model = std::move(model);
  if (!roots.empty()) t.roots = std::move(roots);
  return threadResult(id, t.cwd, t.model);
}

std::string Bridge::readThread(const boost::json::object& params) {
  const std::string id = requireThreadId(params, kThreadIdKeys, "thread/read");
  std::string cwd, model;
  {
    std::lock_guard lock(mu_);
    if (const auto it = threads_.find(id); it != threads_.end()) {
      cwd = it->second.cwd;
      model = it->second.model;
    }
  }
  std::optional<SessionWindow> window;
  try {
    window = loadClaudeSessionWindow(id, 0, 200, false);
  } catch (const std::exception& e) {
    log::line(std::string("claude thread/read: ") + e.what());
  }
  if (window) {
    if (cwd.empty()) cwd = window->cwd;
    if (model.empty()) model = window->model;
  }
  const std::vector<std::string> none;
  return threadResult(id, cwd, model, window ? &window->messages : &none);
}

std::string Bridge::listThreads() {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("result");
  w.beginObject();
  w.key("threads");
  w.beginArray();
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> known;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, t] : threads_) known.emplace(id, std::pair{t.cwd, t.model});
  }
  for (const auto& [id, cm] : known) writeThreadObject(w, id, cm.first, cm.second);
  for (const auto& disk : listClaudeSessionThreads()) {
    if (known.find(disk.id) == known.end()) disk.writeSummary(w);
  }
  w.endArray();
  w.endObject();
  w.endObject();
  return w.take();
}

std::string Bridge::listTurns(const boost::json::object& params) {
  const std::string id = requireThreadId(params, kThreadIdKeys, "thread/turns/list");
  std::int64_t limit = integerField(params, {"limit"}).value_or(0);
  if (limit <= 0) limit = 50;
  if (limit > 200) limit = 200;
  std::int64_t cursor = 0;
  if (const std::string text = textParam(params, {"cursor", "after"}); !text.empty()) {
    const auto n = parseDecimal(text);
    cursor = n && *n > 0 ? *n : 0;
  } else if (const auto n = integerField(params, {"cursor", "offset"}); n && *n > 0) {
    cursor = *n;
  }
  // A cursor is a position in a file held in memory item by item: keep it within reason.
  cursor = std::min<std::int64_t>(cursor, 1 << 24);
  std::optional<SessionWindow> window;
  try {
    window = loadClaudeSessionWindow(id, static_cast<int>(cursor), static_cast<int>(limit), true);
  } catch (const std::exception& e) {
    throw BridgeError(std::string("claude thread/turns/list: ") + e.what());
  }
  protocol::JsonWriter w;
  w.beginObject();
  w.key("result");
  w.beginObject();
  w.key("items");
  w.beginArray();
  if (window) {
    for (const auto& item : window->messages) w.rawVerbatim(item);
  }
  w.endArray();
  if (window && !window->nextCursor.empty()) {
    w.key("nextCursor");
    w.string(window->nextCursor);
  }
  w.endObject();
  w.endObject();
  return w.take();
}

std::string Bridge::startTurn(const boost::json::object& params) {
  const std::string threadId = requireUsableThreadId(params, kTurnThreadIdKeys, "turn/start");
  std::string cwd = textParam(params, {"cwd"});
  std::string model = textParam(params, {"model"});
  std::vector<std::string> roots = listField(params, kRootKeys);

  TurnCommand cmd;
  std::shared_ptr<Turn> older;
  {
    std::lock_guard lock(mu_);
    if (closing_) throw BridgeError("claude bridge is shutting down");
    joinFinishedTurnsLocked();
    Thread& t = threads_[threadId];
    if (!cwd.empty()) t.cwd = std::move(cwd);
    if (!model.empty()) t.model = std::move(model);
    if (!roots.empty()) t.roots = std::move(roots);
    // A turn still running on this thread is ended first: two processes on one session would
    // write it at once, and the older one would wait on its input for ever.
    older = std::move(t.active);
    t.active.reset();
    cmd.threadId = threadId;
    cmd.cwd = t.cwd;
    cmd.model = t.model;
    cmd.roots = t.roots;
    cmd.started = t.started;
    cmd.approvalSocketPath = approvalSocketPath_;
    cmd.hookCommand = hookCommand_;
  }
  if (older) endOlderTurn(*older);

  const std::string userLine = buildUserMessageLine(params.if_contains("input"));
  auto turn = std::make_shared<Turn>();
  turn->threadId = threadId;
  turn->turnId = platform::randomUuid();
  cmd.mode = permissionModeForTurn(params);
  cmd.effort = textParam(params, {"effort"});

  platform::ProcessOptions options = command_(cmd.cwd, commandArgs(cmd), commandEnvironment(cmd));
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.pipeStderr = false;
  options.inheritStderr = true;
  try {
    turn->process.emplace(platform::Process::start(options));
  } catch (const std::exception& e) {
    throw BridgeError(std::string("start claude: ") + e.what());
  }
  turn->pid = turn->process->pid();
  platform::endGroupAtExit(turn->pid);
  turn->stdinFd = std::move(turn->process->stdinFd());
  turn->stdoutFd = std::move(turn->process->stdoutFd());
  ::fcntl(turn->stdinFd.get(), F_SETFL, O_NONBLOCK);
  {
    platform::Pipe stop = platform::makePipe();
    turn->stopRead = std::move(stop.read);
    turn->stopWrite = std::move(stop.write);
  }

  {
    std::lock_guard lock(mu_);
    Thread& t = threads_[threadId];
    t.started = true;
    t.active = turn;
  }
  const TurnTranslator startTranslator(turn->threadId, turn->turnId);
  emit(startTranslator.startedEvent());

  try {
    turn->writeLine(userLine);
  } catch (const BridgeError&) {
    turn->closeInput();
    turn->kill();
    clearActive(turn);
    platform::forgetGroupAtExit(turn->pid);
    turn->process.reset();  // reaps it
    throw;
  }

  {
    std::lock_guard lock(mu_);
    turn->reader = std::thread([this, turn] {
      try {
        streamTurn(turn);
      } catch (const std::exception& e) {
        log::line(std::string("claude turn reader: ") + e.what());
      }
      turn->finished.store(true);
    });
    turns_.push_back(turn);
  }
  return std::string(kEmptyResult);
}

void Bridge::endOlderTurn(Turn& older) {
  const auto waitUntilFinished = [&older](std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!older.finished.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // A turn whose result has arrived is only writing its session file before it exits: killing
  // it could cut that file short.
  if (!older.resultSeen.load() && !older.inputClosed()) {
    older.closeInput();
    older.kill();
  }
  waitUntilFinished(kEndOlderTurnLimit);
  if (!older.finished.load()) {
    older.kill();
    waitUntilFinished(kEndOlderTurnLimit);
  }
}

std::string Bridge::interruptTurn(const boost::json::object& params) {
  const std::string threadId = textParam(params, kTurnThreadIdKeys);
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(mu_);
    if (const auto it = threads_.find(threadId); it != threads_.end()) {
      turn = std::move(it->second.active);
      it->second.active.reset();
    }
  }
  if (turn) {
    turn->closeInput();
    turn->kill();
  }
  return std::string(kEmptyResult);
}

void Bridge::streamTurn(const std::shared_ptr<Turn>& turn) {
  TurnTranslator translator(turn->threadId, turn->turnId);
  LineSplitter lines(kOutputInitialBuffer, kOutputMaxLine);
  std::string readError;
  const auto onLine = [&](std::string_view raw) {
    const std::string_view line = strings::trim(raw);
    if (line.empty()) return;
    Translation t = translator.translate(line);
    if (translator.sawResult()) turn->resultSeen.store(true);
    for (const auto& n : t.notifications) emit(n);
    for (const auto& u : t.unsupported) {
      try {
        turn->writeLine(toolResultLine(u.id, unsupportedClaudeToolResultText(u.id, u.name, u.reason), true));
      } catch (const BridgeError&) {
        // The turn is ending anyway; Claude reports the missing result itself.
      }
    }
    if (translator.sawResult()) turn->closeInput();
  };

  std::string buf(kOutputInitialBuffer, '\0');
  std::optional<std::chrono::steady_clock::time_point> exitedAt;
  while (true) {
    pollfd fds[2] = {{turn->stdoutFd.get(), POLLIN, 0}, {turn->stopRead.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) {
      readError = std::strerror(errno);
      break;
    }
    if (fds[1].revents != 0) break;
    if (ready <= 0) {
      // Nothing to read: once the process has ended, its output is done soon after even when
      // something it left behind still holds the pipe.
      siginfo_t info{};
      const bool ended = ::waitid(P_PID, static_cast<id_t>(turn->pid), &info,
                                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == turn->pid;
      if (ended && !exitedAt) exitedAt = std::chrono::steady_clock::now();
      if (exitedAt && std::chrono::steady_clock::now() - *exitedAt > kDrainAfterExit) break;
      continue;
    }
    const ssize_t n = ::read(turn->stdoutFd.get(), buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      readError = std::strerror(errno);
      break;
    }
    if (n == 0) {
      lines.finish(onLine);
      break;
    }
    lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), onLine);
    if (lines.droppedLines() > 0) {
      // The stream can no longer be followed; the process must not be left blocked on a full
      // pipe either.
      readError = "output line longer than " + std::to_string(kOutputMaxLine) + " bytes";
      turn->closeInput();
      turn->kill();
      break;
    }
  }
  if (lines.droppedLines() > 0 && readError.empty()) {
    readError = "output line longer than " + std::to_string(kOutputMaxLine) + " bytes";
  }

  // Wait for the process; a reader stopped early (shut-down) makes sure it ends first.
  if (!readError.empty()) turn->kill();
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(turn->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(turn->exitMu);
    platform::forgetGroupAtExit(turn->pid);
    status = turn->process->wait();
    turn->reaped = true;
  }

  if (!translator.sawResult()) {
    const bool active = isActive(turn);
    if (active && !readError.empty()) {
      emit(translator.failedEvent("Claude Code stream failed: " + readError));
    } else if (active && status != 0) {
      emit(translator.failedEvent("Claude Code exited with error: " + describeExit(status)));
    } else {
      emit(translator.completedEvent());
    }
  }
  clearActive(turn);
}

bool Bridge::isActive(const std::shared_ptr<Turn>& turn) const {
  std::lock_guard lock(mu_);
  const auto it = threads_.find(turn->threadId);
  return it != threads_.end() && it->second.active == turn;
}

void Bridge::clearActive(const std::shared_ptr<Turn>& turn) {
  {
    std::lock_guard lock(mu_);
    const auto it = threads_.find(turn->threadId);
    if (it != threads_.end() && it->second.active == turn) it->second.active.reset();
  }
  turn->closeInput();
}

void Bridge::writeToolResult(const std::string& threadId, std::string_view toolUseId,
                             std::string_view content, bool isError) {
  std::shared_ptr<Turn> turn;
  {
    std::lock_guard lock(mu_);
    if (const auto it = threads_.find(threadId); it != threads_.end()) turn = it->second.active;
  }
  if (!turn) throw BridgeError(std::string(kNotWaiting));
  turn->writeLine(toolResultLine(toolUseId, content, isError));
}

bool Bridge::respondUserInput(const protocol::RawJson& id, const protocol::RawJson& result,
                              std::string_view errorMessage) {
  const auto request = parseUserInputRequestID(id);
  if (!request) return false;
  std::string content(strings::trim(errorMessage));
  bool isError = !content.empty();
  if (!isError) {
    content = claudeUserInputResultText(result);
    isError = content.empty();
  }
  if (content.empty()) content = "No input was provided.";
  writeToolResult(request->threadId, request->toolUseId, content, isError);
  return true;
}

void Bridge::emit(std::string_view message) const {
  if (message.empty()) return;
  std::shared_ptr<const EventHandler> handler;
  {
    std::lock_guard lock(mu_);
    handler = onEvent_;
  }
  if (handler && *handler) (*handler)(message);
}

void Bridge::joinFinishedTurnsLocked() {
  // The reader marks itself finished as its very last step, so joining it never waits on mu_.
  std::erase_if(turns_, [](const std::shared_ptr<Turn>& t) {
    if (!t->finished.load()) return false;
    if (t->reader.joinable()) t->reader.join();
    return true;
  });
}

}  // namespace wendloft::claude
