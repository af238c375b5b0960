#pragma once
// The JSON form of ordered tables: "{", then "key":value for each entry in table order,
// then "}". Text keys are JSON strings; value keys use their own JSON form (a key that is
// not a string makes the text invalid, which JsToJson then reports). Values: script values
// by their JSON form, integers as decimals, a Variable as {"Value":..,"Modifier":n}, an
// absent reference as null. An entry whose key or value has no JSON form (a getter) or
// fails to encode is skipped, so a method table encodes as {}.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "util/array_map.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/protocol.h"
#include "value/src_record.h"

namespace zarn {

namespace table_json {

// Runs an encoder; a failing member is dropped (false), but a cycle is the whole text's fault.
template <class F>
bool attempt(std::string& out, F&& f) {
  size_t mark = out.size();
  try {
    f();
    return true;
  } catch (const ScriptException&) {
    if (JsonCycleGuard::Failed()) throw;
    out.resize(mark);
    return false;
  }
}

template <class K>
bool key(std::string& out, const K& k) {
  if constexpr (std::is_convertible_v<K, const String*>) {
    const String* s = k;
    if (!s) return false;
    AppendJsonString(out, s->view());
    return true;
  } else if constexpr (std::is_convertible_v<K, std::string_view>) {
    AppendJsonString(out, std::string_view(k));
    return true;
  } else if constexpr (std::is_convertible_v<K, Value>) {
    return attempt(out, [&] { AppendJson(out, Value(k)); });
  } else {
    return false;
  }
}

template <class V>
bool value(std::string& out, const V& v) {
  if constexpr (std::is_convertible_v<V, const Variable*>) {
    const Variable* var = v;
    if (!var) {
      out += "null";
      return true;
    }
    return attempt(out, [&] {
      out += "{\"Value\":";
      AppendJson(out, var->value);
      out += ",\"Modifier\":";
      out += std::to_string(static_cast<int>(var->modifier));
      out += '}';
    });
  } else if constexpr (std::is_convertible_v<V, Value>) {
    return attempt(out, [&] { AppendJson(out, Value(v)); });
  } else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
    out += std::to_string(v);
    return true;
  } else {
    return false;  // getters, properties and other native records have no JSON form
  }
}

template <class Entries>
void entries(std::string& out, const Entries& list) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : list) {
    size_t mark = out.size();
    if (!first) out += ',';
    if (!key(out, k)) {
      out.resize(mark);
      continue;
    }
    out += ':';
    if (!value(out, v)) {
      out.resize(mark);
      continue;
    }
    first = false;
  }
  out += '}';
}

}  // namespace table_json

template <class K, class V, class H, class E>
void AppendTableJson(std::string& out, const ArrayMap<K, V, H, E>& t) {
  table_json::entries(out, t.Entries());
}

// Copies the entries under the read lock and encodes the copy after releasing it.
template <class K, class V, class H, class E>
void AppendTableJson(std::string& out, const ConcurrentArrayMap<K, V, H, E>& t) {
  table_json::entries(out, t.Snapshot());
}

}  // namespace zarn
