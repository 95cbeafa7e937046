#pragma once

// Typed reads from simdjson's DOM for the transcript readers' .cpp files. A key that is
// missing or holds another JSON type reads as nothing.

// The library is built with simdjson's threads switched on (its pkg-config flags). Every
// file that includes simdjson must agree, or its classes differ in layout between files:
// include simdjson through this header, tests too.
#ifndef SIMDJSON_THREADS_ENABLED
#define SIMDJSON_THREADS_ENABLED 1
#endif
#include <simdjson.h>

#include <optional>
#include <string_view>
#include <utility>

namespace nimbrel::transcriptjson {

using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

inline std::optional<element> valueAt(const object& in, std::string_view key) {
  element value;
  if (in.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

inline std::optional<std::string_view> stringAt(const object& in, std::string_view key) {
  std::string_view text;
  if (in.at_key(key).get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

// A string of at least one character.
inline std::optional<std::string_view> nonEmptyStringAt(const object& in, std::string_view key) {
  auto text = stringAt(in, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

inline std::optional<object> objectAt(const object& in, std::string_view key) {
  object value;
  if (in.at_key(key).get_object().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

// Any JSON number, as a double.
inline std::optional<double> numberAt(const object& in, std::string_view key) {
  double number = 0;
  if (in.at_key(key).get_double().get(number) != simdjson::SUCCESS) return std::nullopt;
  return number;
}

inline std::optional<bool> boolAt(const object& in, std::string_view key) {
  bool flag = false;
  if (in.at_key(key).get_bool().get(flag) != simdjson::SUCCESS) return std::nullopt;
  return flag;
}

// True only for the JSON boolean true.
inline bool isTrue(const object& in, std::string_view key) {
  return boolAt(in, key).value_or(false);
}

// The value as an array whose every element is an object; nothing for anything else.
inline std::optional<array> objectArray(const element& value) {
  array items;
  if (value.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
  for (element item : items) {
    if (!item.is_object()) return std::nullopt;
  }
  return items;
}

// An empty object, for inputs that are missing or not objects.
const object& emptyObject();

// The same reads of a member found already (nothing when it is missing).
inline std::optional<std::string_view> stringOf(const std::optional<element>& value) {
  std::string_view text;
  if (!value || value->get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
  return text;
}

inline std::optional<object> objectOf(const std::optional<element>& value) {
  object found;
  if (!value || value->get_object().get(found) != simdjson::SUCCESS) return std::nullopt;
  return found;
}

inline bool isTrue(const std::optional<element>& value) {
  bool flag = false;
  return value && value->get_bool().get(flag) == simdjson::SUCCESS && flag;
}

}  // namespace nimbrel::transcriptjson

namespace nimbrel {

// The top-level members of a transcript line that the scanner's readers look at, found in one
// walk over the line rather than a search per name; each is the first member of its name, as a
// search by name finds it.
struct LineMembers {
  std::optional<transcriptjson::element> type, timestamp, isSidechain, isMeta, queueTranscriptOnly,
      message, toolUseResult, attachment, isApiErrorMessage, error, quotaLimits;

  static LineMembers of(const transcriptjson::object& line) {
    using Slot = std::optional<transcriptjson::element> LineMembers::*;
    static constexpr std::pair<std::string_view, Slot> names[] = {
        {"type", &LineMembers::type},
        {"timestamp", &LineMembers::timestamp},
        {"isSidechain", &LineMembers::isSidechain},
        {"isMeta", &LineMembers::isMeta},
        {"queueTranscriptOnly", &LineMembers::queueTranscriptOnly},
        {"message", &LineMembers::message},
        {"toolUseResult", &LineMembers::toolUseResult},
        {"attachment", &LineMembers::attachment},
        {"isApiErrorMessage", &LineMembers::isApiErrorMessage},
        {"error", &LineMembers::error},
        {"quotaLimits", &LineMembers::quotaLimits},
    };
    LineMembers found;
    for (const auto member : line) {
      for (const auto& [name, slot] : names) {
        if (member.key != name) continue;
        if (!(found.*slot)) found.*slot = member.value;
        break;
      }
    }
    return found;
  }
};

}  // namespace nimbrel
