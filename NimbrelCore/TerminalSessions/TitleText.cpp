/*
 * Cuts UTF-8 text at white space, line breaks and slashes, working on views of the caller's text
 * until a public function copies the result into a string. Forward scans step by decodeAt; the
 * backward scan in trimmed steps by startBefore, which checks its guess against decodeAt. Clipping
 * takes one line first and trims it afterwards, so its space test needs no line breaks.
 */
#include "NimbrelCore/TerminalSessions/TitleText.hpp"

#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::title_text {
namespace {

// Unicode category Zs.
bool isSpaceSeparator(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isPromptSpace(char32_t c) {
  return isSpaceSeparator(c) || isLineBreak(c) || c == 0x09;
}

bool isClipSpace(char32_t c) {
  return isSpaceSeparator(c) || c == 0x09;
}

// The code point at `at` and its length in bytes; an invalid sequence reads as one byte that
// is never a space.
std::pair<char32_t, size_t> decodeAt(std::string_view text, size_t at) {
  // Plain char may be signed, which would make bytes from 0x80 up compare as negative and pass for
  // ASCII.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // A stray continuation byte or a sequence cut off by the end advances one byte, so scans keep
  // moving and never read past the text.
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  // Keeps the lead's payload bits: for E2 80 A6 the mask is 0x0F, leaving 2, and the loop builds
  // 0x2026.
  char32_t c = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (byte(at + i) & 0x3F);
  }
  return {c, length};
}

// The start of the code point that ends just before `end`.
size_t startBefore(std::string_view text, size_t end) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  // After "a" and a stray 0x80 the walk stops at "a", which decodes to one byte, not two, so the
  // last byte stands alone.
  if (decodeAt(text, start).second != end - start) return end - 1;
  return start;
}

template <class Test>
std::string_view trimmed(std::string_view text, Test isSpace) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    auto [c, length] = decodeAt(text, begin);
    if (!isSpace(c)) break;
    begin += length;
  }
  while (end > begin) {
    const size_t start = startBefore(text, end);
    if (!isSpace(decodeAt(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view firstLine(std::string_view text) {
  size_t at = 0, begin = std::string_view::npos;
  while (at < text.size()) {
    auto [c, length] = decodeAt(text, at);
    if (isLineBreak(c)) {
      // Leading breaks are skipped, but a line of spaces counts as the first line.
      if (begin != std::string_view::npos) return text.substr(begin, at - begin);
    } else if (begin == std::string_view::npos) {
      begin = at;
    }
    at += length;
  }
  return begin == std::string_view::npos ? std::string_view() : text.substr(begin);
}

}  // namespace

std::string trimmedPrompt(std::string_view text) {
  return std::string(trimmed(text, isPromptSpace));
}

std::string clipped(std::string_view text, size_t count) {
  const std::string_view line = trimmed(firstLine(text), isClipSpace);
  if (unicode::hasAtMostCharacters(line, count)) return std::string(line);
  // Without this, count - 1 would wrap around.
  if (count == 0) return {};
  return unicode::prefixCharacters(line, count - 1) + "\u2026";
}

std::string lastPathComponent(std::string_view path) {
  if (path.empty()) return {};
  // Keeps one slash, so "///" still gives "/".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  if (end == 1 && path[0] == '/') return "/";
  const size_t slash = path.substr(0, end).rfind('/');
  return std::string(path.substr(slash == std::string_view::npos ? 0 : slash + 1,
                                 end - (slash == std::string_view::npos ? 0 : slash + 1)));
}

}  // namespace nimbrel::title_text

namespace nimbrel {

std::string TerminalSessionIndex::clip(std::string_view text, size_t count) {
  return title_text::clipped(text, count);
}

}  // namespace nimbrel
