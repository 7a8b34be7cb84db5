/*
 * Renders one notification as JSON text, with string params only and the id left out when empty.
 */
#include "claude/notification.h"

#include <algorithm>
#include <vector>

#include "protocol/json_writer.h"

namespace wendloft::claude {

std::string notification(std::string_view method, std::string_view id, std::string_view threadId,
                         std::string_view turnId, std::initializer_list<Param> params) {
  std::vector<Param> all(params);
  all.push_back({"threadId", threadId});
  all.push_back({"turnId", turnId});
  // The thread and turn ids are added before sorting so that they land in key order among the
  // caller's params; equal keys would keep their order of insertion.
  std::stable_sort(all.begin(), all.end(),
                   [](const Param& a, const Param& b) { return a.key < b.key; });

  protocol::JsonWriter w;
  w.beginObject();
  if (!id.empty()) {
    w.key("id");
    w.string(id);
  }
  w.key("method");
  w.string(method);
  w.key("params");
  w.beginObject();
  for (const Param& p : all) {
    if (p.value.empty()) continue;
    w.key(p.key);
    w.string(p.value);
  }
  w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace wendloft::claude
