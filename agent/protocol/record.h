// Records: every protocol record lists its fields once, in wire order, through a static
// `fields()` returning a tuple of field descriptors; encode() and decode() below are the only
// code that turns records into JSON and back, so the rules hold for every record alike:
//   - fields are written in order; an `omitEmpty` field is left out when empty (empty text,
//     zero, false, empty list or object, absent optional);
//   - decoding ignores unknown keys, accepts a key differing only in letter case, fails on a
//     wrong JSON type, and leaves a field untouched when its value is null (a null record is
//     the zero record).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/raw_json.h"

namespace wendloft::protocol {

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  bool omitEmpty;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, false};
}

template <class T, class M>
constexpr Field<T, M> omitEmpty(std::string_view key, M T::*member) {
  return {key, member, true};
}

template <class T>
concept Record = requires { T::fields(); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

void writeRaw(JsonWriter& w, const RawJson& raw);

// ---- emptiness -------------------------------------------------------------------------

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return v.is_null();
  } else if constexpr (Record<T>) {
    return false;  // a nested record is never "empty"; wrap it in std::optional to omit it
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return v.empty();
  }
}

// ---- encoding --------------------------------------------------------------------------

template <class T>
void writeValue(JsonWriter& w, const T& v);

template <Record T>
void writeRecord(JsonWriter& w, const T& record) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& member = record.*(f.member);
              if (f.omitEmpty && isEmpty(member)) return;
              w.key(f.key);
              writeValue(w, member);
            }(),
            ...);
      },
      T::fields());
  w.endObject();
}

template <class T>
void writeValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.unsignedInteger(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    writeRaw(w, v);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, boost::json::object>) {
    w.value(boost::json::value(v));
  } else if constexpr (Record<T>) {
    writeRecord(w, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      writeValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (requires { typename T::mapped_type; }) {
    w.beginObject();  // std::map iterates in key order: keys come out sorted
    for (const auto& [k, item] : v) {
      w.key(k);
      writeValue(w, item);
    }
    w.endObject();
  } else {
    w.beginArray();
    for (const auto& item : v) writeValue(w, item);
    w.endArray();
  }
}

// Encodes any supported value; throws EncodeError when it has no JSON form.
template <class T>
std::string encode(const T& v) {
  JsonWriter w;
  writeValue(w, v);
  return w.take();
}

// ---- decoding --------------------------------------------------------------------------

template <class T>
bool readValue(const boost::json::value& j, T& out);

template <Record T>
bool readRecord(const boost::json::value& j, T& out) {
  if (j.is_null()) return true;
  const auto* obj = j.if_object();
  if (obj == nullptr) return false;
  bool ok = true;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!ok) return;
              if (const auto* member = findMember(*obj, f.key)) ok = readValue(*member, out.*(f.member));
            }(),
            ...);
      },
      T::fields());
  return ok;
}

template <class T>
bool readInteger(const boost::json::value& j, T& out) {
  using Limits = std::numeric_limits<T>;
  if (const auto* i = j.if_int64()) {
    if (*i < static_cast<std::int64_t>(Limits::min())) return false;
    if (*i > 0 && static_cast<std::uint64_t>(*i) > static_cast<std::uint64_t>(Limits::max())) {
      return false;
    }
    out = static_cast<T>(*i);
    return true;
  }
  if (const auto* u = j.if_uint64()) {
    if (*u > static_cast<std::uint64_t>(Limits::max())) return false;
    out = static_cast<T>(*u);
    return true;
  }
  if (const auto* d = j.if_double()) {
    // A whole number written with a fraction or exponent (2.0, 1e3) still names an integer.
    if (std::trunc(*d) != *d || *d < static_cast<double>(Limits::min()) ||
        *d >= static_cast<double>(Limits::max())) {
      return false;
    }
    out = static_cast<T>(*d);
    return true;
  }
  return false;
}

template <class T>
bool readValue(const boost::json::value& j, T& out) {
  if constexpr (std::is_same_v<T, RawJson>) {
    out = RawJson::fromValue(j);
    return true;
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = j;
    return true;
  } else {
    if (j.is_null()) return true;  // null leaves the zero value in place
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_bool()) return false;
      out = j.get_bool();
      return true;
    } else if constexpr (std::is_integral_v<T>) {
      return readInteger(j, out);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!j.is_number()) return false;
      out = static_cast<T>(j.to_number<double>());
      return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j.is_string()) return false;
      out.assign(j.get_string().data(), j.get_string().size());
      return true;
    } else if constexpr (std::is_same_v<T, boost::json::object>) {
      if (!j.is_object()) return false;
      out = j.get_object();
      return true;
    } else if constexpr (Record<T>) {
      return readRecord(j, out);
    } else if constexpr (IsOptional<T>::value) {
      typename T::value_type inner{};
      if (!readValue(j, inner)) return false;
      out = std::move(inner);
      return true;
    } else if constexpr (requires { typename T::mapped_type; }) {
      const auto* obj = j.if_object();
      if (obj == nullptr) return false;
      out.clear();
      for (const auto& kv : *obj) {
        typename T::mapped_type item{};
        if (!readValue(kv.value(), item)) return false;
        out[std::string(kv.key())] = std::move(item);
      }
      return true;
    } else {
      const auto* arr = j.if_array();
      if (arr == nullptr) return false;
      out.clear();
      out.reserve(arr->size());
      for (const auto& item : *arr) {
        typename T::value_type element{};
        if (!readValue(item, element)) return false;
        out.push_back(std::move(element));
      }
      return true;
    }
  }
}

// Decodes a record from a parsed value; false on any type mismatch.
template <Record T>
bool decode(const boost::json::value& j, T& out) {
  return readRecord(j, out);
}

}  // namespace wendloft::protocol
