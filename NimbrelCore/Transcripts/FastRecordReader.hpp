#pragma once

// Reads records that declare their fields (`fields(visitor)`) straight from a simdjson DOM,
// with the same policies and results as the tree decoder (JsonTree.hpp): for big files of our
// own, where building the tree costs more than the rest of the work. For .cpp files only.

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel::fast_record {

using Element = simdjson::dom::element;

template <class T>
struct IsIntegerKeyMap : std::false_type {};
template <class V, class C, class A>
struct IsIntegerKeyMap<std::map<std::int64_t, V, C, A>> : std::true_type {};

template <class T>
void readValue(const Element& in, T& value);

[[noreturn]] inline void fail(const char* message) {
  throw json::DecodeError(message);
}

template <class T>
void readInteger(const Element& in, T& value) {
  std::int64_t signedValue = 0;
  std::uint64_t unsignedValue = 0;
  double floating = 0;
  if (in.get_int64().get(signedValue) == simdjson::SUCCESS) {
    if (signedValue < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (signedValue > 0 && static_cast<std::uint64_t>(signedValue) >
                                static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      fail("number out of range");
    }
    value = static_cast<T>(signedValue);
  } else if (in.get_uint64().get(unsignedValue) == simdjson::SUCCESS) {
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      fail("number out of range");
    value = static_cast<T>(unsignedValue);
  } else if (in.is_double() && in.get_double().get(floating) == simdjson::SUCCESS) {
    constexpr double end = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
    if (!std::isfinite(floating) || std::trunc(floating) != floating ||
        floating < static_cast<double>(std::numeric_limits<T>::min()) || floating >= end) {
      fail("expected a whole number");
    }
    value = static_cast<T>(floating);
  } else {
    fail("expected a number");
  }
}

inline double readNumber(const Element& in) {
  double number = 0;
  if (!in.is_number() || in.get_double().get(number) != simdjson::SUCCESS)
    fail("expected a number");
  return number;
}

inline std::string_view readText(const Element& in) {
  std::string_view text;
  if (in.get_string().get(text) != simdjson::SUCCESS) fail("expected a string");
  return text;
}

// Walks a record's fields out of an object, applying each field's policy.
class FieldReader {
 public:
  static constexpr bool reading = true;
  explicit FieldReader(const simdjson::dom::object& object) : object_(object) {}

  template <class T, class... Policies>
  void operator()(const char* key, T& field, Policies...) {
    constexpr bool isDefaulted = (std::is_same_v<Policies, json::Defaulted> || ...);
    constexpr bool isLenient = (std::is_same_v<Policies, json::Lenient> || ...);
    constexpr bool isReadWith = (json::detail::IsReadWith<Policies>::value || ...);
    // Fields with a reader of their own are known here only by their type.
    static_assert(!isReadWith || IsIntegerKeyMap<T>::value, "no fast reader for this field");
    Element found;
    const bool missing = object_.at_key(key).get(found) != simdjson::SUCCESS || found.is_null();
    bool outOfRange = false;
    if (!missing) {
      try {
        T parsed{};
        readValue(found, parsed);
        field = std::move(parsed);
        return;
      } catch (const json::DateOutOfRange&) {
        outOfRange = true;
      } catch (const json::DecodeError& error) {
        if (!isLenient) throw json::DecodeError(std::string(key) + ": " + error.what());
      }
    }
    if constexpr (json::detail::IsOptional<T>::value) {
      field.reset();
    } else if constexpr (!isDefaulted) {
      if (outOfRange) throw json::DateOutOfRange(std::string(key) + ": a date out of range");
      fail("missing field");
    }
  }

 private:
  const simdjson::dom::object& object_;
};

template <class T>
void readValue(const Element& in, T& value) {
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
    if (in.is_null()) {
      value.reset();
    } else {
      typename T::value_type inner{};
      readValue(in, inner);
      value = std::move(inner);
    }
  } else if constexpr (json::detail::IsVector<T>::value) {
    simdjson::dom::array array;
    if (in.get_array().get(array) != simdjson::SUCCESS) fail("expected an array");
    T result;
    result.reserve(array.size());
    for (Element item : array) {
      typename T::value_type element{};
      try {
        readValue(item, element);
      } catch (const json::DateOutOfRange&) {
        continue;  // an element that needs the date is left out
      }
      result.push_back(std::move(element));
    }
    value = std::move(result);
  } else if constexpr (json::detail::IsStringMap<T>::value || IsIntegerKeyMap<T>::value) {
    simdjson::dom::object object;
    if (in.get_object().get(object) != simdjson::SUCCESS) fail("expected an object");
    T result;
    for (auto [text, item] : object) {
      typename T::mapped_type element{};
      try {
        readValue(item, element);
      } catch (const json::DateOutOfRange&) {
        continue;  // an entry that needs the date is left out
      }
      if constexpr (IsIntegerKeyMap<T>::value) {
        std::int64_t key = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key);
        if (error != std::errc() || end != text.data() + text.size())
          fail("a key is not a decimal integer");
        result.emplace_hint(result.end(), key, std::move(element));
      } else {
        // Our writers give keys in order, so each one goes at the end without a search.
        result.emplace_hint(result.end(), std::string(text), std::move(element));
      }
    }
    value = std::move(result);
  } else {
    simdjson::dom::object object;
    if (in.get_object().get(object) != simdjson::SUCCESS) fail("expected an object");
    FieldReader reader(object);
    value.fields(reader);
  }
}

// The record held in `text`, or nothing when it does not parse or decode.
template <class T>
std::optional<T> decode(std::string_view text) {
  simdjson::dom::parser parser;
  Element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
  try {
    T value{};
    readValue(root, value);
    return value;
  } catch (const json::DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace nimbrel::fast_record
