// A JSON reader of its own for files we rewrite for other programs: nlohmann's parser turns
// invalid UTF-8 away and numbers into doubles, so neither would come back as written.
#include <charconv>
#include <cstdint>
#include <string>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::json {
namespace {

// Binary nodes never come from JSON text; this subtype marks one that holds a number's text.
constexpr std::uint64_t kNumberText = 0x4e;

// Thrown anywhere in the reader and caught in parseExact. The default kind is for text refused
// because the tree could not give it back as written; malformed text and exceeded limits name
// their own kinds.
struct Refused {
  std::string reason;
  ExactRefusal kind = ExactRefusal::notCarried;
};

// A recursive descent reader with one cursor, at_, which each method leaves just past what it
// consumed. It serves for one document, since neither the cursor nor the value count is reset, and
// it only views the text, which must outlive it.
class ExactReader {
 public:
  explicit ExactReader(std::string_view text) : text_(text) {}

  Node document() {
    if (text_.starts_with("\xEF\xBB\xBF")) throw Refused{"a byte-order mark"};
    Node root = value(0);
    space();
    if (at_ != text_.size()) throw Refused{"more after the JSON value", ExactRefusal::notJson};
    return root;
  }

 private:
  [[noreturn]] void invalid() { throw Refused{"not valid JSON", ExactRefusal::notJson}; }

  void space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Treats the end of the text as invalid JSON, so callers can look at the next byte without a
  // bounds check of their own.
  char peek() {
    if (at_ >= text_.size()) invalid();
    return text_[at_];
  }

  // Compares only the word itself; in "truex" the leftover "x" is refused by whoever looks for a
  // comma, a closing bracket or the end.
  void literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) invalid();
    at_ += word.size();
  }

  // Called from value() alone, so object keys, which object() reads through string(), do not
  // count.
  void counted() {
    if (++values_ > maxValueCount) {
      throw Refused{"JSON holding more than " + std::to_string(maxValueCount) + " values",
                    ExactRefusal::pastBounds};
    }
  }

  // `depth` is the number of containers already open around this value: in [[1]] the arrays are
  // opened at depths 1 and 2, and the 1 is read with depth 2.
  Node value(int depth) {
    space();
    counted();
    switch (peek()) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"':
        return Node(string());
      case 't':
        literal("true");
        return Node(true);
      case 'f':
        literal("false");
        return Node(false);
      case 'n':
        literal("null");
        return Node(nullptr);
      default:
        return number();
    }
  }

  // Refuses before going any deeper, which bounds the recursion. Then it steps over the opening
  // bracket and any space, so the caller's next peek() sees either the closing bracket or the
  // first item.
  void nest(int depth) {
    if (depth > maxNestingDepth) {
      throw Refused{"JSON nested more than " + std::to_string(maxNestingDepth) + " levels deep",
                    ExactRefusal::pastBounds};
    }
    ++at_;
    space();
  }

  Node object(int depth) {
    nest(depth);
    Node out = Node::object();
    if (peek() == '}') {
      ++at_;
      return out;
    }
    for (;;) {
      space();
      // Also refuses a trailing comma, since a closing brace is accepted only right after the
      // opening one or after a value.
      if (peek() != '"') invalid();
      std::string key = string();
      space();
      if (peek() != ':') invalid();
      ++at_;
      Node item = value(depth);
      if (out.contains(key)) throw Refused{"the key \"" + key + "\" twice in one object"};
      out.emplace(std::move(key), std::move(item));
      space();
      const char next = peek();
      ++at_;
      if (next == '}') return out;
      if (next != ',') invalid();
    }
  }

  Node array(int depth) {
    nest(depth);
    Node out = Node::array();
    if (peek() == ']') {
      ++at_;
      return out;
    }
    for (;;) {
      // After a trailing comma, value() meets the closing bracket, takes it for a number and
      // refuses it.
      out.push_back(value(depth));
      space();
      const char next = peek();
      ++at_;
      if (next == ']') return out;
      if (next != ',') invalid();
    }
  }

  unsigned hex4() {
    if (at_ + 4 > text_.size()) invalid();
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      code <<= 4;
      if (c >= '0' && c <= '9') {
        code |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        code |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        code |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        invalid();
      }
    }
    return code;
  }

  // Surrogates never arrive here, because string() pairs or refuses them first. For example, 0xE9
  // takes the two-byte branch and gives C3 A9.
  static void utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // The string's bytes as they stand, escapes decoded; any byte from 0x80 up is kept as it is.
  std::string string() {
    ++at_;
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) invalid();
      // Unsigned, because where char is signed a byte from 0x80 up would be negative and fail the
      // control character check below.
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) invalid();
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        continue;
      }
      if (at_ >= text_.size()) invalid();
      switch (text_[at_++]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned code = hex4();
          // A surrogate without its partner has no valid UTF-8 form, so it is refused as not
          // carried rather than as invalid JSON.
          if (code >= 0xDC00 && code <= 0xDFFF) throw Refused{"an escaped lone surrogate"};
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(at_, 2) != "\\u") throw Refused{"an escaped lone surrogate"};
            at_ += 2;
            const unsigned low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Refused{"an escaped lone surrogate"};
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
            // U+1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8(out, code);
          break;
        }
        default:
          invalid();
      }
    }
  }

  bool digits() {
    const size_t from = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > from;
  }

  // A number in JSON's grammar; held as a number when the writer gives its text back, else as
  // the text.
  Node number() {
    const size_t from = at_;
    if (peek() == '-') ++at_;
    // Nothing may follow a leading zero within the integer part: "01" ends after the 0, and the
    // caller then refuses the 1.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      invalid();
    }
    bool whole = true;
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      whole = false;
      if (!digits()) invalid();
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      whole = false;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) invalid();
    }
    const std::string_view written = text_.substr(from, at_ - from);
    const char* first = written.data();
    const char* last = first + written.size();
    Node held;
    // Negative integers are read as signed and the others as unsigned, so values up to
    // 18446744073709551615 fit. One out of range leaves `held` null and is kept as text.
    if (whole && written[0] == '-') {
      std::int64_t integer = 0;
      if (std::from_chars(first, last, integer).ec == std::errc{}) held = integer;
    } else if (whole) {
      std::uint64_t integer = 0;
      if (std::from_chars(first, last, integer).ec == std::errc{}) held = integer;
    } else {
      double floating = 0;
      if (std::from_chars(first, last, floating).ec == std::errc{}) held = floating;
    }
    if (!held.is_null()) {
      // Writes the number back and compares. 1.5 returns unchanged and is held as a number, while
      // 1.0 would be written as 1, and -0 as 0, so those keep their text.
      TextWriter writer(Style::claudeSettings());
      writer.node(held, 0);
      if (writer.take() == written) return held;
    }
    return numberText(written);
  }

  std::string_view text_;
  size_t at_ = 0;
  size_t values_ = 0;
};

}  // namespace

// Sets `refusal` only on failure and leaves it untouched on success; a null pointer means the
// caller does not need the kind.
Expected<Node> parseExact(std::string_view text, ExactRefusal* refusal) {
  try {
    return ExactReader(text).document();
  } catch (const Refused& refused) {
    if (refusal != nullptr) *refusal = refused.kind;
    return Error{refused.reason};
  }
}

// The text is not checked here, and TextWriter::node passes it on through raw(), so it must
// already be a valid JSON number.
Node numberText(std::string_view text) {
  return Node::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText);
}

// The view points into the node's own bytes, so it must not be used after the node is changed or
// destroyed.
std::optional<std::string_view> numberTextOf(const Node& node) {
  if (!node.is_binary()) return std::nullopt;
  const auto& bytes = node.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kNumberText) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace nimbrel::json
