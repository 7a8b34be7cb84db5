/*
 * Answers the client's requests by keeping a registry of threads and running one child process per
 * turn. A turn starts under mu_ as a snapshot of its thread, is launched with the lock released,
 * gets the user's line on its input, and only then has a reader started for its output. That
 * reader translates each line, emits the notifications and finally reports the turn's end. The
 * thread's active pointer decides who owns a turn: whoever clears it first, by interrupting or
 * replacing the turn, turns its later exit into a plain completion instead of a failure. mu_ and a
 * turn's questionsMu are not held together.
 */
#include "claude/bridge.h"

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "claude/approval_broker.h"
#include "claude/history.h"
#include "claude/json_fields.h"
#include "claude/stream_translator.h"
#include "claude/tool_map.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/child.h"
#include "platform/random.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"

namespace wendloft::claude {
namespace {

// The answer where the caller needs only an acknowledgement: turn start, interrupt, and the
// methods that are accepted but do nothing here.
constexpr std::string_view kEmptyResult = R"({"result":{}})";
// Shared by two cases that look the same to a client: the thread has no active turn, or the turn's
// input is already closed.
constexpr std::string_view kNotWaiting = "Claude turn is no longer waiting for input";
// A turn's process that does not take a line of input for this long is not waited for.
constexpr auto kInputWriteLimit = std::chrono::seconds(30);
// A new turn on a thread first ends the one still running; its reader gets this long to finish.
constexpr auto kEndOlderTurnLimit = std::chrono::seconds(2);

const Keys kThreadIdKeys = {"threadId", "thread_id", "id"};
// Turn requests do not accept a bare "id" as the thread's id, unlike the thread requests above.
const Keys kTurnThreadIdKeys = {"threadId", "thread_id"};
const Keys kRootKeys = {"workspaceRoots", "workspace_roots", "addDirs", "add_dirs"};

struct ModelOption {
  std::string_view id, displayName, description;
  bool isDefault;
};
// A chosen id comes back as the `model` of a thread or turn and is passed on after --model.
// "default" is the exception: commandArgs leaves the flag out for it, so Claude Code picks the
// model itself.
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
    // The same value goes out under both "id" and "model".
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

// Writes a complete object, so it can stand as a member's value or as an array element. An empty
// cwd or model leaves its key out instead of sending an empty string.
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
  // A null pointer leaves "messages" out, while an empty vector writes "messages":[]; readThread
  // relies on the difference.
  if (messages != nullptr) {
    w.key("messages");
    w.beginArray();
    // Each item is already serialized JSON, so it must not be written as a string.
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

// `method` is used only in the error text, so that the client sees which request lacked the id.
std::string requireThreadId(const boost::json::object& params, Keys keys, std::string_view method) {
  std::string id = textParam(params, keys);
  if (id.empty()) throw BridgeError("claude " + std::string(method) + " requires threadId");
  return id;
}

// Ids that reach Claude Code's command line must never read as an option or a search term.
std::string requireUsableThreadId(const boost::json::object& params, Keys keys,
                                  std::string_view method) {
  std::string id = requireThreadId(params, keys, method);
  if (!isUsableThreadId(id)) throw BridgeError("invalid claude thread id: " + strings::quote(id));
  return id;
}

}  // namespace

// One running `claude` process and what its reader keeps while translating the turn.
struct Bridge::Turn {
  // The translator is built from the members, because the parameters have been moved from by then.
  // threadId and turnId must therefore stay declared before translator.
  Turn(std::string thread, std::string turn)
      : threadId(std::move(thread)), turnId(std::move(turn)), translator(threadId, turnId) {}

  const std::string threadId;
  const std::string turnId;
  // Atomic because the thread that starts the next turn reads it in endOlderTurn, while the
  // translator's own sawResult() belongs to the reader.
  std::atomic<bool> resultSeen{false};  // set before the result's notifications go out

  // Questions asked in this turn and not answered yet: withdrawn from the clients when the turn
  // ends. Added by the reader, removed by whoever answers.
  Mutex questionsMu;
  std::set<std::string> openQuestions WL_GUARDED_BY(questionsMu);

  // The reader thread's alone.
  TurnTranslator translator;
  // Set when the output holds an over-long line. Once it is not empty, onOutputLine ignores
  // further lines, and turnEnded prefers it to the error reported by the process's end.
  std::string readError;

  // Set before the reader starts, then constant. Last, so that it is destroyed (and its reader
  // joined) before everything above that reader uses.
  std::unique_ptr<platform::Child> process;

  void kill() { process->kill(); }
  void closeInput() { process->closeInput(); }
  bool inputClosed() { return !process->inputOpen(); }
  bool finished() const { return process->finished(); }
  // Throws BridgeError when the input is closed or the write fails.
  void writeLine(std::string line) {
    // The input is a stream of one JSON record per line, so the callers pass the record without a
    // line end.
    line.push_back('\n');
    platform::Child::WriteResult result;
    try {
      result = process->write(line, std::chrono::steady_clock::now() + kInputWriteLimit);
    } catch (const std::system_error& e) {
      throw BridgeError(std::string("write claude input: ") + std::strerror(e.code().value()));
    }
    if (result == platform::Child::WriteResult::kWritten) return;
    if (result == platform::Child::WriteResult::kInputClosed) {
      throw BridgeError(std::string(kNotWaiting));
    }
    // Part of a line, or none within the limit: this turn is over.
    closeInput();
    // With part of a record possibly written, another line would be glued to it, so the process
    // cannot be kept for later writes.
    kill();
    throw BridgeError("write claude input: Claude Code stopped reading its input and was ended");
  }
};

// Only ASCII letters and digits are compared, so the locale has no influence. "a1-b_2" passes; "",
// "-x", "a/b" and "a b" do not.
bool isUsableThreadId(std::string_view id) {
  // The emptiness test must come first, as front() on an empty view is undefined.
  if (id.empty() || id.front() == '-') return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Looks at the result itself first, then inside `answers`. {"answers":{"text":"blue"}} gives
// "blue", while {"answers":{"q1":"blue"}} has no known key and gives the whole `answers` object as
// JSON. An `answers` that is not an object counts as no answer.
std::string claudeUserInputResultText(const protocol::RawJson& result) {
  const boost::json::object o = paramsObject(result);
  const Keys kAnswerKeys = {"input", "text", "answer", "value"};
  if (std::string text = textParam(o, kAnswerKeys); !text.empty()) return text;
  if (const auto* answers = o.if_contains("answers"); answers && answers->is_object()) {
    if (std::string text = textParam(answers->get_object(), kAnswerKeys); !text.empty())
      return text;
    return protocol::toJson(*answers);
  }
  return {};
}

Bridge::Bridge(CommandFactory command) : command_(std::move(command)) {}

// Takes the turns out under mu_ but stops and joins them without it: the readers need mu_ in emit,
// isActive and clearActive, so joining under the lock would deadlock.
Bridge::~Bridge() {
  std::vector<std::shared_ptr<Turn>> turns;
  {
    MutexLock lock(mu_);
    closing_ = true;
    // Readers that finish during shutdown find no handler, so their last events are dropped.
    onEvent_.reset();
    turns.swap(turns_);
  }
  // All processes are told to stop before the first join, so they wind down side by side and not
  // one after another.
  for (const auto& t : turns) {
    t->closeInput();
    t->process->stop();
  }
  for (const auto& t : turns) t->process->join();
}

void Bridge::setEventHandler(EventHandler handler) {
  // Held through a shared pointer so that emit can take a reference under the lock and call it
  // afterwards, even if another handler is set meanwhile.
  auto shared = std::make_shared<const EventHandler>(std::move(handler));
  MutexLock lock(mu_);
  onEvent_ = std::move(shared);
}

void Bridge::setApprovalChannel(std::string socketPath, std::string hookCommand) {
  MutexLock lock(mu_);
  approvalSocketPath_ = std::move(socketPath);
  hookCommand_ = std::move(hookCommand);
}

// `running` is true as soon as one thread has an active turn. `threads` counts the registry only,
// not the sessions that are merely on disk.
protocol::ClaudeStatus Bridge::status() const {
  MutexLock lock(mu_);
  protocol::ClaudeStatus s;
  for (const auto& [id, thread] : threads_) s.running = s.running || thread.active != nullptr;
  s.ready = true;
  s.threads = static_cast<int>(threads_.size());
  return s;
}

// The method name is trimmed before it is matched, but the error quotes it as it was received.
// "codex/status" is the one answer without a "result" wrapper.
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

// Only registers the thread; no process runs until its first turn. `started` stays false, so that
// turn creates the session under this id instead of resuming it.
std::string Bridge::startThread(const boost::json::object& params) {
  const std::string id = platform::randomUuid();
  Thread thread;
  thread.cwd = textParam(params, {"cwd"});
  thread.model = textParam(params, {"model"});
  thread.roots = listField(params, kRootKeys);
  // Must be built before the thread is moved into the map, since it reads cwd and model from it.
  std::string result = threadResult(id, thread.cwd, thread.model);
  MutexLock lock(mu_);
  threads_.emplace(id, std::move(thread));
  return result;
}

std::string Bridge::resumeThread(const boost::json::object& params) {
  const std::string id = requireUsableThreadId(params, kThreadIdKeys, "thread/resume");
  std::string cwd = textParam(params, {"cwd"});
  std::string model = textParam(params, {"model"});
  std::vector<std::string> roots = listField(params, kRootKeys);
  MutexLock lock(mu_);
  auto [it, added] = threads_.try_emplace(id);
  Thread& t = it->second;
  // Only for a thread not known yet. One made by thread/start that has had no turn keeps started
  // false, because no session exists to resume and its first turn must still create one.
  if (added) t.started = true;  // Claude Code already holds that session
  // Blank or missing parameters keep the stored values, so a resume with just an id changes
  // nothing.
  if (!cwd.empty()) t.cwd = std::move(cwd);
  if (!model.empty()) t.model = std::move(model);
  if (!roots.empty()) t.roots = std::move(roots);
  return threadResult(id, t.cwd, t.model);
}

// Values held in memory win over those in the session file, which only fill the gaps. A file that
// cannot be loaded is logged and the thread is returned with an empty message list, so a thread
// without a session yet can still be read.
std::string Bridge::readThread(const boost::json::object& params) {
  const std::string id = requireThreadId(params, kThreadIdKeys, "thread/read");
  std::string cwd, model;
  {
    MutexLock lock(mu_);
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
  // Copied under the lock so that the scan of the disk below runs without mu_. The copy also
  // filters that scan: a session present in both places is listed once, with the registry's
  // values.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> known;
  {
    MutexLock lock(mu_);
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

// Returns one page of a session's items. A missing, zero or negative limit becomes 50 and 500
// becomes 200. Unlike thread/read, a failed load is an error for the client.
std::string Bridge::listTurns(const boost::json::object& params) {
  const std::string id = requireThreadId(params, kThreadIdKeys, "thread/turns/list");
  std::int64_t limit = integerField(params, {"limit"}).value_or(0);
  if (limit <= 0) limit = 50;
  if (limit > 200) limit = 200;
  std::int64_t cursor = 0;
  // nextCursor is sent as a string, so the text form is tried first: "120" starts at 120, while
  // "abc" or "-5" starts at 0. An integer is looked at only when there is no text cursor.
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
  // Without this key the client knows that there is no further page.
  if (window && !window->nextCursor.empty()) {
    w.key("nextCursor");
    w.string(window->nextCursor);
  }
  w.endObject();
  w.endObject();
  return w.take();
}

// The order matters: end the older turn, launch, record the turn as active, emit the start event,
// write the user's line, start the reader. An id not in the registry gets a new entry, which is
// treated as a session still to be created.
std::string Bridge::startTurn(const boost::json::object& params) {
  const std::string threadId = requireUsableThreadId(params, kTurnThreadIdKeys, "turn/start");
  std::string cwd = textParam(params, {"cwd"});
  std::string model = textParam(params, {"model"});
  std::vector<std::string> roots = listField(params, kRootKeys);

  TurnCommand cmd;
  std::shared_ptr<Turn> older;
  {
    MutexLock lock(mu_);
    if (closing_) throw BridgeError("claude bridge is shutting down");
    // Finished turns stay in turns_ until a new turn starts or the bridge is destroyed.
    joinFinishedTurnsLocked();
    Thread& t = threads_[threadId];
    if (!cwd.empty()) t.cwd = std::move(cwd);
    if (!model.empty()) t.model = std::move(model);
    if (!roots.empty()) t.roots = std::move(roots);
    // A turn still running on this thread is ended first: two processes on one session would
    // write it at once, and the older one would wait on its input for ever.
    older = std::move(t.active);
    t.active.reset();
    // A snapshot, so that waiting for the older turn and launching the process need no lock, and
    // later changes to the thread do not reach this turn.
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
  auto turn = std::make_shared<Turn>(threadId, platform::randomUuid());
  cmd.mode = permissionModeForTurn(params);
  cmd.effort = textParam(params, {"effort"});
  try {
    turn->process = launchTurn(command_, cmd);
  } catch (const std::exception& e) {
    throw BridgeError(std::string("start claude: ") + e.what());
  }

  {
    MutexLock lock(mu_);
    Thread& t = threads_[threadId];
    // Set only after the launch succeeded: if it fails, the next attempt still asks for a new
    // session.
    t.started = true;
    t.active = turn;
  }
  // The reader is not running yet, so the start event goes out before any notification from the
  // output, and this thread may still use the translator.
  emit(turn->translator.startedEvent());

  try {
    turn->writeLine(userLine);
  } catch (const BridgeError&) {
    // Comes before the reset because clearActive closes the input through turn->process. It also
    // stops other threads from finding this turn.
    clearActive(turn.get());
    turn->process.reset();  // kills and reaps it
    throw;
  }

  // Held until the turn is in turns_. A reader that finishes at once waits for mu_ in clearActive,
  // so the turn cannot end before it is recorded.
  MutexLock lock(mu_);
  // The turn owns its process, so the handlers hold it by a plain pointer.
  Turn* const t = turn.get();
  platform::ChildWatch watch;
  watch.name = "claude turn";
  watch.out = {.onData = [this, t](std::string_view line) { onOutputLine(*t, line); },
               .readSize = kOutputInitialBuffer,
               .maxLine = kOutputMaxLine,
               .onLineDropped =
                   [t] {
                     // The stream can no longer be followed; the process must not be left
                     // blocked on a full pipe either.
                     t->readError =
                         "output line longer than " + std::to_string(kOutputMaxLine) + " bytes";
                     t->closeInput();
                     t->kill();
                   }};
  watch.onEnd = [this, t](const platform::ChildEnd& end) { turnEnded(*t, end); };
  turn->process->startReader(std::move(watch));
  // This reference keeps the turn alive until its reader is joined, which is what keeps the plain
  // pointers in the handlers valid.
  turns_.push_back(turn);
  return std::string(kEmptyResult);
}

// Waits up to two seconds, kills what is left and waits up to two more, so turn/start can be held
// up for about four seconds. Must be called without mu_, which the older turn's reader needs to
// finish.
void Bridge::endOlderTurn(Turn& older) {
  const auto waitUntilFinished = [&older](std::chrono::steady_clock::duration limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!older.finished() && std::chrono::steady_clock::now() < until) {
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
  if (!older.finished()) {
    older.kill();
    waitUntilFinished(kEndOlderTurnLimit);
  }
}

// An unknown thread, or one without a running turn, also gets the empty result. Clearing `active`
// before the kill makes turnEnded report completion and not an error exit.
std::string Bridge::interruptTurn(const boost::json::object& params) {
  const std::string threadId = textParam(params, kTurnThreadIdKeys);
  std::shared_ptr<Turn> turn;
  {
    MutexLock lock(mu_);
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

void Bridge::onOutputLine(Turn& turn, std::string_view raw) {
  // After an over-long line nothing of the stream can be trusted.
  if (!turn.readError.empty()) return;
  const std::string_view line = strings::trim(raw);
  if (line.empty()) return;
  // A single line can yield questions, notifications and unsupported tool calls together; they are
  // handled below in that order.
  Translation t = turn.translator.translate(line);
  if (!t.questions.empty()) {
    MutexLock lock(turn.questionsMu);
    // Recorded before the question is emitted. Otherwise a quick answer could erase the id before
    // it was added, and turnEnded would withdraw a question already answered.
    turn.openQuestions.insert(t.questions.begin(), t.questions.end());
  }
  // A client may start its next turn as soon as it sees the result. With the flag already set,
  // endOlderTurn lets this process finish its session file.
  if (turn.translator.sawResult()) turn.resultSeen.store(true);
  for (const auto& n : t.notifications) emit(n);
  // These calls are answered here with an error result, so that Claude does not wait for a reply
  // that no client will give.
  for (const auto& u : t.unsupported) {
    try {
      turn.writeLine(
          toolResultLine(u.id, unsupportedClaudeToolResultText(u.id, u.name, u.reason), true));
    } catch (const BridgeError&) {
      // The turn is ending anyway; Claude reports the missing result itself.
    }
  }
  // Closed only after the replies above, which still need the input open. The end of input tells
  // the process that no further message follows.
  if (turn.translator.sawResult()) turn.closeInput();
}

// Runs on the reader once the output is over. Without a result, a still active turn fails on a
// read error first, then on a bad exit status. A clean exit, or a turn interrupted or replaced,
// counts as completed.
void Bridge::turnEnded(Turn& turn, const platform::ChildEnd& end) {
  std::set<std::string> unanswered;
  {
    MutexLock lock(turn.questionsMu);
    // Taken out under the lock and emitted after it, so the handler is free to call back into the
    // bridge.
    unanswered.swap(turn.openQuestions);
  }
  for (const auto& id : unanswered) emit(requestWithdrawnMessage(id, turn.threadId));
  const std::string& readError = turn.readError.empty() ? end.readError : turn.readError;
  if (!turn.translator.sawResult()) {
    const bool active = isActive(&turn);
    if (active && !readError.empty()) {
      emit(turn.translator.failedEvent("Claude Code stream failed: " + readError));
    } else if (active && !end.status.ok()) {
      emit(turn.translator.failedEvent("Claude Code exited with error: " + end.status.text()));
    } else {
      emit(turn.translator.completedEvent());
    }
  }
  clearActive(&turn);
}

bool Bridge::isActive(const Turn* turn) const {
  MutexLock lock(mu_);
  const auto it = threads_.find(turn->threadId);
  // Compares the turn itself, as the thread may already be running a newer one.
  return it != threads_.end() && it->second.active.get() == turn;
}

void Bridge::clearActive(Turn* turn) {
  {
    MutexLock lock(mu_);
    const auto it = threads_.find(turn->threadId);
    // An older turn that ends late must not clear the newer turn recorded in its place.
    if (it != threads_.end() && it->second.active.get() == turn) it->second.active.reset();
  }
  turn->closeInput();
}

void Bridge::writeToolResult(const std::string& threadId, std::string_view toolUseId,
                             std::string_view content, bool isError) {
  std::shared_ptr<Turn> turn;
  {
    MutexLock lock(mu_);
    // Copies the pointer so that the write, which may block for up to 30 seconds, happens without
    // mu_ and the turn stays alive meanwhile.
    if (const auto it = threads_.find(threadId); it != threads_.end()) turn = it->second.active;
  }
  if (!turn) throw BridgeError(std::string(kNotWaiting));
  turn->writeLine(toolResultLine(toolUseId, content, isError));
  MutexLock lock(turn->questionsMu);
  // Reached only when the write succeeded. After a failure the id stays open, and turnEnded
  // withdraws the question from the clients.
  turn->openQuestions.erase(userInputRequestId(threadId, toolUseId));
}

bool Bridge::respondUserInput(const protocol::RawJson& id, const protocol::RawJson& result,
                              std::string_view errorMessage) {
  const auto request = parseUserInputRequestID(id);
  if (!request) return false;
  // A non-blank error message takes precedence over `result` and is sent as an error. Without one,
  // a result that holds no text becomes an error as well, with the fixed text below.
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
    MutexLock lock(mu_);
    // Only the pointer is copied under mu_; the call follows outside it, so a handler may use the
    // bridge again.
    handler = onEvent_;
  }
  if (handler && *handler) (*handler)(message);
}

void Bridge::joinFinishedTurnsLocked() {
  // The reader marks itself finished as its very last step, so joining it never waits on mu_.
  std::erase_if(turns_, [](const std::shared_ptr<Turn>& t) {
    if (!t->finished()) return false;
    t->process->join();
    return true;
  });
}

}  // namespace wendloft::claude
