/*
 * Turns JSON trees into text and text into trees. Writing walks a tree recursively and appends to
 * one buffer in the writer. Reading measures the text against the depth and value limits before
 * building a tree, and tries once more with cleaned UTF-8 if the first attempt fails. The two
 * erased functions at the end join these paths to a record's own field functions. Inner code
 * reports trouble by throwing, and the outer functions turn its encode and decode errors into
 * returned ones.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Prefault.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::json {
namespace detail {

void fail(const std::string& message) {
  throw DecodeError(message);
}

// The wording follows "found" in requireObject's message, hence the articles.
const char* typeName(const Node& node) {
  switch (node.type()) {
    case Node::value_t::null:
      return "null";
    case Node::value_t::boolean:
      return "a boolean";
    case Node::value_t::string:
      return "a string";
    case Node::value_t::array:
      return "an array";
    case Node::value_t::object:
      return "an object";
    case Node::value_t::number_integer:
    case Node::value_t::number_unsigned:
    case Node::value_t::number_float:
      return "a number";
    default:
      return "something else";
  }
}

}  // namespace detail

void requireObject(const Node& node) {
  if (!node.is_object())
    detail::fail(std::string("expected an object, found ") + detail::typeName(node));
}

// `depth` is the indentation level of the line the value starts on. The method recurses through
// array() and object(), once per level of the tree.
void TextWriter::node(const Node& tree, int depth) {
  switch (tree.type()) {
    case Node::value_t::null:
      null();
      break;
    case Node::value_t::boolean:
      boolean(tree.get<bool>());
      break;
    case Node::value_t::number_integer:
      integer(tree.get<std::int64_t>());
      break;
    // Kept apart from signed integers, since values above the int64 maximum would not survive the
    // signed path.
    case Node::value_t::number_unsigned:
      unsignedInteger(tree.get<std::uint64_t>());
      break;
    case Node::value_t::number_float:
      floating(tree.get<double>());
      break;
    case Node::value_t::string:
      string(tree.get_ref<const std::string&>());
      break;
    case Node::value_t::array:
      array(tree, depth);
      break;
    case Node::value_t::object:
      object(tree, depth);
      break;
    // The one binary node that can be written is a number's text made by numberText; it goes out
    // digit for digit.
    case Node::value_t::binary:
      if (const auto text = numberTextOf(tree)) {
        raw(*text);
        break;
      }
      throw EncodeError("a value that JSON cannot hold");
    default:
      throw EncodeError("a value that JSON cannot hold");
  }
}

// The buffer exceeds the 20 characters the longest 64-bit integer needs, so the conversion cannot
// run out of room.
void TextWriter::integer(std::int64_t number) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void TextWriter::unsignedInteger(std::uint64_t number) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void TextWriter::floating(double number) {
  if (!std::isfinite(number)) throw EncodeError("a number that is not finite cannot be written");
  // Whole numbers below 2^53 are written as integers, so 3.0 becomes 3 and -0.0 becomes 0; the
  // limit also keeps the cast in range. Others get the shortest text that reads back as the same
  // double, such as 0.1 or 1e+20.
  if (std::trunc(number) == number && std::fabs(number) < 9007199254740992.0) {
    integer(static_cast<std::int64_t>(number));
    return;
  }
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

namespace {

// The bytes a string's writer looks at: those it escapes, and the first byte of a C1 control.
// Every other byte stands for itself.
constexpr std::array<bool, 256> bytesToLookAt(bool slash) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = table['\\'] = table[0xC2] = true;
  table['/'] = slash;
  return table;
}
// Both tables are built at compile time, so string() needs one lookup per byte whatever the style.
constexpr auto kBytesToLookAt = bytesToLookAt(false);
constexpr auto kBytesToLookAtWithSlash = bytesToLookAt(true);

}  // namespace

void TextWriter::string(std::string_view raw) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto& lookAt = style_.escapeSlash ? kBytesToLookAtWithSlash : kBytesToLookAt;
  // Cleaning makes a copy only when the text is invalid UTF-8 and the style is not exact; an empty
  // `cleaned` means the raw text is used.
  const std::string cleaned =
      style_.exact || unicode::isValidUtf8(raw) ? std::string() : unicode::sanitizeUtf8(raw);
  const std::string_view text = cleaned.empty() ? raw : std::string_view(cleaned);
  out_.push_back('"');
  // Bytes that stand for themselves are written a run at a time.
  size_t written = 0;
  // Appends the pending run up to `at`, then the replacement. For a"b it writes a and \" at index
  // 1, `written` becomes 2, and the append after the loop adds the b.
  const auto escape = [&](size_t at, std::string_view with) {
    out_.append(text, written, at - written);
    out_ += with;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!lookAt[c]) continue;
    switch (c) {
      case '"':
        escape(i, "\\\"");
        break;
      case '\\':
        escape(i, "\\\\");
        break;
      case '\n':
        escape(i, "\\n");
        break;
      case '\r':
        escape(i, "\\r");
        break;
      case '\t':
        escape(i, "\\t");
        break;
      case '\b':
        escape(i, "\\b");
        break;
      case '\f':
        escape(i, "\\f");
        break;
      case '/':
        if (!style_.escapeSlash) continue;
        escape(i, "\\/");
        break;
      default:
        if (c < 0x20) {
          escape(i, "\\u00");
          out_.push_back(hex[c >> 4]);
          out_.push_back(hex[c & 15]);
        } else if (const auto next = static_cast<unsigned char>(text[i + 1]);
                   c == 0xC2 && next >= 0x80 && next <= 0x9F) {
          // A C1 control (U+0080 to U+009F) could start a terminal sequence where the text is
          // shown: written as an escape, it reads back the same.
          escape(i, "\\u00");
          out_.push_back(hex[next >> 4]);
          out_.push_back(hex[next & 15]);
          ++i;
        } else {
          continue;
        }
    }
    // Reached only after an escape; the `continue` paths leave `written` alone, so their byte
    // stays in the pending run.
    written = i + 1;
  }
  out_.append(text, written, text.size() - written);
  out_.push_back('"');
}

// Hands prefault the next stretch of the buffer's spare capacity, at most 256 KiB past the current
// end of the text.
void TextWriter::mapAhead() {
  constexpr std::size_t kStep = 256 << 10;
  // A buffer at a new address has none of the earlier progress, so counting restarts at the text's
  // present end.
  if (out_.data() != mappedOf_) {
    mappedOf_ = out_.data();
    mappedTo_ = out_.size();
  }
  // Does nothing while more than half a step lies ahead. With ample capacity, an empty buffer is
  // covered to 256 KiB, and the next call to act is the one at 128 KiB, which extends that to 384
  // KiB.
  if (out_.size() + kStep / 2 < mappedTo_) return;
  const std::size_t end = std::min(out_.capacity(), out_.size() + kStep);
  if (end <= mappedTo_) return;
  prefault(out_.data() + mappedTo_, end - mappedTo_);
  mappedTo_ = end;
}

// Two spaces per level in the pretty style, nothing in the compact ones, so callers need not ask
// which is in use.
void TextWriter::newline(int depth) {
  if (!style_.pretty) return;
  out_.push_back('\n');
  out_.append(static_cast<size_t>(depth) * 2, ' ');
}

// An empty array stays on one line even when pretty. Elements are indented one level deeper than
// the closing bracket, which returns to the array's own depth.
void TextWriter::array(const Node& tree, int depth) {
  if (tree.empty()) {
    out_ += "[]";
    return;
  }
  out_.push_back('[');
  bool first = true;
  for (const auto& element : tree) {
    if (!first) out_.push_back(',');
    first = false;
    newline(depth + 1);
    node(element, depth + 1);
  }
  newline(depth);
  out_.push_back(']');
}

void TextWriter::object(const Node& tree, int depth) {
  if (tree.empty()) {
    out_ += "{}";
    return;
  }
  out_.push_back('{');
  bool first = true;
  // The tree keeps object keys sorted by their bytes.
  for (const auto& [key, element] : tree.items()) {
    if (!first) out_.push_back(',');
    first = false;
    newline(depth + 1);
    // Keys take the same path as string values, so they get the same cleaning and escapes.
    string(key);
    keySeparator();
    node(element, depth + 1);
  }
  newline(depth);
  out_.push_back('}');
}

// On failure the partly written text is dropped with the writer, and the caller gets only the
// error.
Expected<std::string> write(const Node& node, const Style& style) {
  try {
    TextWriter writer(style);
    writer.node(node, 0);
    return writer.take();
  } catch (const EncodeError& error) {
    return Error{error.what()};
  }
}

namespace {

// What the parser would build from `text`, measured before it builds anything: too deep, too
// many values, or fine. Counts outside strings, so it agrees with the parser on valid JSON and on
// every prefix the parser reads before it meets an error. Values are counted from above: the
// document itself, one per comma and one per container (for its first element), so keys are
// never counted and an empty container counts one more than it holds.
enum class Shape { fine, tooDeep, tooManyValues };

// [1,2] counts 3: one for the document, one for the bracket and one for the comma. An empty []
// counts 2.
Shape measure(std::string_view text) {
  int depth = 0;
  size_t values = 1;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxNestingDepth) return Shape::tooDeep;
        if (++values > maxValueCount) return Shape::tooManyValues;
        break;
      case ',':
        if (++values > maxValueCount) return Shape::tooManyValues;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not take the depth below zero, which would allow deeper
        // nesting later; the parser itself refuses such text.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return Shape::fine;
}

std::optional<Error> refusal(std::string_view text) {
  switch (measure(text)) {
    case Shape::tooDeep:
      return Error{"JSON nested more than " + std::to_string(maxNestingDepth) + " levels deep"};
    case Shape::tooManyValues:
      return Error{"JSON holding more than " + std::to_string(maxValueCount) + " values"};
    case Shape::fine:
      break;
  }
  return std::nullopt;
}

}  // namespace

Expected<Node> parse(std::string_view text) {
  if (auto refused = refusal(text)) return *refused;
  // With exceptions turned off, the library returns a discarded node on bad input, which the
  // checks below look for.
  Node node = Node::parse(text.begin(), text.end(), nullptr, false);
  if (node.is_discarded() && !unicode::isValidUtf8(text)) {
    const std::string cleaned = unicode::sanitizeUtf8(text);
    // Measured again because the first result was for different bytes.
    if (auto refused = refusal(cleaned)) return *refused;
    node = Node::parse(cleaned.begin(), cleaned.end(), nullptr, false);
  }
  if (node.is_discarded()) return Error{"not valid JSON"};
  return node;
}

// Each constructor fills node_, so the methods below dereference it unchecked; a moved-from Value
// must be assigned before it is used again. Copies share one immutable tree.
Value::Value() : node_(std::make_shared<const Node>()) {}
Value::Value(const Node& node) : node_(std::make_shared<const Node>(node)) {}
Value::Value(Node&& node) : node_(std::make_shared<const Node>(std::move(node))) {}
const Node& Value::node() const {
  return *node_;
}
bool Value::isNull() const {
  return node_->is_null();
}
bool Value::operator==(const Value& other) const {
  return *node_ == *other.node_;
}
Expected<Value> Value::parse(std::string_view text) {
  // The qualifier is needed: a plain parse would name this member function instead of the free
  // one.
  auto node = json::parse(text);
  if (!node) return node.error();
  return Value(std::move(*node));
}

namespace detail {

// `value` must point to the type that toNode casts it to; encode() supplies the two together.
// Erasing the type lets one compiled body serve every record.
Expected<std::string> encodeErased(const void* value, ToNode toNode, const Style& style) {
  Node node;
  try {
    toNode(node, value, Context{style.dates});
  } catch (const EncodeError& error) {
    return Error{error.what()};
  }
  return write(node, style);
}

// A failure midway can leave `out` partly filled; decode() then returns the error and discards its
// record.
Status decodeErased(std::string_view text, void* out, FromNode fromNode, DateForm dates) {
  auto node = parse(text);
  if (!node) return node.error();
  try {
    // The tree is this decoder's alone: free-form values are moved out of it, not copied.
    fromNode(*node, out, Context{dates, true});
  } catch (const DecodeError& error) {
    return Error{error.what()};
  } catch (const nlohmann::json::exception& error) {
    return Error{error.what()};
  }
  return {};
}

}  // namespace detail
}  // namespace nimbrel::json
