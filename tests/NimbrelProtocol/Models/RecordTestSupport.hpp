#pragma once

// Small edits of record JSON for tests: drop a key, replace a value, list the keys.

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>

namespace nimbrel::testing {

// The text with `key` removed from the top-level object.
inline std::string withoutKey(std::string_view text, const std::string& key) {
  auto object = nlohmann::json::parse(text);
  object.erase(key);
  return object.dump();
}

// The text with the top-level `key` set to the JSON value `value`.
inline std::string withValue(std::string_view text, const std::string& key,
                             std::string_view value) {
  auto object = nlohmann::json::parse(text);
  object[key] = nlohmann::json::parse(value);
  return object.dump();
}

inline std::set<std::string> keysOf(std::string_view text) {
  const auto object = nlohmann::json::parse(text);
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

}  // namespace nimbrel::testing
