/*
 * Sorts agent messages into requests, resolutions and the rest, and tracks each request from
 * waiting through claimed to answered. A waiting request lives in two maps kept in step, id to
 * sequence number and sequence number to entry; an answered id moves to a bounded memory. A reply
 * calls claim() first, then complete() once it is delivered or release() if it is refused. One
 * mutex guards all of this state.
 */
#include "server/pending_requests.h"

#include "protocol/json_reader.h"
#include "protocol/json_scan.h"
#include "protocol/json_writer.h"
#include "protocol/raw_json.h"

namespace wendloft::server {
namespace {

std::string compactId(const boost::json::value& id) {
  return protocol::RawJson::fromValue(id).text();
}

const boost::json::object* paramsOf(const boost::json::object& message) {
  const auto* params = message.if_contains("params");
  return params != nullptr ? params->if_object() : nullptr;
}

}  // namespace

AgentMessageKind classifyAgentMessage(std::string_view message) {
  AgentMessageKind result;
  // These searches also match text nested deep in the message, so they can only rule a message
  // out; topLevelMember() decides for those that remain.
  const bool mayHaveId = message.find("\"id\"") != std::string_view::npos;
  const bool mayBeResolved = message.find(kResolvedMethod) != std::string_view::npos;
  if (!mayHaveId && !mayBeResolved) return result;
  const auto method = protocol::topLevelMember(message, "method");
  if (!method || method->empty() || method->front() != '"') return result;
  // The member is raw JSON text, so its two quotes are cut off before comparing: 24 characters
  // become the 22 of the method name.
  const bool resolved = method->substr(1, method->size() - 2) == kResolvedMethod;
  const auto id = protocol::topLevelMember(message, "id");
  // An id of null counts as no id, and a resolution is never taken for a request even if it
  // carries an id.
  const bool request = !resolved && id && *id != "null";
  if (!request && !resolved) return result;
  try {
    const boost::json::value parsed = protocol::parseJson(message);
    const auto& object = parsed.as_object();
    const auto* params = paramsOf(object);
    if (resolved) {
      const auto* requestId = params != nullptr ? params->if_contains("requestId") : nullptr;
      if (requestId == nullptr || requestId->is_null()) return result;
      result.kind = AgentMessageKind::Kind::kResolved;
      result.id = compactId(*requestId);
      return result;
    }
    result.kind = AgentMessageKind::Kind::kRequest;
    result.id = compactId(object.at("id"));
    if (params != nullptr) {
      if (const auto* thread = params->if_contains("threadId"); thread && thread->is_string()) {
        result.threadId = std::string(thread->get_string());
      }
    }
  } catch (const std::exception&) {
    // A fresh value is returned because result may already be marked as a request when a later
    // step throws.
    return {};
  }
  return result;
}

std::string resolvedNotice(std::string_view id, std::string_view threadId) {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("method");
  w.string(kResolvedMethod);
  w.key("params");
  w.beginObject();
  w.key("requestId");
  // The id is JSON text already and goes in unquoted: 7 stays a number and "abc" keeps its own
  // quotes.
  w.raw(id);
  w.key("threadId");
  w.string(threadId);
  w.endObject();
  w.endObject();
  return w.take();
}

std::string displayId(std::string_view id) {
  if (id.empty() || id.front() != '"') return std::string(id);
  try {
    return std::string(protocol::parseJson(id).as_string());
  } catch (const std::exception&) {
    return std::string(id);
  }
}

std::uint64_t PendingRequests::add(const AgentMessageKind& request, std::string harness,
                                   SharedMessage event) {
  MutexLock lock(mu_);
  // Without this, a reused id would leave its old entry in bySequence_ with no id leading to it,
  // and it would be replayed for good.
  eraseLocked(request.id);
  answered_.erase(request.id);  // a reused id is a new request
  const std::uint64_t sequence = ++lastSequence_;
  bySequence_.emplace(sequence,
                      Entry{request.id, request.threadId, std::move(harness), std::move(event)});
  sequenceOf_[request.id] = sequence;
  return sequence;
}

void PendingRequests::withdraw(const std::string& id) {
  MutexLock lock(mu_);
  eraseLocked(id);
  rememberLocked(id);
}

std::vector<SharedMessage> PendingRequests::eventsUpTo(std::uint64_t last) const {
  MutexLock lock(mu_);
  std::vector<SharedMessage> events;
  for (auto it = bySequence_.begin(); it != bySequence_.end() && it->first <= last; ++it) {
    events.push_back(it->second.event);
  }
  return events;
}

std::uint64_t PendingRequests::lastSequence() const {
  MutexLock lock(mu_);
  return lastSequence_;
}

std::size_t PendingRequests::size() const {
  MutexLock lock(mu_);
  return bySequence_.size();
}

// An id is waiting or remembered, never both, because add() forgets the answer and withdraw() and
// complete() drop the entry. A claimed entry stays in bySequence_, so late clients are still shown
// it.
PendingRequests::Claim PendingRequests::claim(const std::string& id) {
  MutexLock lock(mu_);
  if (const auto it = sequenceOf_.find(id); it != sequenceOf_.end()) {
    Entry& entry = bySequence_.at(it->second);
    if (entry.claimed) return Claim::kAnswered;
    entry.claimed = true;
    return Claim::kClaimed;
  }
  return answered_.contains(id) ? Claim::kAnswered : Claim::kUnknown;
}

// Does nothing when the request was withdrawn while its reply was under way.
void PendingRequests::release(const std::string& id) {
  MutexLock lock(mu_);
  if (const auto it = sequenceOf_.find(id); it != sequenceOf_.end()) {
    bySequence_.at(it->second).claimed = false;
  }
}

std::optional<PendingRequests::Completed> PendingRequests::complete(const std::string& id) {
  MutexLock lock(mu_);
  std::optional<Completed> left;
  if (const auto it = sequenceOf_.find(id); it != sequenceOf_.end()) {
    const Entry& entry = bySequence_.at(it->second);
    // Copied out before eraseLocked() destroys the entry that the reference points to.
    left = Completed{entry.threadId, entry.harness};
  }
  eraseLocked(id);
  rememberLocked(id);
  return left;
}

void PendingRequests::eraseLocked(const std::string& id) {
  const auto it = sequenceOf_.find(id);
  if (it == sequenceOf_.end()) return;
  bySequence_.erase(it->second);
  sequenceOf_.erase(it);
}

void PendingRequests::rememberLocked(const std::string& id) {
  // An id already remembered keeps its number and its place in the queue.
  if (answered_.contains(id)) return;
  answered_[id] = ++remembered_;
  answeredOrder_.emplace_back(id, remembered_);
  if (answeredOrder_.size() > kRememberedAnswers) {
    const auto& [oldest, number] = answeredOrder_.front();
    // Suppose id 7 is remembered as number 1, reused, and remembered again as number 5. When the
    // pair (7, 1) reaches the front, answered_ holds 5 for it, so only the queue entry goes and
    // the newer memory stays.
    if (const auto it = answered_.find(oldest); it != answered_.end() && it->second == number) {
      answered_.erase(it);
    }
    answeredOrder_.pop_front();
  }
}

}  // namespace wendloft::server
