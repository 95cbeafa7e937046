#pragma once

// The light face of the JSON layer: what a record header needs to declare its JSON form, and
// encode/decode for callers. The JSON tree itself lives in JsonTree.hpp, included by .cpp files.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/Expected.hpp"

namespace nimbrel::json {

using Node = nlohmann::json;

enum class DateForm { seconds, iso8601 };

// The most arrays and objects one JSON text may open inside one another. Copying, comparing
// and writing a tree recurse once a level, so deeper input is refused when it is read; real
// documents stay far below this.
inline constexpr int maxNestingDepth = 512;
// The most values one JSON text may hold (keys not counted), so that a small compressed body
// that inflates to many megabytes of tiny values is refused before a tree is built. Real
// documents and frames hold far fewer; a tree this size already takes some 100 MB.
inline constexpr size_t maxValueCount = size_t{1} << 21;

// How a value is turned into bytes. Keys are sorted at every depth in every style.
struct Style {
  bool pretty = false;
  bool escapeSlash = true;
  DateForm dates = DateForm::seconds;
  // Strings are written with their own bytes, never cleaned of invalid UTF-8: for a tree read
  // with parseExact, whose values must come back as they were written.
  bool exact = false;

  // Everything that crosses to the phone and the bridge's own files.
  static constexpr Style wire() { return {false, true, DateForm::seconds}; }
  // The engine's own files: compact (caches, log lines) and indented (settings, state).
  static constexpr Style engineCompact() { return {false, true, DateForm::seconds}; }
  static constexpr Style enginePretty() { return {true, true, DateForm::seconds}; }
  // `nimbrel status --json`.
  static constexpr Style status() { return {true, false, DateForm::iso8601}; }
  // Other programs' files that we rewrite: compact, "/" left as it is.
  static constexpr Style outside() { return {false, false, DateForm::seconds}; }
  // Claude Code's settings.json: indented, "/" left as it is, every value as it was read.
  static constexpr Style claudeSettings() { return {true, false, DateForm::seconds, true}; }
};

// What the field walkers need to know while turning records into a tree and back.
struct Context {
  DateForm dates = DateForm::seconds;
  // The tree being read belongs to the reader, which reads each value of it once: free-form
  // values (Value, Node) are moved out of it instead of copied.
  bool ownsTree = false;
};

// Field reading policies. A plain field is required; a std::optional field is optional.
struct Defaulted {};  // missing or null keeps the value the record was built with
struct Lenient {};    // a value that fails to read counts as missing
inline constexpr Defaulted defaulted{};
inline constexpr Lenient lenient{};
// A field read by a function of its own: `void read(const Node&, T&, const Context&)`,
// which throws json::DecodeError (JsonTree.hpp) to fail.
template <class F>
struct ReadWith {
  F read;
};
template <class F>
ReadWith(F) -> ReadWith<F>;

// Enumerations that travel as strings specialise this with `cases`, an array of
// {value, "raw"} pairs; a specialisation may add `static constexpr E unknown` to read
// strings it does not know as that case instead of failing.
template <class E>
struct EnumStrings;

template <class E>
constexpr std::string_view rawValue(E value) {
  for (const auto& [candidate, raw] : EnumStrings<E>::cases) {
    if (candidate == value) return raw;
  }
  return {};
}

template <class E>
constexpr std::optional<E> fromRaw(std::string_view raw) {
  for (const auto& [candidate, text] : EnumStrings<E>::cases) {
    if (text == raw) return candidate;
  }
  return std::nullopt;
}

// A free-form JSON value carried inside a record (shared, immutable).
class Value {
 public:
  Value();  // null
  explicit Value(const Node& node);
  explicit Value(Node&& node);
  const Node& node() const;
  bool isNull() const;
  bool operator==(const Value& other) const;
  static Expected<Value> parse(std::string_view text);

 private:
  std::shared_ptr<const Node> node_;
};

namespace detail {
using ToNode = void (*)(Node&, const void*, const Context&);
using FromNode = void (*)(const Node&, void*, const Context&);
Expected<std::string> encodeErased(const void* value, ToNode write, const Style& style);
Status decodeErased(std::string_view text, void* out, FromNode read, DateForm dates);
}  // namespace detail

// Encodes a record (one declared with NIMBREL_JSON) in the given style.
template <class T>
Expected<std::string> encode(const T& value, const Style& style) {
  return detail::encodeErased(
      &value,
      [](Node& node, const void* p, const Context& context) {
        toJson(node, *static_cast<const T*>(p), context);
      },
      style);
}

// Decodes a record from JSON text; the record's own field rules decide what fails.
template <class T>
Expected<T> decode(std::string_view text, DateForm dates = DateForm::seconds) {
  T value{};
  Status status = detail::decodeErased(
      text, &value,
      [](const Node& node, void* p, const Context& context) {
        fromJson(node, *static_cast<T*>(p), context);
      },
      dates);
  if (!status) return status.error();
  return value;
}

}  // namespace nimbrel::json

// Declares the JSON form of a record that lists its fields in `fields(visitor)`;
// NIMBREL_JSON_DEFINE in one .cpp file defines it.
#define NIMBREL_JSON(Type)                                      \
  void toJson(::nimbrel::json::Node& node, const Type& value,   \
              const ::nimbrel::json::Context& context);         \
  void fromJson(const ::nimbrel::json::Node& node, Type& value, \
                const ::nimbrel::json::Context& context);
