#pragma once

// Reads records that declare their fields (`fields(visitor)`) straight from JSON text with
// simdjson's on-demand parser, with the same policies and results as the tree decoder
// (JsonTree.hpp): for big files of our own, where building the tree costs more than the rest
// of the work. Values are read in the order they stand in the text and no document is built,
// so a big file costs little memory beyond its text. For .cpp files only.

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::fast_record {

using Value = simdjson::ondemand::value;
using Object = simdjson::ondemand::object;

// Bytes the parser may read past the end of the text; text held in a buffer with this much
// room after it is parsed where it lies, other text is copied first.
inline constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;
static_assert(kReadAheadRoom >= padding, "files read whole leave the parser its room");

template <class T>
struct IsIntegerKeyMap : std::false_type {};
template <class V, class C, class A>
struct IsIntegerKeyMap<std::map<std::int64_t, V, C, A>> : std::true_type {};

template <class T>
void readValue(Value& in, T& value);
template <class T>
void readObject(Object& in, T& value);

[[noreturn]] inline void fail(const char* message) {
  throw json::DecodeError(message);
}

template <class T>
void readInteger(Value& in, T& value) {
  simdjson::ondemand::number number;
  if (in.get_number().get(number) != simdjson::SUCCESS) fail("expected a number");
  switch (number.get_number_type()) {
    case simdjson::ondemand::number_type::signed_integer: {
      const std::int64_t signedValue = number.get_int64();
      if (signedValue < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (signedValue > 0 && static_cast<std::uint64_t>(signedValue) >
                                  static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
        fail("number out of range");
      }
      value = static_cast<T>(signedValue);
      return;
    }
    case simdjson::ondemand::number_type::unsigned_integer: {
      const std::uint64_t unsignedValue = number.get_uint64();
      if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        fail("number out of range");
      value = static_cast<T>(unsignedValue);
      return;
    }
    default: {
      const double floating = number.get_double();
      constexpr double end = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
      if (!std::isfinite(floating) || std::trunc(floating) != floating ||
          floating < static_cast<double>(std::numeric_limits<T>::min()) || floating >= end) {
        fail("expected a whole number");
      }
      value = static_cast<T>(floating);
    }
  }
}

inline double readNumber(Value& in) {
  double number = 0;
  if (in.get_double().get(number) != simdjson::SUCCESS) fail("expected a number");
  return number;
}

inline std::string_view readText(Value& in) {
  std::string_view text;
  if (in.get_string().get(text) != simdjson::SUCCESS) fail("expected a string");
  return text;
}

inline bool isNull(Value& in) {
  bool null = false;
  if (in.is_null().get(null) != simdjson::SUCCESS) fail("broken value");
  return null;
}

// Reads a record's fields as its keys come in the text, then applies the policies of the
// fields that were not read. The first of two equal keys counts.
class FieldReader {
 public:
  static constexpr bool reading = true;
  static constexpr int maximumFields = 32;

  // The next key of the text and its value: the field of that key reads it.
  void offer(std::string_view key, Value& value) {
    key_ = key;
    value_ = &value;
    at_ = 0;
  }
  // From here on, fields that were not read take their policies.
  void finish() {
    value_ = nullptr;
    at_ = 0;
  }

  template <class T, class... Policies>
  void operator()(const char* key, T& field, Policies...) {
    constexpr bool isDefaulted = (std::is_same_v<Policies, json::Defaulted> || ...);
    constexpr bool isLenient = (std::is_same_v<Policies, json::Lenient> || ...);
    constexpr bool isReadWith = (json::detail::IsReadWith<Policies>::value || ...);
    // Fields with a reader of their own are known here only by their type.
    static_assert(!isReadWith || IsIntegerKeyMap<T>::value, "no fast reader for this field");
    const int position = at_++;
    if (position >= maximumFields) fail("a record with too many fields");
    auto& state = states_[static_cast<std::size_t>(position)];
    if (value_ != nullptr) {
      if (state != State::unseen || key_ != key) return;
      state = State::missing;
      if (isNull(*value_)) return;
      try {
        T parsed{};
        readValue(*value_, parsed);
        field = std::move(parsed);
        state = State::read;
      } catch (const json::DateOutOfRange&) {
        state = State::outOfRange;
      } catch (const json::DecodeError& error) {
        if (!isLenient) throw json::DecodeError(std::string(key) + ": " + error.what());
      }
      return;
    }
    if (state == State::read) return;
    if constexpr (json::detail::IsOptional<T>::value) {
      field.reset();
    } else if constexpr (!isDefaulted) {
      if (state == State::outOfRange)
        throw json::DateOutOfRange(std::string(key) + ": a date out of range");
      fail("missing field");
    }
  }

 private:
  enum class State : std::uint8_t { unseen, missing, outOfRange, read };
  std::array<State, maximumFields> states_{};
  std::string_view key_;
  Value* value_ = nullptr;
  int at_ = 0;
};

// Calls `visit(key, value)` for each member of the object, in the order of the text.
template <class Visit>
void forEachMember(Object& in, Visit visit) {
  for (auto member : in) {
    simdjson::ondemand::field field;
    std::string_view key;
    if (std::move(member).get(field) != simdjson::SUCCESS ||
        field.unescaped_key().get(key) != simdjson::SUCCESS) {
      fail("broken object");
    }
    visit(key, field.value());
  }
}

template <class T>
void readObject(Object& in, T& value) {
  if constexpr (json::detail::IsStringMap<T>::value || IsIntegerKeyMap<T>::value) {
    T result;
    forEachMember(in, [&](std::string_view text, Value& item) {
      typename T::key_type key{};
      if constexpr (IsIntegerKeyMap<T>::value) {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key);
        if (error != std::errc() || end != text.data() + text.size())
          fail("a key is not a decimal integer");
      } else {
        key = std::string(text);
      }
      typename T::mapped_type element{};
      try {
        readValue(item, element);
      } catch (const json::DateOutOfRange&) {
        return;  // an entry that needs the date is left out
      }
      // Our writers give keys in order, so each one goes at the end without a search.
      result.emplace_hint(result.end(), std::move(key), std::move(element));
    });
    value = std::move(result);
  } else {
    FieldReader reader;
    forEachMember(in, [&](std::string_view key, Value& item) {
      reader.offer(key, item);
      value.fields(reader);
    });
    reader.finish();
    value.fields(reader);
  }
}

template <class T>
void readValue(Value& in, T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    if (in.get_bool().get(value) != simdjson::SUCCESS) fail("expected a boolean");
  } else if constexpr (std::is_integral_v<T>) {
    readInteger(in, value);
  } else if constexpr (std::is_floating_point_v<T>) {
    value = static_cast<T>(readNumber(in));
  } else if constexpr (std::is_same_v<T, std::string>) {
    value = std::string(readText(in));
  } else if constexpr (std::is_same_v<T, Date>) {
    // Our own files keep dates as seconds since 1970.
    auto date = dateInRange(readNumber(in));
    if (!date) throw json::DateOutOfRange("a date out of range");
    value = *date;
  } else if constexpr (std::is_enum_v<T>) {
    const auto raw = readText(in);
    if (auto parsed = json::fromRaw<T>(raw)) {
      value = *parsed;
    } else if constexpr (json::detail::HasUnknownCase<T>::value) {
      value = json::EnumStrings<T>::unknown;
    } else {
      fail("unknown value");
    }
  } else if constexpr (json::detail::IsOptional<T>::value) {
    if (isNull(in)) {
      value.reset();
    } else {
      typename T::value_type inner{};
      readValue(in, inner);
      value = std::move(inner);
    }
  } else if constexpr (json::detail::IsVector<T>::value) {
    simdjson::ondemand::array array;
    if (in.get_array().get(array) != simdjson::SUCCESS) fail("expected an array");
    T result;
    for (auto member : array) {
      Value item;
      if (std::move(member).get(item) != simdjson::SUCCESS) fail("broken array");
      typename T::value_type element{};
      try {
        readValue(item, element);
      } catch (const json::DateOutOfRange&) {
        continue;  // an element that needs the date is left out
      }
      result.push_back(std::move(element));
    }
    value = std::move(result);
  } else {
    Object object;
    if (in.get_object().get(object) != simdjson::SUCCESS) fail("expected an object");
    readObject(object, value);
  }
}

// The record held in `text`, or nothing when it does not parse or decode. `capacity` is the
// size of the buffer that holds the text; with `padding` bytes of room after the text, it is
// read where it lies.
template <class T>
std::optional<T> decode(std::string_view text, std::size_t capacity = 0) {
  simdjson::padded_string copy;
  simdjson::padded_string_view input;
  if (capacity >= text.size() + padding) {
    input = simdjson::padded_string_view(text.data(), text.size(), capacity);
  } else {
    copy = simdjson::padded_string(text);
    input = copy;
  }
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document document;
  Object root;
  if (parser.iterate(input).get(document) != simdjson::SUCCESS ||
      document.get_object().get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  try {
    T value{};
    readObject(root, value);
    // Anything after the record makes the text unreadable.
    const char* rest = nullptr;
    if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    return value;
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace nimbrel::fast_record
