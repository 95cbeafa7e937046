#pragma once

// The heavy face of the JSON layer, for .cpp files only: the tree, the field walkers and
// NIMBREL_JSON_DEFINE.

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "NimbrelProtocol/Url.hpp"
#include "Platform/InlineText.hpp"
#include "Platform/LeanOptional.hpp"

namespace nimbrel::json {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct EncodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A date too far in the past or future to show: the field reads as absent.
struct DateOutOfRange : DecodeError {
  using DecodeError::DecodeError;
};

// Writes a tree in a style; fails (and writes nothing) on a number that is not finite.
Expected<std::string> write(const Node& node, const Style& style);

// JSON text in a style, written value by value: how write() writes a tree, and how writers
// that walk records without building one write, so that both give the same bytes. A number
// that is not finite throws EncodeError.
class TextWriter {
 public:
  explicit TextWriter(const Style& style) : style_(style) {}

  void node(const Node& tree, int depth);
  void null() { out_ += "null"; }
  void boolean(bool value) { out_ += value ? "true" : "false"; }
  void integer(std::int64_t number);
  void unsignedInteger(std::uint64_t number);
  void floating(double number);
  void string(std::string_view raw);
  // Between the members of an object or an array, and before the first.
  void put(char punctuation) { out_.push_back(punctuation); }
  void raw(std::string_view text) { out_ += text; }
  void keySeparator() { out_ += style_.pretty ? " : " : ":"; }
  // A new line indented for `depth` in the pretty style; nothing in the compact one.
  void newline(int depth);

  // Room for `bytes` of text; pages of it that are never written are never touched.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  // Maps the next stretch of the reserved room at once when the text nears its end, for a long
  // text written in steps: written into fresh pages, it would take a fault per page.
  void mapAhead();
  std::string take() { return std::move(out_); }

 private:
  void array(const Node& tree, int depth);
  void object(const Node& tree, int depth);

  const Style& style_;
  std::string out_;
  // Where the room mapped ahead ends: an offset into `mappedOf_`, the text's block then.
  const char* mappedOf_ = nullptr;
  std::size_t mappedTo_ = 0;
};
// Strict JSON. Text with invalid UTF-8 is read with the bad bytes replaced.
Expected<Node> parse(std::string_view text);

// Strict JSON read so that writing the tree in an exact style gives back every value as it was
// written: strings keep their bytes (invalid UTF-8 included), and a number whose text the writer
// would not give back (-0.0, 1.50, 1e3, an integer past 64 bits) is carried as that text. Fails,
// as on what is not JSON, on what no such tree can carry: a key twice in one object, an escaped
// lone surrogate, a byte-order mark.
// What parseExact refused, when `refusal` is given: text outside JSON's grammar, JSON no such
// tree can carry, or JSON past the depth or value bounds.
enum class ExactRefusal { notJson, notCarried, pastBounds };
Expected<Node> parseExact(std::string_view text, ExactRefusal* refusal = nullptr);
// A number carried as the text it was written with; every writer writes that text.
Node numberText(std::string_view text);
// The text of a number carried so; nothing for every other node.
std::optional<std::string_view> numberTextOf(const Node& node);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<LeanOptional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
// A std::map with string keys, or a type that reads as one and says so (`isStringMap`).
template <class T>
concept SaysItIsAStringMap = requires {
  T::isStringMap;
};
template <class T>
struct IsStringMap : std::bool_constant<SaysItIsAStringMap<T>> {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsReadWith : std::false_type {};
template <class F>
struct IsReadWith<ReadWith<F>> : std::true_type {};
template <class E, class = void>
struct HasUnknownCase : std::false_type {};
template <class E>
struct HasUnknownCase<E, std::void_t<decltype(EnumStrings<E>::unknown)>> : std::true_type {};
template <class E, class = void>
struct HasEnumStrings : std::false_type {};
template <class E>
struct HasEnumStrings<E, std::void_t<decltype(EnumStrings<E>::cases)>> : std::true_type {};

[[noreturn]] void fail(const std::string& message);
const char* typeName(const Node& node);
}  // namespace detail

template <class T>
void writeValue(Node& out, const T& value, const Context& context) {
  if constexpr (std::is_same_v<T, bool>) {
    out = value;
  } else if constexpr (std::is_integral_v<T>) {
    out = value;
  } else if constexpr (std::is_floating_point_v<T>) {
    out = static_cast<double>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = value;
  } else if constexpr (std::is_same_v<T, InlineText>) {
    out = std::string(value.view());
  } else if constexpr (std::is_same_v<T, Date>) {
    if (context.dates == DateForm::iso8601) {
      auto text = formatIso8601(value);
      if (!text) throw EncodeError("a date cannot be written as ISO 8601");
      out = *text;
    } else {
      out = value.seconds;
    }
  } else if constexpr (std::is_same_v<T, Url>) {
    out = value.absolute;
  } else if constexpr (std::is_enum_v<T>) {
    out = std::string(rawValue(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      writeValue(out, *value, context);
    } else {
      out = nullptr;
    }
  } else if constexpr (detail::IsVector<T>::value) {
    out = Node::array();
    for (const auto& element : value) {
      Node item;
      writeValue(item, element, context);
      out.push_back(std::move(item));
    }
  } else if constexpr (detail::IsStringMap<T>::value) {
    out = Node::object();
    for (const auto& [key, element] : value) writeValue(out[key], element, context);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = value.node();
  } else if constexpr (std::is_same_v<T, Node>) {
    out = value;
  } else {
    toJson(out, value, context);
  }
}

template <class T>
void readValue(const Node& in, T& value, const Context& context) {
  using detail::fail;
  if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_boolean()) fail(std::string("expected a boolean, found ") + detail::typeName(in));
    value = in.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (in.is_number_integer() || in.is_number_unsigned()) {
      if (in.is_number_unsigned()) {
        const auto raw = in.get<std::uint64_t>();
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          fail("number out of range");
        value = static_cast<T>(raw);
      } else {
        const auto raw = in.get<std::int64_t>();
        if (raw < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (raw > 0 && static_cast<std::uint64_t>(raw) >
                            static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
          fail("number out of range");
        }
        value = static_cast<T>(raw);
      }
    } else if (in.is_number_float()) {
      const double raw = in.get<double>();
      // One past the largest value, 2^digits, is held exactly by a double; the largest value
      // itself is not for 64-bit types, where it rounds up to that bound.
      constexpr double end = 2.0 * static_cast<double>(std::numeric_limits<T>::max() / 2 + 1);
      if (!std::isfinite(raw) || std::trunc(raw) != raw ||
          raw < static_cast<double>(std::numeric_limits<T>::min()) || raw >= end) {
        fail("expected a whole number");
      }
      value = static_cast<T>(raw);
    } else {
      fail(std::string("expected a number, found ") + detail::typeName(in));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!in.is_number()) fail(std::string("expected a number, found ") + detail::typeName(in));
    value = static_cast<T>(in.get<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) fail(std::string("expected a string, found ") + detail::typeName(in));
    value = in.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, InlineText>) {
    if (!in.is_string()) fail(std::string("expected a string, found ") + detail::typeName(in));
    value = std::string_view(in.get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<T, Date>) {
    if (context.dates == DateForm::iso8601) {
      if (!in.is_string()) fail("expected a date as ISO 8601 text");
      auto date = parseIso8601(in.get_ref<const std::string&>());
      if (!date) fail("expected a date as ISO 8601 text");
      if (!dateInRange(date->seconds)) throw DateOutOfRange("a date out of range");
      value = *date;
    } else {
      if (!in.is_number()) fail("expected a date as a number of seconds");
      auto date = dateInRange(in.get<double>());
      if (!date) throw DateOutOfRange("a date out of range");
      value = *date;
    }
  } else if constexpr (std::is_same_v<T, Url>) {
    if (!in.is_string()) fail("expected a URL");
    auto url = Url::parse(in.get_ref<const std::string&>());
    if (!url) fail("not a valid URL");
    value = *url;
  } else if constexpr (std::is_enum_v<T>) {
    if (!in.is_string()) fail("expected a string");
    const auto& raw = in.get_ref<const std::string&>();
    auto parsed = fromRaw<T>(raw);
    if (parsed) {
      value = *parsed;
    } else if constexpr (detail::HasUnknownCase<T>::value) {
      value = EnumStrings<T>::unknown;
    } else {
      fail("unknown value \"" + raw + "\"");
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    if (in.is_null()) {
      value.reset();
    } else {
      typename T::value_type inner{};
      readValue(in, inner, context);
      value = std::move(inner);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    if (!in.is_array()) fail(std::string("expected an array, found ") + detail::typeName(in));
    T result;
    result.reserve(in.size());
    size_t index = 0;
    for (const auto& item : in) {
      typename T::value_type element{};
      try {
        readValue(item, element, context);
      } catch (const DateOutOfRange&) {
        ++index;  // an element that needs the date is left out
        continue;
      } catch (const DecodeError& error) {
        fail("[" + std::to_string(index) + "]: " + error.what());
      }
      result.push_back(std::move(element));
      ++index;
    }
    value = std::move(result);
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (!in.is_object()) fail(std::string("expected an object, found ") + detail::typeName(in));
    T result;
    for (const auto& [key, item] : in.items()) {
      typename T::mapped_type element{};
      try {
        readValue(item, element, context);
      } catch (const DateOutOfRange&) {
        continue;  // an entry that needs the date is left out
      } catch (const DecodeError& error) {
        fail(key + ": " + error.what());
      }
      result.emplace(key, std::move(element));
    }
    value = std::move(result);
  } else if constexpr (std::is_same_v<T, Value>) {
    value = context.ownsTree ? Value(std::move(const_cast<Node&>(in))) : Value(in);
  } else if constexpr (std::is_same_v<T, Node>) {
    if (context.ownsTree) {
      value = std::move(const_cast<Node&>(in));
    } else {
      value = in;
    }
  } else {
    fromJson(in, value, context);
  }
}

// Walks a record's fields into an object node.
class FieldWriter {
 public:
  static constexpr bool reading = false;
  FieldWriter(Node& object, const Context& context) : object_(object), context_(context) {}

  template <class T, class... Policies>
  void operator()(const char* key, const T& field, Policies...) {
    if constexpr (detail::IsOptional<T>::value) {
      if (!field) return;
      writeValue(object_[key], *field, context_);
    } else {
      writeValue(object_[key], field, context_);
    }
  }

 private:
  Node& object_;
  const Context& context_;
};

// Walks a record's fields out of an object node, applying each field's policy.
class FieldReader {
 public:
  static constexpr bool reading = true;
  FieldReader(const Node& object, const Context& context) : object_(object), context_(context) {}

  template <class T, class... Policies>
  void operator()(const char* key, T& field, Policies... policies) {
    constexpr bool isDefaulted = (std::is_same_v<Policies, Defaulted> || ...);
    constexpr bool isLenient = (std::is_same_v<Policies, Lenient> || ...);
    const auto found = object_.find(key);
    const bool missing = found == object_.end() || found->is_null();
    bool outOfRange = false;
    if (!missing) {
      try {
        T parsed{};
        readField(*found, parsed, policies...);
        field = std::move(parsed);
        return;
      } catch (const DateOutOfRange&) {
        outOfRange = true;  // read as if the key were missing
      } catch (const DecodeError& error) {
        if (!isLenient) detail::fail(std::string(key) + ": " + error.what());
      }
    }
    if constexpr (detail::IsOptional<T>::value) {
      field.reset();
    } else if constexpr (!isDefaulted) {
      // A record that needs the date is absent in turn, up to an optional field or a list.
      if (outOfRange) throw DateOutOfRange(std::string(key) + ": a date out of range");
      detail::fail(std::string("missing \"") + key + "\"");
    }
  }

 private:
  template <class T>
  void readField(const Node& in, T& field) {
    readValue(in, field, context_);
  }
  template <class T, class P, class... Rest>
  void readField(const Node& in, T& field, P policy, Rest... rest) {
    if constexpr (detail::IsReadWith<P>::value) {
      policy.read(in, field, context_);
    } else {
      readField(in, field, rest...);
    }
  }

  const Node& object_;
  const Context& context_;
};

void requireObject(const Node& node);

}  // namespace nimbrel::json

// Defines the JSON form declared with NIMBREL_JSON; use inside the record's namespace.
#define NIMBREL_JSON_DEFINE(Type)                               \
  void toJson(::nimbrel::json::Node& node, const Type& value,   \
              const ::nimbrel::json::Context& context) {        \
    node = ::nimbrel::json::Node::object();                     \
    ::nimbrel::json::FieldWriter writer(node, context);         \
    const_cast<Type&>(value).fields(writer);                    \
  }                                                             \
  void fromJson(const ::nimbrel::json::Node& node, Type& value, \
                const ::nimbrel::json::Context& context) {      \
    ::nimbrel::json::requireObject(node);                       \
    ::nimbrel::json::FieldReader reader(node, context);         \
    value.fields(reader);                                       \
  }
