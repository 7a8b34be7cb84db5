// Codex-shaped notifications written for the Claude bridge: {"id","method","params"} with keys
// in byte order, params keys sorted, empty string params left out, and every params carrying
// the thread and turn ids. Pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace wendloft::claude {

struct Param {
  std::string_view key;
  std::string_view value;
};

// `id` is empty for a notification and set for a request that expects a reply.
std::string notification(std::string_view method, std::string_view id, std::string_view threadId,
                         std::string_view turnId, std::initializer_list<Param> params);

}  // namespace wendloft::claude
