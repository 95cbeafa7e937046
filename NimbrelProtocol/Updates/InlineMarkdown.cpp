/*
 * Splits inline markdown into styled runs in one pass from left to right. Plain text is held back
 * until a construct is recognised, then emitted before it; emphasis and link labels are read by
 * recursion, with the outer style passed down and extended. A mark that finds no partner stays in
 * the text as written. The marks are ASCII and the input is checked as UTF-8 first, so no cut
 * falls inside a multi-byte character.
 */
#include "NimbrelProtocol/Updates/InlineMarkdown.hpp"

#include <cstring>

#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

bool isAsciiPunctuation(char c) {
  // The range test also keeps out the zero byte, which `strchr` would otherwise find at the end of
  // its list.
  return c > 32 && c < 127 && std::strchr("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", c) != nullptr;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class InlineReader {
 public:
  // Moves the runs out, so a reader serves for one text.
  std::vector<InlineRun> read(std::string_view text) {
    span(text, InlineRun{}, 0);
    return std::move(runs_);
  }

 private:
  void emit(std::string_view text, const InlineRun& style) {
    if (text.empty()) return;
    if (!runs_.empty()) {
      InlineRun& last = runs_.back();
      // Neighbours with the same attributes are joined, because the scanner hands over text in
      // pieces: "a\*b" arrives as "a", "*" and "b" and ends as one run.
      if (last.emphasis == style.emphasis && last.strong == style.strong &&
          last.code == style.code && last.link == style.link) {
        last.text.append(text);
        return;
      }
    }
    InlineRun run = style;
    run.text = std::string(text);
    runs_.push_back(std::move(run));
  }

  // The end of a closing delimiter `marker` after `from`, preceded by a non-blank, not
  // escaped; npos when there is none.
  static size_t closing(std::string_view text, size_t from, std::string_view marker) {
    for (size_t i = from; i + marker.size() <= text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
        continue;
      }
      if (text[i] == '`') {  // code spans hide delimiters
        const size_t end = codeSpanEnd(text, i);
        // One before the end, because the loop's own step then lands just after the code span.
        if (end != std::string_view::npos) i = end - 1;
        continue;
      }
      // A mark directly at `from` does not close, so an empty stretch is never styled, and a mark
      // after a blank does not close either.
      if (text.substr(i, marker.size()) == marker && i > from && !isBlank(text[i - 1])) {
        // "**" must not be read as the end of "*".
        if (marker.size() == 1 && i + 1 < text.size() && text[i + 1] == marker[0]) {
          // In "*a**b*" the pair at 2 and 3 is stepped over and the single mark at 5 closes.
          ++i;
          continue;
        }
        return i;
      }
    }
    return std::string_view::npos;
  }

  // The end of the code span opening at `start` (after its closing backticks), or npos.
  static size_t codeSpanEnd(std::string_view text, size_t start) {
    size_t ticks = 0;
    while (start + ticks < text.size() && text[start + ticks] == '`') ++ticks;
    const std::string marker(ticks, '`');
    size_t at = start + ticks;
    while ((at = text.find(marker, at)) != std::string_view::npos) {
      size_t run = 0;
      while (at + run < text.size() && text[at + run] == '`') ++run;
      // Only a run of exactly the opening length closes. In "`a``b`" the run of two at 2 is
      // skipped whole and the single backtick at 5 closes, giving 6.
      if (run == ticks) return at + ticks;
      at += run;
    }
    return std::string_view::npos;
  }

  // "[label](address)" starting at `start`: the label's end and the link's end, or npos.
  static bool linkAt(std::string_view text, size_t start, size_t& labelEnd, size_t& end,
                     std::string& address) {
    // Brackets in the label are balanced, so "[a [b] c](x)" has the label "a [b] c". `labelEnd`,
    // `end` and `address` are meaningful only when the result is true.
    int depth = 0;
    for (size_t i = start; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '[') {
        ++depth;
      } else if (text[i] == ']' && --depth == 0) {
        labelEnd = i;
        break;
      }
    }
    // The parenthesis must follow the label at once: "[a] (b)" stays text.
    if (depth != 0 || labelEnd + 1 >= text.size() || text[labelEnd + 1] != '(') return false;
    size_t i = labelEnd + 2;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const size_t addressStart = i;
    if (i < text.size() && text[i] == '<') {
      const size_t close = text.find('>', i);
      if (close == std::string_view::npos) return false;
      // The form in angle brackets may hold blanks and unpaired parentheses, which the bare form
      // below cannot.
      address = std::string(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      int parens = 0;
      // Paired parentheses belong to the address: in "(a_(b))" the first ")" brings `parens` from
      // 1 back to 0 and the second one ends the address "a_(b)". An empty address is accepted too.
      while (i < text.size() && !isBlank(text[i]) && !(text[i] == ')' && parens == 0)) {
        if (text[i] == '(') ++parens;
        if (text[i] == ')') --parens;
        ++i;
      }
      address = std::string(text.substr(addressStart, i - addressStart));
    }
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {  // a title, not kept
      const size_t close = text.find(text[i], i + 1);
      if (close == std::string_view::npos) return false;
      i = close + 1;
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    }
    // Anything else before the closing parenthesis, such as a second word, refuses the whole link.
    if (i >= text.size() || text[i] != ')') return false;
    end = i + 1;
    return true;
  }

  // Nesting deeper than this reads as plain text, so no input can exhaust the stack.
  static constexpr int kMaxNesting = 16;

  void span(std::string_view text, const InlineRun& style, int depth) {
    if (depth > kMaxNesting) {
      emit(text, style);
      return;
    }
    size_t plainStart = 0;
    size_t i = 0;
    // Emits what lies between `plainStart` and `upTo`. Each branch that takes a construct calls it
    // first and then moves `plainStart` past the construct; otherwise text would be lost or
    // repeated.
    auto flushPlain = [&](size_t upTo) { emit(text.substr(plainStart, upTo - plainStart), style); };
    while (i < text.size()) {
      const char c = text[i];
      // Before a letter, a blank or the end of the text the backslash is kept as an ordinary
      // character.
      if (c == '\\' && i + 1 < text.size() && isAsciiPunctuation(text[i + 1])) {
        flushPlain(i);
        emit(text.substr(i + 1, 1), style);
        i += 2;
        plainStart = i;
        continue;
      }
      if (c == '`') {
        const size_t end = codeSpanEnd(text, i);
        size_t ticks = 0;
        while (i + ticks < text.size() && text[i + ticks] == '`') ++ticks;
        if (end == std::string_view::npos) {
          // The whole run is skipped, so its later backticks are not tried as a shorter opening:
          // "``a`" stays as written.
          i += ticks;
          continue;
        }
        flushPlain(i);
        InlineRun code = style;
        code.code = true;
        // `end` lies after the closing backticks, so their count is taken off: for "`a`" `end` is
        // 3 and one byte from 1 is emitted. The content is not scanned again, so marks and
        // backslashes in it stay literal.
        emit(text.substr(i + ticks, end - ticks - (i + ticks)), code);
        i = end;
        plainStart = i;
        continue;
      }
      // A style that already carries a link takes no second one, so links do not nest and brackets
      // inside a label remain text.
      if (c == '[' && !style.link) {
        size_t labelEnd = 0, end = 0;
        std::string address;
        if (linkAt(text, i, labelEnd, end, address)) {
          flushPlain(i);
          InlineRun linked = style;
          linked.link = std::move(address);
          span(text.substr(i + 1, labelEnd - i - 1), linked, depth + 1);
          i = end;
          plainStart = i;
          continue;
        }
      }
      if (c == '<' && !style.link) {
        const size_t close = text.find('>', i);
        if (close != std::string_view::npos) {
          const std::string_view inner = text.substr(i + 1, close - i - 1);
          const size_t colon = inner.find(':');
          // At least two characters must stand before the colon: "<tel:1>" becomes a link, "<a:b>"
          // stays text.
          bool autolink = colon != std::string_view::npos && colon > 1;
          for (char ch : inner) autolink = autolink && !isBlank(ch) && ch != '<';
          if (autolink) {
            flushPlain(i);
            InlineRun linked = style;
            linked.link = std::string(inner);
            emit(inner, linked);
            i = close + 1;
            plainStart = i;
            continue;
          }
        }
      }
      if ((c == '*' || c == '_') && i + 1 < text.size()) {
        const bool doubled = text[i + 1] == c;
        const std::string_view marker = text.substr(i, doubled ? 2 : 1);
        const size_t innerStart = i + marker.size();
        // An opening mark needs a non-blank after it, which leaves the star in "2 * 3" alone.
        if (innerStart < text.size() && !isBlank(text[innerStart])) {
          const size_t close = closing(text, innerStart, marker);
          if (close != std::string_view::npos) {
            flushPlain(i);
            InlineRun styled = style;
            (doubled ? styled.strong : styled.emphasis) = true;
            span(text.substr(innerStart, close - innerStart), styled, depth + 1);
            i = close + marker.size();
            plainStart = i;
            continue;
          }
        }
      }
      // Moves by one byte even after a failed double mark, so its second half gets a try of its
      // own: "**a*" gives a plain "*" and an emphasised "a".
      ++i;
    }
    flushPlain(text.size());
  }

  std::vector<InlineRun> runs_;
};

}  // namespace

std::optional<std::vector<InlineRun>> readInlineMarkdown(std::string_view text) {
  if (!unicode::isValidUtf8(text)) return std::nullopt;
  return InlineReader().read(text);
}

}  // namespace nimbrel
