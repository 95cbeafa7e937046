/*
 * Trims text by decoding it as UTF-8 and putting each code point to a character test. The results
 * are views into the caller's text, which must outlive them.
 */
#include "NimbrelProtocol/Api/TextEdges.hpp"

#include <cstddef>

namespace nimbrel::textEdges {
namespace {

// Decodes one code point at `at`; an invalid sequence reads as one byte of U+FFFD.
char32_t decode(std::string_view text, size_t at, size_t& length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // Stays 1 on every invalid path, so callers step over one bad byte and decode afresh from the
  // next.
  length = 1;
  if (lead < 0x80) return lead;
  size_t extra = 0;
  char32_t value = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    return 0xFFFD;
  }
  // Keeps the loop below from reading past the end when a sequence is cut short.
  if (at + extra >= text.size()) return 0xFFFD;
  for (size_t i = 1; i <= extra; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0xFFFD;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  // Indexed by the number of extra bytes, to refuse overlong forms: C0 A0 decodes to 0x20, below
  // 0x80, so it does not pass for a space.
  static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
  if (value < smallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return 0xFFFD;
  length = extra + 1;
  return value;
}

}  // namespace

bool isBlankOrTab(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimEnd(std::string_view text, CharacterTest isTrimmed) {
  size_t end = 0;
  for (size_t at = 0; at < text.size();) {
    size_t length = 1;
    const char32_t c = decode(text, at, length);
    at += length;
    // `end` moves only past kept characters, so inner blanks survive: "a b " sets it to 1, then 3.
    // Text that is trimmed entirely leaves 0.
    if (!isTrimmed(c)) end = at;
  }
  return text.substr(0, end);
}

std::string_view trimStart(std::string_view text, CharacterTest isTrimmed) {
  size_t start = 0;
  while (start < text.size()) {
    size_t length = 1;
    if (!isTrimmed(decode(text, start, length))) break;
    start += length;
  }
  return text.substr(start);
}

std::string_view trim(std::string_view text, CharacterTest isTrimmed) {
  return trimEnd(trimStart(text, isTrimmed), isTrimmed);
}

}  // namespace nimbrel::textEdges
