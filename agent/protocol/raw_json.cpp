/*
 * Builds a RawJson from text or from a tree and turns it back into either form. text() runs
 * through writeRaw(), so comparing two values and sending them follow the same writer rules.
 */
#include "protocol/raw_json.h"

#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"

namespace wendloft::protocol {

RawJson RawJson::fromText(std::string text, bool canonical) {
  RawJson r;
  // Empty text leaves the holder empty, so writeRaw() later gives null instead of splicing zero
  // bytes in where a value is needed.
  if (!text.empty()) r.content_ = Text{std::move(text), canonical};
  return r;
}

RawJson RawJson::fromValue(boost::json::value value) {
  RawJson r;
  r.content_ = std::move(value);
  return r;
}

boost::json::value RawJson::parsed() const {
  if (const auto* t = std::get_if<Text>(&content_)) return parseJson(t->bytes);
  if (const auto* v = std::get_if<boost::json::value>(&content_)) return *v;
  return nullptr;
}

std::string RawJson::text() const {
  if (empty()) return {};
  JsonWriter w;
  writeRaw(w, *this);
  return w.take();
}

void writeRaw(JsonWriter& w, const RawJson& raw) {
  if (const auto* t = std::get_if<RawJson::Text>(&raw.content_)) {
    if (t->canonical) return w.rawVerbatim(t->bytes);
    return w.raw(t->bytes);
  }
  if (const auto* v = std::get_if<boost::json::value>(&raw.content_)) return w.value(*v);
  w.null();
}

}  // namespace wendloft::protocol
