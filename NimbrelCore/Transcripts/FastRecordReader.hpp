#pragma once

// Reads records that declare their fields (`fields(visitor)`) straight from JSON text with
// simdjson's on-demand parser, with the same policies and results as the tree decoder
// (JsonTree.hpp): for big files of our own, where building the tree costs more than the rest
// of the work. Values are read in the order they stand in the text and no document is built,
// so a big file costs little memory beyond its text. For .cpp files only.

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/FlatMap.hpp"
#include "Platform/InOrderWorkers.hpp"
#include "Platform/LeanOptional.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/ParallelFor.hpp"

namespace nimbrel::fast_record {

using Value = simdjson::ondemand::value;
using Object = simdjson::ondemand::object;

// Bytes the parser may read past the end of the text.
inline constexpr std::size_t padding = simdjson::SIMDJSON_PADDING;

template <class T>
struct IsIntegerKeyMap : std::false_type {};
template <class V, class C, class A>
struct IsIntegerKeyMap<std::map<std::int64_t, V, C, A>> : std::true_type {};
template <class V>
struct IsIntegerKeyMap<FlatMap<std::int64_t, V>> : std::true_type {};

template <class T>
void readValue(Value& in, T& value);
template <class T>
void readObject(Object& in, T& value);
template <class T>
std::optional<T> decode(std::string_view text);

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

  FieldReader() = default;
  // `alreadyRead` names fields whose value was read apart from this object (EntryLineDecoder):
  // their one key here, with an empty object, is passed over; anything else makes the text
  // unreadable.
  explicit FieldReader(const std::vector<std::string>* alreadyRead) : alreadyRead_(alreadyRead) {}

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
      if (!isKey(key)) return;
      if (isAlreadyRead(key)) {
        // Its entries were taken out of the text: what stands there must be an empty object.
        Object object;
        bool empty = false;
        if (state != State::unseen || value_->get_object().get(object) != simdjson::SUCCESS ||
            object.is_empty().get(empty) != simdjson::SUCCESS || !empty) {
          fail("a field read apart from the record is not where it was");
        }
        state = State::read;
        return;
      }
      if (state != State::unseen) return;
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
  // Whether the key offered is `name`. Every field of a record asks for each key, and names
  // mostly differ at their first character: compared a character at a time, never measured.
  bool isKey(const char* name) const {
    for (const char c : key_) {
      if (c == '\0' || *name != c) return false;
      ++name;
    }
    return *name == '\0';
  }

  bool isAlreadyRead(std::string_view key) const {
    if (alreadyRead_ == nullptr) return false;
    for (const auto& name : *alreadyRead_) {
      if (name == key) return true;
    }
    return false;
  }

  enum class State : std::uint8_t { unseen, missing, outOfRange, read };
  const std::vector<std::string>* alreadyRead_ = nullptr;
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
constexpr bool isMap = json::detail::IsStringMap<T>::value || IsIntegerKeyMap<T>::value;

// Entries read for a map and not yet in it, in the order they were read: entries read on a
// thread of their own, to be moved into the map on the thread that owns it. A key the map keeps
// as a view is held here in text of its own until then.
template <class Map>
class PendingEntries {
 public:
  using key_type = typename Map::key_type;
  using mapped_type = typename Map::mapped_type;

  // Where the reader puts the next entry: at the end, as every entry goes.
  int end() const { return 0; }
  void emplace_hint(int, key_type key, mapped_type value) {
    if constexpr (kViewsKeys) {
      entries_.emplace_back(KeptKey{keys_.size(), key.size()}, std::move(value));
      keys_.append(key);
    } else {
      entries_.emplace_back(std::move(key), std::move(value));
    }
  }

  // Adds the entries to the map in the order read, as if read into it: a key it holds already
  // keeps its value.
  void moveInto(Map& map) {
    for (auto& [key, value] : entries_) {
      if constexpr (kViewsKeys) {
        map.emplace_hint(map.end(), std::string_view(keys_).substr(key.first, key.second),
                         std::move(value));
      } else {
        map.emplace_hint(map.end(), std::move(key), std::move(value));
      }
    }
    entries_.clear();
  }

 private:
  static constexpr bool kViewsKeys = std::is_same_v<key_type, std::string_view>;
  using KeptKey = std::conditional_t<kViewsKeys, std::pair<std::size_t, std::size_t>, key_type>;
  std::string keys_;
  std::vector<std::pair<KeptKey, mapped_type>> entries_;
};

template <class Map>
struct IsIntegerKeyMap<PendingEntries<Map>> : IsIntegerKeyMap<Map> {};

// Adds the members of the object to the map; a key it holds already keeps its value.
template <class T>
void readEntries(Object& in, T& result) {
  forEachMember(in, [&](std::string_view text, Value& item) {
    typename T::key_type key{};
    if constexpr (IsIntegerKeyMap<T>::value) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), key);
      if (error != std::errc() || end != text.data() + text.size())
        fail("a key is not a decimal integer");
    } else if constexpr (std::is_same_v<typename T::key_type, std::string_view>) {
      key = text;  // a map that copies the keys it keeps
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
}

template <class T>
void readObject(Object& in, T& value) {
  if constexpr (isMap<T>) {
    T result;
    readEntries(in, result);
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

// A record held in a LeanOptional, which a cache keeps by the hundred thousand mostly empty.
template <class T>
struct IsLeanRecord : std::false_type {};
template <class T>
requires requires(T& record, FieldReader& reader) {
  record.fields(reader);
}
struct IsLeanRecord<LeanOptional<T>> : std::true_type {};

// The compact text our files hold for an empty T, when the fast reader reads that text back as
// an empty T; nothing otherwise.
template <class T>
const std::string& emptyRecordText() {
  static const std::string text = [] {
    const auto written = json::encode(T{}, json::Style::engineCompact());
    if (!written) return std::string();
    const auto back = decode<T>(*written);
    return back && *back == T{} ? *written : std::string();
  }();
  return text;
}

// Most records held in a LeanOptional are set and empty, all written as one text: an object
// that is that text is taken whole, and any other is read field by field.
template <class T>
void readLeanRecord(Value& in, LeanOptional<T>& value) {
  Object object;
  if (in.get_object().get(object) != simdjson::SUCCESS) fail("expected an object");
  const std::string& empty = emptyRecordText<T>();
  std::string_view text;
  if (!empty.empty() && object.raw_json().get(text) == simdjson::SUCCESS && text == empty) {
    value.emplace();
    return;
  }
  bool started = false;
  if (!empty.empty() && object.reset().get(started) != simdjson::SUCCESS) fail("broken object");
  T inner{};
  readObject(object, inner);
  value = std::move(inner);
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
  } else if constexpr (std::is_same_v<T, InlineText>) {
    value = readText(in);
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
    } else if constexpr (IsLeanRecord<T>::value) {
      readLeanRecord(in, value);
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

// Parses `input` as one object and hands it to `read`; false when it does not parse, when
// `read` throws a DecodeError, or when anything follows the object.
template <class Read>
bool readWholeObject(simdjson::ondemand::parser& parser, simdjson::padded_string_view input,
                     Read read) {
  simdjson::ondemand::document document;
  Object root;
  if (parser.iterate(input).get(document) != simdjson::SUCCESS ||
      document.get_object().get(root) != simdjson::SUCCESS) {
    return false;
  }
  try {
    read(root);
  } catch (const json::DecodeError&) {
    return false;
  }
  const char* rest = nullptr;
  return document.current_location().get(rest) == simdjson::OUT_OF_BOUNDS;
}

// The text with the parser's room after it, as a view of the text alone.
inline simdjson::padded_string_view withRoom(std::string& text) {
  const std::size_t length = text.size();
  text.append(padding, ' ');
  return simdjson::padded_string_view(text.data(), length, text.size());
}

// The record held in `text`, or nothing when it does not parse or decode.
template <class T>
std::optional<T> decode(std::string_view text) {
  const simdjson::padded_string copy(text);
  simdjson::ondemand::parser parser;
  T value{};
  if (!readWholeObject(parser, copy, [&](Object& root) { readObject(root, value); })) {
    return std::nullopt;
  }
  return value;
}

// Reads a record in the form encodeWithEntryLines writes: the entries of its top-level maps
// each on a line of their own. The lines are given one by one, and the entries are read a
// window of lines at a time, so a big file costs the parser a window, not the whole text. What
// is left when the entries are taken out (the record's own lines) is read at the end as one
// small object. Any other text that is one valid record, a compact one on a single line
// included, reads as `decode` reads it; a text that cannot be read this way gives nothing.
// With `parsers`, windows are parsed on that many threads of their own while the caller gives
// the next lines, and their entries go into the record on the caller's thread, in order.
template <class T>
class EntryLineDecoder {
 public:
  // Small enough that the buffers of a window stay in a few pages, which are touched once
  // and then reused; large enough that the parser's start-up is nothing beside its work.
  static constexpr std::size_t defaultWindow = 64 * 1024;

  explicit EntryLineDecoder(std::size_t window = defaultWindow, unsigned parsers = 0)
      : window_(window) {
    if (parsers > 0) parsers_.emplace(parsers, 2 * std::size_t{parsers} + 2, parser_);
  }

  // The next line, without its line feed. False once the text cannot be read.
  bool line(std::string_view text) {
    if (failed_) return false;
    if (!block_.empty() && !text.empty() && text.front() == '"') {
      if (entries_.size() > 1 && entries_.size() + text.size() > window_ && !flush(false))
        return false;
      entries_.append(text);
      entries_.push_back('\n');
      return true;
    }
    if (!block_.empty() && !flush(true)) return false;
    block_.clear();
    skeleton_.append(text);
    skeleton_.push_back('\n');
    if (!follow(text)) return refuse();
    opensBlock(text);
    return true;
  }

  // The record once every line was given; nothing when the text is not one readable record.
  std::optional<T> finish() {
    if (parsers_ && !failed_) parsers_->takeAll([this](Merge& merge) { mergeWindow(merge); });
    if (failed_ || !block_.empty() || depth_ != 0 || inString_) return std::nullopt;
    const bool read = readWholeObject(parser_, withRoom(skeleton_), [&](Object& root) {
      FieldReader reader(&filled_);
      forEachMember(root, [&](std::string_view key, Value& item) {
        reader.offer(key, item);
        value_.fields(reader);
      });
      reader.finish();
      value_.fields(reader);
    });
    if (!read) return std::nullopt;
    return std::move(value_);
  }

 private:
  // Reads the entries of one map field out of a window of its lines.
  class MapFiller {
   public:
    MapFiller(std::string_view name, Object& entries) : name_(name), entries_(entries) {}
    template <class F, class... Policies>
    void operator()(const char* key, F& field, Policies...) {
      if constexpr (isMap<F> && sizeof...(Policies) == 0) {
        if (!filled && name_ == key) {
          readEntries(entries_, field);
          filled = true;
        }
      }
    }
    bool filled = false;

   private:
    std::string_view name_;
    Object& entries_;
  };

  // What a parser thread gives back for a window: the move of its entries into the record;
  // nothing when the window did not read.
  using Merge = std::function<void()>;

  using Parsers = InOrderWorkers<Merge, simdjson::ondemand::parser>;

  // Hands a window of one map field's entry lines to a parser thread, made for that field's
  // type.
  class WindowSender {
   public:
    WindowSender(std::string_view name, std::string& entries) : name_(name), entries_(entries) {}
    template <class F, class... Policies>
    void operator()(const char* key, F& field, Policies...) {
      if constexpr (isMap<F> && sizeof...(Policies) == 0) {
        if (!work && name_ == key) work = parse(field, std::move(entries_));
      }
    }
    // Reads the window into entries of its own, which its result then moves into the field.
    template <class F>
    static auto parse(F& field, std::string entries) {
      return [&field, entries = std::move(entries)](simdjson::ondemand::parser& parser) mutable {
        auto read = std::make_shared<PendingEntries<F>>();
        if (!readWholeObject(parser, withRoom(entries),
                             [&](Object& object) { readEntries(object, *read); })) {
          return Merge();
        }
        return Merge([&field, read] { read->moveInto(field); });
      };
    }
    typename Parsers::Work work;

   private:
    std::string_view name_;
    std::string& entries_;
  };
  void mergeWindow(Merge& merge) {
    if (!merge) {
      failed_ = true;
      return;
    }
    merge();
  }

  bool handOff() {
    WindowSender sender(block_, entries_);
    value_.fields(sender);
    if (!sender.work) return false;
    parsers_->give(std::move(sender.work), [this](Merge& merge) { mergeWindow(merge); });
    entries_.reserve(window_ + padding + 1);
    return !failed_;
  }

  bool refuse() {
    failed_ = true;
    return false;
  }

  // Reads the window of entry lines into the map of the open block. Every line but the last
  // of a block ends with a comma; a window cut inside a block drops that of its last line.
  bool flush(bool endOfBlock) {
    if (entries_.size() <= 1) return true;
    entries_.pop_back();  // the last line feed
    if (!endOfBlock) {
      if (entries_.back() != ',') return refuse();
      entries_.pop_back();
    }
    entries_.push_back('}');
    if (filled_.empty() || filled_.back() != block_) {
      for (const auto& name : filled_) {
        if (name == block_) return refuse();  // a second block for one field
      }
      filled_.push_back(block_);
    }
    bool read = false;
    if (parsers_) {
      read = handOff();
    } else {
      read = readWholeObject(parser_, withRoom(entries_), [&](Object& object) {
        MapFiller filler(block_, object);
        value_.fields(filler);
        if (!filler.filled) fast_record::fail("entries of no map field");
      });
    }
    entries_.assign(1, '{');
    return read || refuse();
  }

  // Follows the nesting of the record's own lines, strings and their escapes included.
  bool follow(std::string_view text) {
    for (char c : text) {
      if (inString_) {
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
      } else if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ < 0) return false;
      }
    }
    return true;
  }

  // A line that ends in `"name":{`, one level inside the record, opens the block of entries
  // of the field `name`.
  void opensBlock(std::string_view text) {
    constexpr std::string_view opener = "\":{";
    if (depth_ != 2 || inString_ || text.size() < opener.size() + 2 ||
        text.substr(text.size() - opener.size()) != opener) {
      return;
    }
    const std::size_t end = text.size() - opener.size();
    std::size_t begin = end;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) != 0 ||
                         text[begin - 1] == '_')) {
      --begin;
    }
    if (begin == end || begin < 2 || text[begin - 1] != '"' ||
        (text[begin - 2] != '{' && text[begin - 2] != ',')) {
      return;
    }
    block_ = std::string(text.substr(begin, end - begin));
    entries_.assign(1, '{');
  }

  std::size_t window_;
  T value_{};
  simdjson::ondemand::parser parser_;
  std::string skeleton_;             // the record's own lines
  std::string block_;                // the map field whose entry lines come now
  std::string entries_;              // "{" and the entry lines of the window
  std::vector<std::string> filled_;  // map fields read from entry lines
  int depth_ = 0;
  bool inString_ = false;
  bool escaped_ = false;
  bool failed_ = false;
  // Last, so that it goes first: its threads end before what they fill.
  std::optional<Parsers> parsers_;
};

// The record in `text`, read line by line as EntryLineDecoder reads it.
template <class T>
std::optional<T> decodeLines(std::string_view text,
                             std::size_t window = EntryLineDecoder<T>::defaultWindow,
                             unsigned parsers = 0) {
  EntryLineDecoder<T> decoder(window, parsers);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (!decoder.line(text.substr(0, end))) return std::nullopt;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return decoder.finish();
}

// What reading one of our own files line by line gave.
template <class T>
struct ReadRecord {
  bool opened = false;     // the file was there, a regular file within the limit, and read
  std::optional<T> value;  // the record; nothing when the text does not read this way
};

// The threads besides the reader's that parse the windows of a file of `bytes` of entry lines.
// None for a small file, where starting them costs more than they spare, and none on four
// processors or fewer: a warm poll keeps four busy while a cache loads, so threads there only
// add their own cost (measured on a poll of 100,000 transcripts).
inline unsigned windowParsersFor(std::uint64_t bytes) {
  constexpr std::uint64_t kParsedApartFrom = 4 << 20;
  constexpr unsigned kBusyWithoutThem = 4;
  const unsigned usable = usableProcessors(kBusyWithoutThem + 3);
  return bytes < kParsedApartFrom || usable <= kBusyWithoutThem ? 0 : usable - kBusyWithoutThem;
}

// One of our own files read in chunks and decoded line by line, so that neither its text nor
// the parser's work for it is ever held whole; with `parsersFor`, its windows are parsed on as
// many threads of their own as it gives for the file's size.
template <class T>
ReadRecord<T> decodeFile(const std::filesystem::path& path, std::uint64_t limit,
                         std::size_t chunk = EntryLineDecoder<T>::defaultWindow,
                         std::size_t window = EntryLineDecoder<T>::defaultWindow,
                         unsigned (*parsersFor)(std::uint64_t bytes) = nullptr) {
  ReadRecord<T> result;
  auto file = OutsideFile::open(path);
  if (!file || static_cast<std::uint64_t>(file->info().st_size) > limit) return result;
  const auto bytes = static_cast<std::uint64_t>(file->info().st_size);
  EntryLineDecoder<T> decoder(window, parsersFor != nullptr ? parsersFor(bytes) : 0);
  // Not zeroed: the reads fill what is looked at.
  std::size_t size = std::max<std::size_t>(chunk, 1);
  std::unique_ptr<char[]> buffer(new char[size]);
  std::size_t held = 0;  // bytes of a line not yet whole, at the start of the buffer
  std::uint64_t position = 0;
  bool readable = true;
  for (;;) {
    if (held == size) {
      std::unique_ptr<char[]> larger(new char[size * 2]);
      std::memcpy(larger.get(), buffer.get(), held);
      buffer = std::move(larger);
      size *= 2;
    }
    const ssize_t count = file->readAt(buffer.get() + held, size - held, position);
    if (count < 0) return result;
    if (count == 0) break;
    position += static_cast<std::uint64_t>(count);
    if (position > limit) return result;
    const std::size_t end = held + static_cast<std::size_t>(count);
    std::size_t start = 0;
    while (readable) {
      const void* feed = std::memchr(buffer.get() + start, '\n', end - start);
      if (feed == nullptr) break;
      const std::size_t at =
          static_cast<std::size_t>(static_cast<const char*>(feed) - buffer.get());
      readable = decoder.line(std::string_view(buffer.get() + start, at - start));
      start = at + 1;
    }
    if (!readable) break;
    held = end - start;
    std::memmove(buffer.get(), buffer.get() + start, held);
  }
  result.opened = true;
  if (readable && held > 0) readable = decoder.line(std::string_view(buffer.get(), held));
  if (readable) result.value = decoder.finish();
  return result;
}

}  // namespace nimbrel::fast_record
