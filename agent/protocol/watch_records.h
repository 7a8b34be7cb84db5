// Records of watch subscriptions: subscribe and unsubscribe requests and answers, and the
// "watchEvent" message that reports file changes below a watched folder.
#pragma once

#include <string>
#include <vector>

#include "protocol/record.h"

namespace wendloft::protocol {

// Serves both directions, since the unsubscribe request is an alias of it: a field added here
// joins both messages, and overloads cannot tell the two apart.
struct WatchSubscribeRequest {
  std::string workspaceId;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &WatchSubscribeRequest::workspaceId),
                      field("path", &WatchSubscribeRequest::path)};
  }
};

using WatchUnsubscribeRequest = WatchSubscribeRequest;

struct WatchSubscribeResponse {
  bool subscribed = false;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("subscribed", &WatchSubscribeResponse::subscribed),
                      field("path", &WatchSubscribeResponse::path)};
  }
};

struct WatchUnsubscribeResponse {
  bool unsubscribed = false;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("unsubscribed", &WatchUnsubscribeResponse::unsubscribed),
                      field("path", &WatchUnsubscribeResponse::path)};
  }
};

struct WatchEvent {
  std::string kind;  // "created", "changed" or "deleted"
  std::string path;  // relative to the workspace root
  // Left out of the message when empty, so a reader has to accept an event without it.
  std::string version;
  static constexpr auto fields() {
    return std::tuple{field("kind", &WatchEvent::kind), field("path", &WatchEvent::path),
                      omitEmpty("version", &WatchEvent::version)};
  }
};

struct WatchEventEnvelope {
  // Preset so that a default-built envelope already carries its tag, written as the first key.
  // Decoding replaces it with whatever string the input holds and does not compare the two.
  std::string type = "watchEvent";
  std::string workspaceId;
  // Written as [] when the list is empty, since the field is not omitEmpty.
  std::vector<WatchEvent> events;
  static constexpr auto fields() {
    return std::tuple{field("type", &WatchEventEnvelope::type),
                      field("workspaceId", &WatchEventEnvelope::workspaceId),
                      field("events", &WatchEventEnvelope::events)};
  }
};

}  // namespace wendloft::protocol
