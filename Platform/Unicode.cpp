/*
 * Checks, repairs, cuts, measures, folds and searches UTF-8 text by user-perceived characters
 * instead of bytes. Public functions mostly pass their input through validView first, so the code
 * behind it can rely on well-formed sequences and step by decoded lengths. CharacterBoundaries
 * then finds the character ends, with plain byte steps for ASCII, ICU's break iterator for the
 * rest, and code points when ICU is not available. That iterator is shared by a whole thread, so
 * boundary objects that use it must be used one after another. Offsets are byte offsets, except in
 * folded text, which is UTF-16.
 */
#include "Platform/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace nimbrel::unicode {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// ICU takes lengths and offsets as int32_t, so longer texts must not reach it.
constexpr size_t kIcuMaxLength = static_cast<size_t>(std::numeric_limits<int32_t>::max());

// `length` is at least 1 even for invalid input, so a loop that adds it always moves forward.
struct Decoded {
  char32_t codePoint;  // U+FFFD when invalid
  size_t length;       // the whole sequence, or the maximal invalid subpart
  bool valid;
};

// Well-formed byte sequences as listed in the Unicode Standard (table 3-7).
Decoded decodeAt(std::string_view s, size_t i) {
  const auto byteAt = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byteAt(i);
  if (lead < 0x80) return {lead, 1, true};
  size_t trailing = 0;
  char32_t codePoint = 0;
  // These bounds hold for the first trailing byte only, where the lead byte can narrow them; the
  // loop below widens them again after it.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence, so such a byte is an invalid part of its own.
    return {0xFFFD, 1, false};
  }
  for (size_t k = 1; k <= trailing; ++k) {
    // The text ends inside the sequence; the k bytes accepted so far form one invalid part, so E2
    // 82 at the end gives length 2.
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const unsigned char b = byteAt(i + k);
    // The offending byte is not consumed and gets decoded on its own next: E2 41 gives an invalid
    // part of length 1, then "A".
    if (b < low || b > high) return {0xFFFD, k, false};
    // Each trailing byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro sign.
    codePoint = (codePoint << 6) | (b & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  return {codePoint, trailing + 1, true};
}

// Tests eight bytes at once for a set high bit, then goes byte by byte to find the exact spot
// within the word that failed or the short tail. The memcpy makes the read legal at any alignment.
size_t asciiPrefixLength(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool isAscii(std::string_view s) {
  return asciiPrefixLength(s) == s.size();
}

size_t firstInvalidOffset(std::string_view s) {
  size_t i = asciiPrefixLength(s);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      // Jumps over the whole ASCII run, so mixed text is decoded only where it has to be.
      i += asciiPrefixLength(s.substr(i));
      continue;
    }
    const Decoded d = decodeAt(s, i);
    if (!d.valid) return i;
    i += d.length;
  }
  return std::string_view::npos;
}

// The text itself when valid, else its sanitised copy kept in `storage`.
std::string_view validView(std::string_view text, std::string& storage) {
  // The result may point into `text` or into `storage`, so both must outlive it.
  if (firstInvalidOffset(text) == std::string_view::npos) return text;
  storage = sanitizeUtf8(text);
  return storage;
}

// Start of the code point that ends just before `end` in valid UTF-8.
size_t previousCodePointStart(std::string_view s, size_t end) {
  // Needs `end` above 0. Continuation bytes look like 10xxxxxx, so stepping back over them stops
  // at the lead byte.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

icu::BreakIterator* characterBreakIterator() {
  // Creating an iterator is costly, so each thread keeps one. Every CharacterBoundaries in Icu
  // mode sets its own text on it, which takes it away from an earlier one on the same thread. A
  // failed creation is kept as null and is not tried again.
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return iterator.get();
}

// Character boundaries of valid UTF-8, as byte offsets. Pure ASCII needs no tables (only CR LF
// joins); without ICU's break data every code point counts as a character.
class CharacterBoundaries {
 public:
  explicit CharacterBoundaries(std::string_view text) : text_(text) {
    if (isAscii(text) || text.size() > kIcuMaxLength) return;
    // Set before ICU is tried, so that any early return below leaves a mode that works without it;
    // Icu is entered only after every step succeeded.
    mode_ = Mode::CodePoints;
    icu::BreakIterator* iterator = characterBreakIterator();
    if (!iterator) return;
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&utext_, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    // Noted before setText, so the destructor closes the UText even when setText fails.
    utextOpen_ = true;
    iterator->setText(&utext_, status);
    if (U_FAILURE(status)) return;
    iterator_ = iterator;
    mode_ = Mode::Icu;
  }
  ~CharacterBoundaries() {
    if (utextOpen_) utext_close(&utext_);
  }
  // A copy would hold the same open UText and close it a second time.
  CharacterBoundaries(const CharacterBoundaries&) = delete;
  CharacterBoundaries& operator=(const CharacterBoundaries&) = delete;

  // The boundary after the one at `offset` (< size).
  size_t next(size_t offset) const {
    switch (mode_) {
      case Mode::Ascii:
        // In "a\r\nb" the step from offset 1 goes to 3, since CR LF is one character.
        return offset +
               (text_[offset] == '\r' && offset + 1 < text_.size() && text_[offset + 1] == '\n'
                    ? 2
                    : 1);
      case Mode::CodePoints:
        return offset + decodeAt(text_, offset).length;
      case Mode::Icu:
        break;
    }
    const int32_t following = iterator_->following(static_cast<int32_t>(offset));
    // DONE means that no boundary follows, which is taken as the end of the text.
    return following == icu::BreakIterator::DONE ? text_.size() : static_cast<size_t>(following);
  }

  // The boundary before the one at `offset` (> 0).
  size_t previous(size_t offset) const {
    switch (mode_) {
      case Mode::Ascii:
        return offset -
               (offset >= 2 && text_[offset - 2] == '\r' && text_[offset - 1] == '\n' ? 2 : 1);
      case Mode::CodePoints:
        return previousCodePointStart(text_, offset);
      case Mode::Icu:
        break;
    }
    const int32_t preceding = iterator_->preceding(static_cast<int32_t>(offset));
    return preceding == icu::BreakIterator::DONE ? 0 : static_cast<size_t>(preceding);
  }

  // When the text has fewer than `n` characters the result is its size, so callers can pass any
  // count.
  size_t afterFirst(size_t n) const {
    if (mode_ == Mode::Icu) {
      if (n == 0) return 0;
      // The iterator keeps its position between calls, so a walk with next() has to start by going
      // back to the start.
      iterator_->first();
      int32_t boundary = 0;
      for (; n > 0; --n) {
        boundary = iterator_->next();
        if (boundary == icu::BreakIterator::DONE) return text_.size();
      }
      return static_cast<size_t>(boundary);
    }
    size_t offset = 0;
    for (; n > 0 && offset < text_.size(); --n) offset = next(offset);
    return offset;
  }

  // Walks back from the end, so its cost depends on `n` and not on the length of the text; it
  // gives 0 when there are fewer characters.
  size_t beforeLast(size_t n) const {
    size_t offset = text_.size();
    for (; n > 0 && offset > 0; --n) offset = previous(offset);
    return offset;
  }

  // Every boundary after the start, walked in order (which ICU does faster than one jump each).
  std::vector<size_t> ends() const {
    std::vector<size_t> out;
    if (mode_ != Mode::Icu) {
      // For "a\r\nb" this gives 1, 3 and 4; the last entry is the size, and empty text gives no
      // entry.
      for (size_t offset = 0; offset < text_.size();) out.push_back(offset = next(offset));
      return out;
    }
    iterator_->first();
    for (int32_t b = iterator_->next(); b != icu::BreakIterator::DONE; b = iterator_->next()) {
      out.push_back(static_cast<size_t>(b));
    }
    return out;
  }

  size_t count() const {
    size_t characters = 0;
    if (mode_ == Mode::Icu) {
      iterator_->first();
      while (iterator_->next() != icu::BreakIterator::DONE) ++characters;
      return characters;
    }
    for (size_t offset = 0; offset < text_.size(); offset = next(offset)) ++characters;
    return characters;
  }

 private:
  enum class Mode { Ascii, CodePoints, Icu };
  std::string_view text_;
  Mode mode_ = Mode::Ascii;
  icu::BreakIterator* iterator_ = nullptr;
  UText utext_ = UTEXT_INITIALIZER;
  bool utextOpen_ = false;
};

// The cast needs a size of at most kIcuMaxLength; mapCase and nfc check it before they call this.
icu::StringPiece piece(std::string_view s) {
  return icu::StringPiece(s.data(), static_cast<int32_t>(s.size()));
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

using Utf8CaseMapping = void (*)(const char*, uint32_t, icu::StringPiece, icu::ByteSink&,
                                 icu::Edits*, UErrorCode&);

// `ascii` must agree with `mapping` on ASCII letters, as it replaces it when the text is pure
// ASCII. When ICU fails, the valid text comes back with its case unchanged.
std::string mapCase(std::string_view text, Utf8CaseMapping mapping, char (*ascii)(char)) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  if (isAscii(s) || s.size() > kIcuMaxLength) {
    std::string out(s);
    for (char& c : out) c = ascii(c);
    return out;
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  UErrorCode status = U_ZERO_ERROR;
  mapping("", 0, piece(s), sink, nullptr, status);  // "" is the root locale
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// Case-folded, fully decomposed text, with a mark at every offset where a character of the
// original text starts or ends.
struct FoldedText {
  icu::UnicodeString text;
  std::vector<bool> boundary;
};

// Each character is folded alone, so that its ends are known in the folded text. "É" becomes "e"
// and U+0301 with the marks true, false, true, so a match of "e" alone would end at an unmarked
// offset. `boundary` has one element more than the text has UTF-16 units.
FoldedText foldByCharacter(std::string_view valid) {
  FoldedText folded;
  folded.boundary.push_back(true);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  CharacterBoundaries boundaries(valid);
  for (size_t start = 0; start < valid.size();) {
    const size_t end = boundaries.next(start);
    const std::string_view character = valid.substr(start, end - start);
    // A single byte in valid UTF-8 is ASCII and needs no normalizing. CR LF has two bytes and
    // takes the other branch.
    if (character.size() == 1) {
      folded.text.append(static_cast<char16_t>(asciiLower(character[0])));
    } else {
      icu::UnicodeString piece16 = icu::UnicodeString::fromUTF8(piece(character));
      if (nfd && U_SUCCESS(status)) {
        piece16 = nfd->normalize(piece16, status);
        piece16.foldCase(U_FOLD_CASE_DEFAULT);
        // Folding can produce composed characters or marks in another order, so the text is
        // decomposed again to make equal texts compare equal.
        piece16 = nfd->normalize(piece16, status);
      } else {
        piece16.foldCase(U_FOLD_CASE_DEFAULT);
      }
      folded.text.append(piece16);
    }
    // New offsets inside the character start as false and only the last becomes true.
    folded.boundary.resize(static_cast<size_t>(folded.text.length()) + 1, false);
    folded.boundary.back() = true;
    start = end;
  }
  return folded;
}

// Both texts must be ASCII. A match may not start or end between CR and LF, which are one
// character: "\n" is not found in "a\r\nb".
bool asciiContainsCaseInsensitive(std::string_view haystack, std::string_view needle) {
  const auto splitsLineBreak = [&](size_t offset) {
    return offset > 0 && offset < haystack.size() && haystack[offset - 1] == '\r' &&
           haystack[offset] == '\n';
  };
  // Written as a sum, because the difference of the sizes would wrap around when the needle is the
  // longer one.
  for (size_t start = 0; start + needle.size() <= haystack.size(); ++start) {
    size_t k = 0;
    while (k < needle.size() && asciiLower(haystack[start + k]) == asciiLower(needle[k])) ++k;
    if (k == needle.size() && !splitsLineBreak(start) && !splitsLineBreak(start + k)) return true;
  }
  return false;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  return firstInvalidOffset(text) == std::string_view::npos;
}

std::string sanitizeUtf8(std::string_view text) {
  size_t i = firstInvalidOffset(text);
  if (i == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, i));
  // Only a first guess: a replacement takes three bytes and may stand for a single one, so the
  // string can still grow.
  out.reserve(text.size() + 16);
  while (i < text.size()) {
    const Decoded d = decodeAt(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.length));
    } else {
      // One replacement stands for one whole invalid part: "a", E2 82, "b" gives "a", U+FFFD, "b".
      out.append(kReplacement);
    }
    i += d.length;
  }
  return out;
}

size_t characterCount(std::string_view text) {
  std::string storage;
  return CharacterBoundaries(validView(text, storage)).count();
}

bool hasAtMostCharacters(std::string_view text, size_t n) {
  // Every character takes a byte or more, and in valid text a code point or more.
  if (text.size() <= n) return true;
  // The tests go from cheap to costly. For "e" with U+0301 and n = 1 there are three bytes and two
  // code points, so only the full count finds the one character. Counting lead bytes is right only
  // for valid text, hence the check.
  if (firstInvalidOffset(text) == std::string_view::npos) {
    size_t codePoints = 0;
    for (const char byte : text) codePoints += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    if (codePoints <= n) return true;
  }
  return characterCount(text) <= n;
}

std::string prefixCharacters(std::string_view text, size_t n) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  // The view may look into the local `storage`, so a copy is returned.
  return std::string(s.substr(0, CharacterBoundaries(s).afterFirst(n)));
}

std::string prefixWithin(std::string_view text, size_t characters, size_t bytes) {
  // Characters end no later than their bytes, and a replacement character takes at most four
  // bytes for each byte it stands for.
  const size_t wanted = std::min(text.size(), bytes * 4);
  std::string kept = sanitizeUtf8(text.substr(0, wanted));
  const CharacterEnds ends = characterEnds(kept, characters);
  size_t keep = 0;
  for (size_t end : ends.ends) {
    // The ends rise, so the first one beyond the limit settles the result.
    if (end > bytes) break;
    keep = end;
  }
  // The first character alone is longer than `bytes`, so it is cut between its code points. With
  // "e" and two U+0301 (five bytes) and a limit of 4, the byte at 4 is a continuation and the one
  // at 3 is a lead byte, so three bytes stay. With `characters` 0 there are no ends and the result
  // is empty.
  if (keep == 0 && !ends.ends.empty()) {
    keep = std::min(kept.size(), bytes);
    while (keep > 0 && (static_cast<unsigned char>(kept[keep]) & 0xC0) == 0x80) --keep;
  }
  kept.resize(keep);
  return kept;
}

std::string suffixCharacters(std::string_view text, size_t n) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  return std::string(s.substr(CharacterBoundaries(s).beforeLast(n)));
}

std::string dropFirstCharacters(std::string_view text, size_t n) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  return std::string(s.substr(CharacterBoundaries(s).afterFirst(n)));
}

// Gives 0, 1 or 2 for the whole character, however many code points it has: one wide code point
// makes it 2, otherwise one visible code point makes it 1. A lone combining mark gives 0.
size_t characterColumns(std::string_view character) {
  bool visible = false;
  bool wide = false;
  bool previousIsEmoji = false;
  for (size_t i = 0; i < character.size();) {
    const Decoded d = decodeAt(character, i);
    i += d.length;
    const char32_t c = d.codePoint;
    if (c < 0x80) {
      visible = visible || (c >= 0x20 && c != 0x7F);
      // Digits, '#' and '*' start keycap emoji.
      previousIsEmoji = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI);
      continue;
    }
    const auto u = static_cast<UChar32>(c);
    const auto eastAsian = u_getIntPropertyValue(u, UCHAR_EAST_ASIAN_WIDTH);
    // U+FE0F asks for the emoji form of the code point before it: U+2764 alone takes one column,
    // U+2764 U+FE0F two.
    if (eastAsian == U_EA_WIDE || eastAsian == U_EA_FULLWIDTH ||
        u_hasBinaryProperty(u, UCHAR_EMOJI_PRESENTATION) || (c == 0xFE0F && previousIsEmoji)) {
      wide = true;
    }
    const auto category = u_charType(u);
    // The two ranges hold Hangul vowels and final consonants, which are letters by category but
    // are drawn into the syllable that the leading consonant began.
    const bool invisible = category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK ||
                           category == U_FORMAT_CHAR || category == U_CONTROL_CHAR ||
                           u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
                           (c >= 0x1160 && c <= 0x11FF) || (c >= 0xD7B0 && c <= 0xD7FF);
    visible = visible || !invisible;
    previousIsEmoji = u_hasBinaryProperty(u, UCHAR_EMOJI);
  }
  if (wide) return 2;
  return visible ? 1 : 0;
}

size_t columnWidth(std::string_view text) {
  if (isAscii(text)) return text.size();
  std::string storage;
  const std::string_view s = validView(text, storage);
  size_t columns = 0, start = 0;
  for (const size_t end : CharacterBoundaries(s).ends()) {
    // Added up by character and not by code point, so an emoji joined from several others counts
    // as two columns, not two for each part.
    columns += characterColumns(s.substr(start, end - start));
    start = end;
  }
  return columns;
}

std::string prefixColumns(std::string_view text, size_t columns) {
  if (isAscii(text)) return std::string(text.substr(0, std::min(columns, text.size())));
  std::string storage;
  const std::string_view s = validView(text, storage);
  size_t used = 0, start = 0;
  for (const size_t end : CharacterBoundaries(s).ends()) {
    used += characterColumns(s.substr(start, end - start));
    // A wide character that crosses the limit is left out whole, so the result can be a column
    // short: 3 columns of two wide characters keep one. Characters of no width after the last that
    // fits are kept.
    if (used > columns) break;
    start = end;
  }
  return std::string(s.substr(0, start));
}

// The grapheme break class of a code point, ASCII without a lookup.
int32_t graphemeBreakClass(char32_t c) {
  if (c >= 0x80)
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_GRAPHEME_CLUSTER_BREAK);
  if (c == '\r') return U_GCB_CR;
  if (c == '\n') return U_GCB_LF;
  return c < 0x20 || c == 0x7F ? U_GCB_CONTROL : U_GCB_OTHER;
}

// Whether every rule breaks between two code points of these classes, whatever surrounds them:
// around controls (but CR LF), and between two of class Other (the rules that join such code
// points need a joiner, a linker or a mark between them). No rule looks across such a break.
bool isSureBreak(int32_t before, int32_t after) {
  // Must come before the test for controls, which would break CR LF apart.
  if (before == U_GCB_CR && after == U_GCB_LF) return false;
  auto isControl = [](int32_t c) { return c == U_GCB_CONTROL || c == U_GCB_CR || c == U_GCB_LF; };
  if (isControl(before) || isControl(after)) return true;
  return before == U_GCB_OTHER && after == U_GCB_OTHER;
}

// Only the stretches between sure breaks that hold more than one code point need ICU, each alone.
CharacterEnds characterEnds(std::string_view text, size_t keep) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  CharacterEnds result;
  // `count` goes on past `keep`, so it is the total number of characters while `ends` holds the
  // first `keep` at most.
  auto add = [&](size_t end) {
    if (result.count++ < keep) result.ends.push_back(end);
  };
  size_t stretchStart = 0;
  size_t codePoints = 0;
  auto closeStretch = [&](size_t end) {
    if (codePoints == 1) {
      add(end);
    } else {
      // The ends found here are relative to the stretch, so its start is added. In "abe" with
      // U+0301 the sure breaks are at 1 and 2; the stretch from 2 has one end at 3, which is
      // recorded as 5.
      for (size_t e : CharacterBoundaries(s.substr(stretchStart, end - stretchStart)).ends()) {
        add(stretchStart + e);
      }
    }
    stretchStart = end;
    codePoints = 0;
  };
  int32_t previous = U_GCB_CONTROL;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    const int32_t current = graphemeBreakClass(d.codePoint);
    // At offset 0 there is no stretch to close yet, so the first value of `previous` is not looked
    // at.
    if (i > 0 && isSureBreak(previous, current)) closeStretch(i);
    ++codePoints;
    previous = current;
    i += d.length;
  }
  // The last stretch has no break after it to close it; empty text has none and gives a count of
  // 0.
  if (stretchStart < s.size()) closeStretch(s.size());
  return result;
}

std::string nfc(std::string_view text) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  if (isAscii(s) || s.size() > kIcuMaxLength) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(s);
  if (normalizer->isNormalizedUTF8(piece(s), status) && U_SUCCESS(status)) return std::string(s);
  // A failure of the check above must not stop the normalizing, as ICU functions do nothing when
  // handed a failed status.
  status = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  normalizer->normalizeUTF8(0, piece(s), sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

bool containsCaseInsensitive(std::string_view haystack, std::string_view needle) {
  std::string haystackStorage;
  std::string needleStorage;
  const std::string_view h = validView(haystack, haystackStorage);
  const std::string_view n = validView(needle, needleStorage);
  // An empty needle is found nowhere, unlike with std::string_view::find.
  if (n.empty()) return false;
  if (isAscii(h) && isAscii(n)) return asciiContainsCaseInsensitive(h, n);

  // One non-ASCII text is enough to fold both, because they can only be compared in the same form.
  const FoldedText foldedHaystack = foldByCharacter(h);
  const icu::UnicodeString foldedNeedle = foldByCharacter(n).text;
  const int32_t length = foldedNeedle.length();
  if (length == 0) return false;
  // Goes on one unit after a rejected match, so overlapping ones are tried as well.
  for (int32_t at = foldedHaystack.text.indexOf(foldedNeedle); at >= 0;
       at = foldedHaystack.text.indexOf(foldedNeedle, at + 1)) {
    // Both ends must fall on character ends of the haystack, so "e" is not found in "é" while "É"
    // is. `at + length` is at most the text's length, which still has a mark.
    if (foldedHaystack.boundary[static_cast<size_t>(at)] &&
        foldedHaystack.boundary[static_cast<size_t>(at + length)]) {
      return true;
    }
  }
  return false;
}

std::string lowercased(std::string_view text) {
  return mapCase(text, &icu::CaseMap::utf8ToLower, asciiLower);
}

// The length can change: "ß" becomes "SS".
std::string uppercased(std::string_view text) {
  return mapCase(text, &icu::CaseMap::utf8ToUpper, asciiUpper);
}

bool isWhitespace(char32_t c) {
  // The range from tab to CR also covers line feed, vertical tab and form feed.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return c <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string trimmed(std::string_view text) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  size_t start = 0;
  while (start < s.size()) {
    const Decoded d = decodeAt(s, start);
    if (!isWhitespace(d.codePoint)) break;
    start += d.length;
  }
  size_t end = s.size();
  // For text of nothing but whitespace `start` is already the size, so the loop does not run and
  // the result is empty. The condition also keeps `end` above 0 for previousCodePointStart.
  while (end > start) {
    const size_t last = previousCodePointStart(s, end);
    if (!isWhitespace(decodeAt(s, last).codePoint)) break;
    end = last;
  }
  return std::string(s.substr(start, end - start));
}

std::string collapseWhitespace(std::string_view text) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  std::string out;
  out.reserve(s.size());
  bool spacePending = false;
  for (size_t i = 0; i < s.size();) {
    const Decoded d = decodeAt(s, i);
    if (isWhitespace(d.codePoint)) {
      // Whitespace is only remembered here and written before the next visible text, so none is
      // left at either end: "  a \n b " gives "a b".
      spacePending = !out.empty();
    } else {
      if (spacePending) out.push_back(' ');
      spacePending = false;
      out.append(s.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string removeControlCharacters(std::string_view text) {
  std::string storage;
  const std::string_view s = validView(text, storage);
  // In valid UTF-8, C1 controls are C2 80 ... C2 9F; every other control is a single byte.
  // Bidirectional embeddings and overrides (U+202A to U+202E, E2 80 AA ... AE) and isolates
  // (U+2066 to U+2069, E2 81 A6 ... A9) would let text show in another order than it reads.
  const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto controlLength = [&](size_t i) -> size_t {
    const auto b = byteAt(i);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return 1;
    // Valid text has 80 or more after C2, so only the upper limit is tested; C2 A0, the no-break
    // space, stays.
    if (b == 0xC2 && i + 1 < s.size() && byteAt(i + 1) <= 0x9F) return 2;
    if (b == 0xE2 && i + 2 < s.size()) {
      const auto second = byteAt(i + 1);
      const auto third = byteAt(i + 2);
      if (second == 0x80 && third >= 0xAA && third <= 0xAE) return 3;
      if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 3;
    }
    return 0;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Whole sequences are skipped, so the result stays valid UTF-8. Other bytes are copied singly,
    // which is fine because a continuation byte is never below 0x20, 7F, C2 or E2 and so cannot be
    // taken for the start of a control.
    if (const size_t skip = controlLength(i)) {
      i += skip;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace nimbrel::unicode
