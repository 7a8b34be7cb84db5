/*
 * Runs a codex app-server child process and exchanges JSON lines with it over its standard
 * streams. A request makes sure the child is running and initialized, registers a mailbox under
 * its id, writes its line and waits. The child's reader thread puts each answer into the matching
 * mailbox and passes other messages to the event handler. mu_ guards the shared state but is not
 * held while writing, waiting or calling the handler. Events from a child are compared with the
 * current one, so a replaced child cannot disturb its successor.
 */
#include "codex/bridge.h"

#include <cstring>

#include <boost/json/serialize.hpp>

#include "codex/redact.h"
#include "common/log.h"
#include "common/strings.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"

namespace wendloft::codex {
namespace {

// Shares the id space of ordinary requests. Generated ids end in a number, as in "vantrel_1", so
// they cannot equal it.
constexpr std::string_view kInitializeId = "vantrel_initialize";
constexpr std::string_view kInitializeParams =
    R"({"capabilities":{"experimentalApi":true},)"
    R"("clientInfo":{"name":"Wendloft","title":"Wendloft","version":"0.1.0"}})";
constexpr std::string_view kTimedOut = "codex app-server request timed out";
constexpr std::string_view kCancelled = "codex app-server request was cancelled";
// Answers to Codex's own requests have no deadline of their own; a child that does not read its
// input for this long is not waited for.
constexpr auto kReplyWriteLimit = std::chrono::seconds(30);

// An empty value, a null tree and the text "null" with space around it all count as null. Text is
// compared without being parsed, so malformed text returns false and is left to checkJson.
bool isNull(const protocol::RawJson& raw) {
  if (raw.empty()) return true;
  if (const auto* tree = raw.tree()) return tree->is_null();
  return strings::trim(raw.text()) == "null";
}

// The raw value checked to be well-formed JSON; throws BridgeError with `what` as its prefix.
void checkJson(const protocol::RawJson& raw, std::string_view what) {
  // A value held as a tree is well-formed already; only text has to be parsed.
  if (raw.tree() != nullptr) return;
  try {
    (void)raw.parsed();
  } catch (const std::exception& e) {
    throw BridgeError(std::string(what) + e.what());
  }
}

// Ids are reduced to text so they can be looked up in pending_: the number 7 and the string "7"
// both match a request sent as "7". An empty string counts as no id, as do null, booleans, arrays
// and objects.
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

// Has the shape codexResponseError reads. Without a code, the text comes back with no prefix, so a
// waiting request fails with just this message.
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

}  // namespace

// A one-line mailbox for the response to one pending request.
struct Bridge::Slot {
  Mutex mu;
  CondVar cv;
  std::optional<std::string> line WL_GUARDED_BY(mu);
  // Set when the request is given up without an answer. A line that arrived earlier is kept and
  // still wins.
  bool closed WL_GUARDED_BY(mu) = false;

  // Never blocks: a second line for a full slot is dropped.
  void offer(std::string text) {
    {
      MutexLock lock(mu);
      if (line || closed) return;
      line = std::move(text);
    }
    // Notifying after the unlock is fine because callers hold a shared_ptr, which keeps the slot
    // alive even if the waiter has left.
    cv.notifyAll();
  }
  void close() {
    {
      MutexLock lock(mu);
      closed = true;
    }
    cv.notifyAll();
  }
};

platform::ProcessOptions defaultCodexCommand() {
  platform::ProcessOptions o;
  o.argv = {"codex", "app-server", "--listen", "stdio://"};
  return o;
}

// Works on error text, so the markers are tied to the wording used in this file: "stdin" and
// "exited" match a closed input and an ended child, "cancelled" matches kCancelled. A timeout
// matches none of them, so a slow request is not sent twice. Changing those messages changes what
// is retried.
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
  // Only an object counts as an error, so a response with "error": null is a success.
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
  // Without a usable code the message stands alone. With code -32600 and message "bad" the result
  // is "codex app-server error -32600: bad".
  if (codeText.empty() || codeText == "null") return text;
  return "codex app-server error " + codeText + ": " + text;
}

Bridge::Bridge(CommandFactory command) : command_(std::move(command)) {}

Bridge::~Bridge() {
  shutdown();
  std::vector<std::shared_ptr<Child>> children;
  {
    // The list is taken out under the lock, but the joins happen after its release: a reader
    // thread may need mu_ for its last callbacks and would otherwise never finish.
    MutexLock lock(mu_);
    children.swap(children_);
  }
  // All children are stopped before the first join, so their shutdowns overlap.
  for (const auto& c : children) c->stop();
  for (const auto& c : children) c->join();
}

void Bridge::setEventHandler(EventHandler handler) {
  // Held by shared_ptr so that deliver can copy it under mu_ and call it unlocked. A call already
  // under way keeps the old handler alive after a replacement.
  auto shared = std::make_shared<const EventHandler>(std::move(handler));
  MutexLock lock(mu_);
  onEvent_ = std::move(shared);
}

std::string Bridge::request(std::string_view id, std::string_view rawMethod,
                            const protocol::RawJson& params, Clock::time_point deadline) {
  const std::string method(strings::trim(rawMethod));
  if (method.empty()) throw BridgeError("codex method is required");
  // At most two attempts: the first error that shouldRestartAfter accepts drops the child, and the
  // second failure is passed on. Both share one deadline, so a restart gains no extra time.
  for (int attempt = 0;; ++attempt) {
    ensureStarted();
    try {
      // The handshake methods must not wait for the handshake themselves.
      if (method != "initialize" && method != "initialized") ensureInitialized(deadline);
      return sendRequest(std::string(id), method, params, deadline);
    } catch (const BridgeError& e) {
      if (attempt > 0 || !shouldRestartAfter(e.what())) throw;
      shutdown();
    }
  }
}

// Writes one answer and waits for nothing in return. Raw values are checked before the line is
// sent, so malformed JSON throws here and the child sees no broken line.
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
    // A missing result is written as an explicit null, so the answer carries either a result or an
    // error.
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
  MutexLock lock(mu_);
  protocol::CodexStatus s;
  s.running = child_ != nullptr;
  s.ready = ready_;
  s.pending = static_cast<int>(pending_.size());
  // Redacted here, before the text leaves the bridge.
  s.stderrTail = redactTail(stderr_, kStatusTail);
  return s;
}

// Takes the state out under mu_, then wakes the waiters and stops the child without it. With
// child_ cleared, childEnded returns early for this child, so the slots have to be closed here.
// The child stays in children_ until its reader can be joined.
void Bridge::shutdown() {
  std::shared_ptr<Child> child;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending;
  {
    MutexLock lock(mu_);
    shutting_ = true;
    child = std::move(child_);
    child_.reset();
    ready_ = false;
    pending.swap(pending_);
  }
  for (const auto& [id, slot] : pending) slot->close();
  if (child) child->stop();
}

void Bridge::joinFinishedChildrenLocked() {
  // A reader counts itself finished as its very last step, so joining it never waits on mu_.
  std::erase_if(children_, [&](const std::shared_ptr<Child>& c) WL_REQUIRES(mu_) {
    if (c == child_ || !c->finished()) return false;
    c->join();
    return true;
  });
}

std::shared_ptr<Bridge::Child> Bridge::ensureStarted() {
  MutexLock lock(mu_);
  joinFinishedChildrenLocked();
  if (child_) return child_;
  shutting_ = false;
  platform::ProcessOptions options = command_();
  // Overrides what the factory chose, because the bridge needs all three streams.
  options.pipeStdin = options.pipeStdout = options.pipeStderr = true;
  std::shared_ptr<Child> child;
  try {
    child = Child::spawn(options);
  } catch (const std::exception& e) {
    throw BridgeError(std::string("start codex app-server: ") + e.what());
  }
  stderr_.clear();
  ready_ = false;

  // The handlers run on the child's reader thread and take mu_, held here until child_ is set.
  const Child* self = child.get();
  // Shared by two callbacks that outlive this function. The count is logged once when the child
  // ends, not for each line.
  auto dropped = std::make_shared<std::size_t>(0);
  platform::ChildWatch watch;
  watch.name = "codex app-server";
  watch.out = {.onData =
                   [this](std::string_view line) {
                     line = strings::trim(line);
                     if (!line.empty()) deliver(line);
                   },
               .readSize = kStdoutInitialBuffer,
               .maxLine = kStdoutMaxLine,
               .onLineDropped = [dropped] { ++*dropped; }};
  watch.err = {.onData = [this, self](std::string_view line) { keepStderrLine(*self, line); },
               .readSize = kStderrInitialBuffer,
               .maxLine = kStderrMaxLine};
  watch.onEnd = [this, self, dropped](const platform::ChildEnd& end) {
    if (*dropped > 0) {
      log::line("codex app-server: dropped " + std::to_string(*dropped) +
                " output line(s) longer than " + std::to_string(kStdoutMaxLine) + " bytes");
    }
    childEnded(*self, end);
  };
  // A child that exits at once has its childEnded wait for mu_. Were child_ not set by then, the
  // identity check would ignore the end and child_ would go on naming a dead process.
  child->startReader(std::move(watch));
  children_.push_back(child);
  child_ = child;
  return child_;
}

void Bridge::ensureInitialized(Clock::time_point deadline) {
  // Held for the whole handshake, so concurrent requests wait here and then find ready_ set, and
  // initialize is not sent twice. mu_ is taken only briefly inside it, since sendRequest and
  // writeLine lock it themselves.
  MutexLock init(initMu_);
  {
    MutexLock lock(mu_);
    if (ready_) return;
  }
  sendRequest(std::string(kInitializeId), "initialize",
              protocol::RawJson::fromText(std::string(kInitializeParams), true), deadline);
  protocol::JsonWriter w;
  w.beginObject();
  w.key("method");
  w.string("initialized");
  w.endObject();
  // The notification follows the answer to initialize, and ready_ is set only after it is written,
  // so other requests cannot overtake it.
  writeLine(w.take(), deadline);
  MutexLock lock(mu_);
  ready_ = true;
}

std::string Bridge::sendRequest(std::string id, std::string_view method,
                                const protocol::RawJson& params, Clock::time_point deadline) {
  // fetch_add returns the old value, so a counter starting at 0 gives "vantrel_1" first.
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
    MutexLock lock(mu_);
    // Registered before the write: an answer arriving at once would otherwise find no slot and go
    // to the event handler.
    pending_[id] = slot;
  }
  struct RemovePending {
    Bridge& bridge;
    const std::string& id;
    const std::shared_ptr<Slot>& slot;
    ~RemovePending() {
      MutexLock lock(bridge.mu_);
      const auto it = bridge.pending_.find(id);
      // Runs on each way out, including throws. The slot is compared because a later request with
      // the same id may have replaced the entry, which must then stay.
      if (it != bridge.pending_.end() && it->second == slot) bridge.pending_.erase(it);
    }
  } removePending{*this, id, slot};

  writeLine(w.take(), deadline);

  // Declared after removePending and so released before it runs. slot->mu is therefore not held
  // when the cleanup takes mu_.
  MutexLock lock(slot->mu);
  if (!slot->cv.waitUntil(lock, deadline,
                          [&]() WL_REQUIRES(slot->mu) { return slot->line || slot->closed; })) {
    throw BridgeError(std::string(kTimedOut));
  }
  // Closed without an answer. The wording contains "cancelled", which lets request start a new
  // child and try once more.
  if (!slot->line) throw BridgeError(std::string(kCancelled));
  if (auto error = codexResponseError(*slot->line)) throw BridgeError(*error);
  return std::move(*slot->line);
}

void Bridge::writeLine(std::string line, Clock::time_point deadline) {
  std::shared_ptr<Child> child;
  {
    MutexLock lock(mu_);
    // The copy keeps the child alive while the write, which can block until the deadline, runs
    // without mu_.
    child = child_;
  }
  line.push_back('\n');
  // Also covers the case of no child, which then reads as a closed input and qualifies for a
  // restart.
  Child::WriteResult result = Child::WriteResult::kInputClosed;
  try {
    if (child) result = child->write(line, deadline);
  } catch (const std::system_error& e) {
    // The system's own text matters here: shouldRestartAfter finds "Broken pipe" in it after
    // lowercasing.
    throw BridgeError(std::string("write codex request: ") + std::strerror(e.code().value()));
  }
  switch (result) {
    case Child::WriteResult::kWritten:
      return;
    case Child::WriteResult::kInputClosed:
      throw BridgeError("codex app-server stdin is not available");
    case Child::WriteResult::kCutShort:
      throw BridgeError("write codex request: the app-server stopped reading and was ended");
    case Child::WriteResult::kTimedOut:
      break;
  }
  throw BridgeError(std::string(kTimedOut));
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
    MutexLock lock(mu_);
    if (id) {
      if (const auto it = pending_.find(*id); it != pending_.end()) slot = it->second;
    }
    // A message with an unknown id goes to the handler too. That covers Codex's own requests, and
    // also answers that arrive after their request timed out.
    if (!slot) handler = onEvent_;
  }
  if (slot) {
    slot->offer(std::string(line));
  } else if (handler && *handler) {
    (*handler)(line);
  }
}

void Bridge::keepStderrLine(const Child& child, std::string_view line) {
  MutexLock lock(mu_);
  // Keeps the beginning of the output, not the end. The size is tested before appending, so the
  // last accepted line may take the buffer past kStderrKeep. Starting a new child clears it.
  if (child_.get() != &child || stderr_.size() >= kStderrKeep) return;
  stderr_.append(line);
  stderr_.push_back('\n');
}

// Fails every waiting request with an error line made up here, which sendRequest throws as a
// BridgeError. Its text contains "exited", so a first attempt is repeated on a new child.
void Bridge::childEnded(const Child& child, const platform::ChildEnd& end) {
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending;
  std::string errText;
  {
    MutexLock lock(mu_);
    if (child_.get() != &child) return;  // shut down (and perhaps replaced) already
    child_.reset();
    ready_ = false;
    pending.swap(pending_);
    errText = std::string(strings::trim(stderr_));
  }
  std::string exitError = "codex app-server exited";
  // A normal exit gives only the short message; the status and the stderr text are added for a
  // failure.
  if (!end.status.ok()) {
    exitError += ": " + end.status.text();
    if (!errText.empty()) exitError += ": " + redactTail(errText, 0);
  }
  const std::string line = codexErrorResponse(exitError);
  // The slots have left pending_ already, so they are filled without holding mu_. One that
  // received its real answer first ignores this line.
  for (const auto& [id, slot] : pending) slot->offer(line);
}

}  // namespace wendloft::codex
