#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers for UTF-8 strings. Every function accepts invalid UTF-8 (it reads each maximal
// invalid subpart as U+FFFD) and every text it returns is valid UTF-8.
namespace nimbrel::unicode {

// Each maximal invalid subpart becomes one U+FFFD; valid text comes back unchanged.
std::string sanitizeUtf8(std::string_view text);
bool isValidUtf8(std::string_view text);

// "Characters" are extended grapheme clusters: what a reader sees as one character.
size_t characterCount(std::string_view text);
// Whether characterCount(text) <= n; without the break tables where the bytes or the code
// points are few enough already.
bool hasAtMostCharacters(std::string_view text, size_t n);
std::string prefixCharacters(std::string_view text, size_t n);
// The longest start of sanitizeUtf8(text) with at most `characters` characters and `bytes`
// bytes, cut between characters; a first character longer than `bytes` alone is cut between
// code points. What lies past the byte cap is never looked at.
std::string prefixWithin(std::string_view text, size_t characters, size_t bytes);
std::string suffixCharacters(std::string_view text, size_t n);
std::string dropFirstCharacters(std::string_view text, size_t n);
// The characters of sanitizeUtf8(text), found in one pass: how many there are, and where each
// of the first `keep` ends as a byte offset (the first n characters are the first ends[n - 1]
// bytes).
struct CharacterEnds {
  size_t count = 0;
  std::vector<size_t> ends;
};
CharacterEnds characterEnds(std::string_view text, size_t keep = SIZE_MAX);

// Terminal columns, counted per character: 2 for an East Asian wide or fullwidth character and
// for one shown as an emoji (a joined emoji sequence or a flag is one character), 0 for one made
// only of combining marks, variation selectors, joiners and other invisible code points, else 1.
size_t characterColumns(std::string_view character);
// The columns a text takes on a terminal: the sum over its characters.
size_t columnWidth(std::string_view text);
// The longest start of the text that takes at most `columns` columns; never splits a character.
std::string prefixColumns(std::string_view text, size_t columns);

// Canonical composition (NFC).
std::string nfc(std::string_view text);

// Case-folded search that treats canonically equivalent texts as equal and never matches part of a
// character. An empty needle is never contained.
bool containsCaseInsensitive(std::string_view haystack, std::string_view needle);

// Full Unicode case mapping (one character may become several), independent of the user's locale.
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// White space and line breaks: the code points with the Unicode White_Space property.
bool isWhitespace(char32_t c);
// Without white space and line breaks at both ends.
std::string trimmed(std::string_view text);
// Every run of white space and line breaks becomes one space; nothing at either end.
std::string collapseWhitespace(std::string_view text);

// For text printed to a terminal: drops C0 controls other than line feed and tab, DEL and C1
// controls, so the text cannot start escape sequences, and the bidirectional embeddings,
// overrides and isolates, so it cannot show in another order than it reads.
std::string removeControlCharacters(std::string_view text);

}  // namespace nimbrel::unicode
