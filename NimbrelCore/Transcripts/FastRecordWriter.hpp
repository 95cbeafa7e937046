#pragma once

// Writes records that declare their fields (`fields(visitor)`) straight to JSON text, with the
// same bytes as the tree writer (JsonTree.hpp): keys in byte order, unset optional fields left
// out. For big files of our own, where building the tree costs more than the rest of the work.
// Types with a JSON form of their own (a toJson of their own) go through the tree. A record
// whose `fields` is defined in its .cpp instantiates it there for FieldEmitter and KeyCollector.
// For .cpp files only.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "NimbrelCore/Transcripts/FastRecordReader.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::fast_record {

template <class T>
void writeValue(json::TextWriter& out, const T& value, const json::Context& context, int depth);
template <class T>
void writeMap(json::TextWriter& out, const T& value, const json::Context& context, int depth,
              bool entryLines);

// The keys of a record's fields in the order it declares them.
class KeyCollector {
 public:
  template <class T, class... Policies>
  void operator()(const char* key, const T&, Policies...) {
    keys.push_back(key);
  }
  std::vector<const char*> keys;
};

// Writes the one field of a record at a position in its declaration order, when it is set.
class FieldEmitter {
 public:
  FieldEmitter(json::TextWriter& out, const json::Context& context, int depth, bool& first,
               bool entryLines = false)
      : out_(out), context_(context), depth_(depth), first_(first), entryLines_(entryLines) {}

  void want(int position) {
    wanted_ = position;
    at_ = 0;
  }

  template <class T, class... Policies>
  void operator()(const char* key, const T& field, Policies...) {
    if (at_++ != wanted_) return;
    if constexpr (json::detail::IsOptional<T>::value) {
      if (!field) return;
      member(key, *field);
    } else {
      member(key, field);
    }
  }

 private:
  template <class T>
  void member(const char* key, const T& field) {
    out_.put(first_ ? '{' : ',');
    first_ = false;
    out_.newline(depth_ + 1);
    out_.string(key);
    out_.keySeparator();
    if constexpr (isMap<T>) {
      if (entryLines_) {
        writeMap(out_, field, context_, depth_ + 1, true);
        return;
      }
    }
    writeValue(out_, field, context_, depth_ + 1);
  }

  json::TextWriter& out_;
  const json::Context& context_;
  int depth_;
  bool& first_;
  bool entryLines_;
  int wanted_ = -1;
  int at_ = 0;
};

template <class T>
concept WalkedRecord = requires(T& record, FieldEmitter& emitter) {
  record.fields(emitter);
};

// The declaration positions of a record's fields in the byte order of their keys.
template <class T>
const std::vector<int>& keyOrder() {
  static const std::vector<int> order = [] {
    KeyCollector collector;
    T probe{};
    probe.fields(collector);
    std::vector<int> positions(collector.keys.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<int>(i);
    std::sort(positions.begin(), positions.end(), [&](int a, int b) {
      return std::strcmp(collector.keys[static_cast<std::size_t>(a)],
                         collector.keys[static_cast<std::size_t>(b)]) < 0;
    });
    return positions;
  }();
  return order;
}

// With `entryLines`, each member stands on a line of its own (compact text only).
template <class Members>
void writeObject(json::TextWriter& out, const Members& members, const json::Context& context,
                 int depth, bool entryLines) {
  if (members.empty()) {
    out.raw("{}");
    return;
  }
  bool first = true;
  for (const auto& [key, element] : members) {
    out.put(first ? '{' : ',');
    first = false;
    if (entryLines) {
      out.put('\n');
      out.mapAhead();
    }
    out.newline(depth + 1);
    out.string(key);
    out.keySeparator();
    writeValue(out, *element, context, depth + 1);
  }
  if (entryLines) out.put('\n');
  out.newline(depth);
  out.put('}');
}

template <class T>
void writeMap(json::TextWriter& out, const T& value, const json::Context& context, int depth,
              bool entryLines) {
  if constexpr (json::detail::IsStringMap<T>::value) {
    std::vector<std::pair<std::string_view, const typename T::mapped_type*>> members;
    members.reserve(value.size());
    for (const auto& [key, element] : value) members.emplace_back(key, &element);
    // A map that keeps its keys in the order they came is written in key order all the same.
    if constexpr (requires { T::keysInOrder; }) {
      const auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
      if (!T::keysInOrder && !std::is_sorted(members.begin(), members.end(), byKey)) {
        std::sort(members.begin(), members.end(), byKey);
      }
    }
    writeObject(out, members, context, depth, entryLines);
  } else {
    // Keys written as decimal text, in the byte order of that text as the tree keeps them.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> members;
    members.reserve(value.size());
    for (const auto& [key, element] : value) members.emplace_back(std::to_string(key), &element);
    std::sort(members.begin(), members.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    writeObject(out, members, context, depth, entryLines);
  }
}

template <class T>
void writeValue(json::TextWriter& out, const T& value, const json::Context& context, int depth) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(value);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.integer(value);
  } else if constexpr (std::is_integral_v<T>) {
    out.unsignedInteger(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    out.floating(static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (std::is_same_v<T, InlineText>) {
    out.string(value.view());
  } else if constexpr (std::is_same_v<T, Date>) {
    if (context.dates == json::DateForm::iso8601) {
      auto text = formatIso8601(value);
      if (!text) throw json::EncodeError("a date cannot be written as ISO 8601");
      out.string(*text);
    } else {
      out.floating(value.seconds);
    }
  } else if constexpr (std::is_enum_v<T>) {
    out.string(std::string(json::rawValue(value)));
  } else if constexpr (json::detail::IsOptional<T>::value) {
    if (value) {
      writeValue(out, *value, context, depth);
    } else {
      out.null();
    }
  } else if constexpr (json::detail::IsVector<T>::value) {
    if (value.empty()) {
      out.raw("[]");
      return;
    }
    bool first = true;
    for (const auto& element : value) {
      out.put(first ? '[' : ',');
      first = false;
      out.newline(depth + 1);
      writeValue(out, element, context, depth + 1);
    }
    out.newline(depth);
    out.put(']');
  } else if constexpr (isMap<T>) {
    writeMap(out, value, context, depth, false);
  } else if constexpr (WalkedRecord<T>) {
    bool first = true;
    FieldEmitter emitter(out, context, depth, first);
    for (int position : keyOrder<T>()) {
      emitter.want(position);
      const_cast<T&>(value).fields(emitter);
    }
    if (first) {
      out.raw("{}");
      return;
    }
    out.newline(depth);
    out.put('}');
  } else {
    json::Node tree;
    json::writeValue(tree, value, context);
    out.node(tree, depth);
  }
}

// The JSON text of a record in a style; fails on a value JSON cannot hold.
template <class T>
Expected<std::string> encode(const T& value, const json::Style& style) {
  try {
    json::TextWriter out(style);
    writeValue(out, value, json::Context{style.dates}, 0);
    return out.take();
  } catch (const json::EncodeError& error) {
    return Error{error.what()};
  }
}

// The compact JSON text of a record with each entry of its top-level maps on a line of its
// own, which EntryLineDecoder reads a window at a time: the text `encode` gives with line feeds
// added between those entries. Strings never hold a raw line feed, so every line feed of the
// text is one of these. Room for `expectedBytes` is made first: a text grown by doubling would
// touch about twice its size in fresh memory.
template <class T>
Expected<std::string> encodeWithEntryLines(const T& value, const json::Style& style,
                                           std::size_t expectedBytes = 0) {
  if (style.pretty) return Error{"entry lines are for compact text"};
  try {
    json::TextWriter out(style);
    out.reserve(expectedBytes);
    const json::Context context{style.dates};
    bool first = true;
    FieldEmitter emitter(out, context, 0, first, true);
    for (int position : keyOrder<T>()) {
      emitter.want(position);
      const_cast<T&>(value).fields(emitter);
    }
    if (first) return std::string("{}");
    out.put('}');
    return out.take();
  } catch (const json::EncodeError& error) {
    return Error{error.what()};
  }
}

}  // namespace nimbrel::fast_record
