/*
 * Pins the text functions to exact results on hand-written tables, then to each other and to ICU
 * on generated strings. The tables give input beside expected output, with invalid bytes written
 * as hex escapes and their replacement as kFFFD. The generated tests need no expected text: they
 * hold relations instead, such as a prefix plus the rest giving back the sanitised input. Sizes
 * and offsets refer to that sanitised text, so an invalid byte can make them larger than in the
 * input.
 */
#include "Platform/Unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace nimbrel::unicode::unicode_test {
namespace {

// A std::string rather than a literal, so that the tables can join it to literals with +. It takes
// three bytes in UTF-8, which the offsets checked further down depend on.
const std::string kFFFD = "\uFFFD";
// Seven code points, four people held together by three joiners: 4 * 4 + 3 * 3 = 25 bytes that
// must count as one character.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
const std::string kGermany = "\U0001F1E9\U0001F1EA";
// Placed after kGermany it gives the indicators D E F R. The middle pair E F looks like a flag
// too, but it belongs to two different characters.
const std::string kFrance = "\U0001F1EB\U0001F1F7";
const std::string kThumbsUpMedium = "\U0001F44D\U0001F3FD";

// A row whose expected text equals its input also claims that the input is valid UTF-8.
struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(UnicodeTest, SanitizeReplacesEachMaximalInvalidSubpart) {
  // One U+FFFD stands for the longest start of a sequence that could still have become valid. E2
  // 82 only lacks its last byte and gives one, while E0 80 AF gives three, because 80 can't follow
  // E0. Literals are split where the next letter is a hex digit: "\x80b" would be read as a single
  // escape. Inputs with a NUL carry their length, or they would end at it.
  const std::vector<SanitizeCase> cases = {
      {"empty", "", ""},
      {"ascii with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"valid of every length", "a\u00E9\u20AC\U0001F600", "a\u00E9\u20AC\U0001F600"},
      {"replacement character itself", kFFFD, kFFFD},
      {"highest code point", "\U0010FFFF", "\U0010FFFF"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + kFFFD + "b"},
      {"two continuations", "\x80\xBF", kFFFD + kFFFD},
      {"bytes never used", "\xC0\xC1\xF5\xFF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"overlong slash, two bytes", "\xC0\xAF", kFFFD + kFFFD},
      {"overlong slash, three bytes", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
      {"overlong, four bytes", "\xF0\x80\x80\xAF", kFFFD + kFFFD + kFFFD + kFFFD},
      {"high surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"surrogate pair encoded separately", "\xED\xA0\xBD\xED\xB8\x80",
       std::string() + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD + kFFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"truncated two-byte at end", "ab\xC3", "ab" + kFFFD},
      {"truncated three-byte at end", "ab\xE2\x82", "ab" + kFFFD},
      {"truncated four-byte at end", "\xF0\x9F\x98", kFFFD},
      {"truncated sequence before ascii",
       "\xE2\x82"
       "x",
       kFFFD + "x"},
      {"truncated sequence before lead", "\xF0\x9F\xC3\xA9", kFFFD + "\u00E9"},
      // The Unicode Standard's own example of U+FFFD substitution.
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sanitizeUtf8(c.input), c.expected);
    // Sanitising must change a text exactly when it is invalid. The replacement character itself
    // passes through and counts as valid.
    EXPECT_EQ(isValidUtf8(c.input), c.input == c.expected);
  }
}

// Random byte strings, weighted towards the bytes that make UTF-8 tricky, sanitised both by us
// and by ICU's converter, which follows the same recommended practice.
std::vector<std::string> randomByteStrings() {
  // Besides plain letters these are mostly the edges of the UTF-8 ranges. After F0 the second byte
  // must be at least 90, after F4 at most 8F, after E0 at least A0 and after ED at most 9F. CC
  // leads into combining marks, and CR and LF can meet as a pair.
  const std::vector<unsigned char> alphabet = {'a',  '\r', '\n', 0x00, 0x7F, 0x80, 0x8F, 0x90,
                                               0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xCC, 0xDF, 0xE0,
                                               0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  // The fixed seed makes each call return the same strings, so a failure can be repeated and both
  // tests below see the same input.
  std::mt19937 random(20240611);
  // Both bounds are inclusive, hence the minus one. The lengths below can be 0, so empty strings
  // occur too.
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<size_t> length(0, 12);
  std::vector<std::string> strings;
  for (int i = 0; i < 10000; ++i) {
    std::string s;
    for (size_t n = length(random); n > 0; --n)
      s.push_back(static_cast<char>(alphabet[pick(random)]));
    strings.push_back(std::move(s));
  }
  return strings;
}

TEST(UnicodeTest, SanitizeAgreesWithIcuOnRandomBytes) {
  for (const std::string& s : randomByteStrings()) {
    std::string viaIcu;
    // ICU puts U+FFFD in place of ill-formed bytes while converting to UTF-16. toUTF8String
    // appends to its argument, so viaIcu has to start empty for each string.
    icu::UnicodeString::fromUTF8(s).toUTF8String(viaIcu);
    ASSERT_EQ(sanitizeUtf8(s), viaIcu) << testing::PrintToString(s);
  }
}

TEST(UnicodeTest, EveryFunctionTurnsRandomBytesIntoValidText) {
  for (const std::string& s : randomByteStrings()) {
    SCOPED_TRACE(testing::PrintToString(s));
    const std::string clean = sanitizeUtf8(s);
    const size_t count = characterCount(s);
    // With count among the cuts, the whole text is taken once. Short strings are also cut beyond
    // their end: with two characters and n = 3 the prefix is everything and the rest is empty.
    for (size_t n : {size_t{0}, size_t{1}, size_t{3}, count}) {
      const std::string prefix = prefixCharacters(s, n);
      const std::string rest = dropFirstCharacters(s, n);
      ASSERT_EQ(prefix + rest, clean);
      ASSERT_EQ(characterCount(prefix), std::min(n, count));
      // The inner min keeps the unsigned subtraction from wrapping: for count 2 and n 3 it drops 2
      // - 2 = 0 characters, not a huge number.
      ASSERT_EQ(suffixCharacters(s, n), dropFirstCharacters(s, count - std::min(n, count)));
    }
    for (const std::string& out : {nfc(s), lowercased(s), uppercased(s), trimmed(s),
                                   collapseWhitespace(s), removeControlCharacters(s)}) {
      ASSERT_TRUE(isValidUtf8(out));
    }
    // The answers don't matter here, only that the search copes with arbitrary bytes, first as the
    // haystack and then as the needle.
    containsCaseInsensitive(s, "a\u0301");
    containsCaseInsensitive("A\u00E1", s);
  }
}

TEST(UnicodeTest, CharacterEndsAgreeWithCuttingOnMixedText) {
  // Pieces that join or stay apart depending on their neighbours: CR with LF, a mark with what
  // precedes it, U+0600 with what follows it, two regional indicators, two jamo. The character
  // count therefore can't be worked out from the number of pieces.
  const std::vector<std::string> pieces{
      "a",          "Z",      " ",      "\r",     "\n",     "\u0301", "\u200D", "\U0001F600",
      "\U0001F1E9", "\u0600", "\u1100", "\u1161", "\u00e9", "\u4e2d", "\xff",   "\u0915\u094D"};
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string s;
    for (int i = 0; i < 30; ++i) s += pieces[random() % pieces.size()];
    SCOPED_TRACE(testing::PrintToString(s));
    const auto ends = characterEnds(s).ends;
    ASSERT_EQ(ends.size(), characterCount(s));
    for (size_t k = 1; k <= ends.size(); ++k) {
      // ends[k - 1] is the byte offset just after the k-th character of the cleaned text, where
      // the piece "\xff" fills three bytes. There is no entry for zero characters, so k starts at
      // 1.
      ASSERT_EQ(prefixCharacters(s, k).size(), ends[k - 1]) << k;
    }
  }
}

struct CountCase {
  const char* name;
  std::string text;
  size_t characters;
};

TEST(UnicodeTest, CountsUserPerceivedCharacters) {
  const std::vector<CountCase> cases = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"precomposed", "caf\u00E9", 4},
      {"combining acute", "cafe\u0301", 4},
      {"two combining marks", "a\u0323\u0302", 1},
      {"family (ZWJ sequence)", kFamily, 1},
      {"skin tone", kThumbsUpMedium, 1},
      {"two flags", kGermany + kFrance, 2},
      {"odd regional indicator", kGermany + "\U0001F1EB", 2},
      {"CR LF", "\r\n", 1},
      {"CR LF between letters", "a\r\nb", 3},
      {"LF CR", "\n\r", 2},
      {"CR LF after non-ascii", "\u00E9\r\n", 2},
      {"hangul jamo", "\u1100\u1161\u11A8", 1},
      {"lone continuation",
       "a\x80"
       "b",
       3},
      {"truncated at end", "ab\xE2\x82", 3},
      {"combining mark after invalid byte", "\xFF\u0301", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(characterCount(c.text), c.characters);
    // Tests the limit just below, at and just above the count: for 3 characters, 2 must fail while
    // 3 and 4 pass. An empty text starts at 0, since 0 - 1 would wrap.
    for (size_t n = c.characters > 0 ? c.characters - 1 : 0; n <= c.characters + 1; ++n) {
      EXPECT_EQ(hasAtMostCharacters(c.text, n), c.characters <= n) << n;
    }
  }
}

// The same n is used for both cuts, so prefix and suffix overlap or leave a gap, depending on the
// length of the text.
struct CutCase {
  const char* name;
  std::string text;
  size_t n;
  std::string prefix;
  std::string suffix;
};

TEST(UnicodeTest, CutsWholeCharacters) {
  const std::vector<CutCase> cases = {
      {"zero", "abc", 0, "", ""},
      {"more than there are", "ab", 5, "ab", "ab"},
      {"ascii", "abcd", 2, "ab", "cd"},
      {"combining mark", "e\u0301xe\u0301", 1, "e\u0301", "e\u0301"},
      {"family", kFamily + "ab" + kFamily, 1, kFamily, kFamily},
      {"flags", kGermany + kFrance + kGermany, 2, kGermany + kFrance, kFrance + kGermany},
      {"CR LF", "\r\nx\r\n", 1, "\r\n", "\r\n"},
      {"skin tone", kThumbsUpMedium + "x" + kThumbsUpMedium, 2, kThumbsUpMedium + "x",
       "x" + kThumbsUpMedium},
      {"invalid bytes",
       "\xC3"
       "abc\xE2\x82",
       2, kFFFD + "a", "c" + kFFFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prefixCharacters(c.text, c.n), c.prefix);
    EXPECT_EQ(suffixCharacters(c.text, c.n), c.suffix);
  }
  // Dropping counts whole characters as well: the 25-byte family or a CR LF goes as one, and
  // asking for more than there are leaves nothing.
  EXPECT_EQ(dropFirstCharacters(kFamily + "x" + kGermany, 1), "x" + kGermany);
  EXPECT_EQ(dropFirstCharacters("\r\nab", 1), "ab");
  EXPECT_EQ(dropFirstCharacters("ab", 3), "");
}

TEST(UnicodeTest, CutsLongMixedTextConsistently) {
  std::string text;
  // Each repeat adds five characters: the letter, the family, the accented e, the line break and
  // the flag. 500 repeats make 2500.
  for (int i = 0; i < 500; ++i) text += "a" + kFamily + "e\u0301\r\n" + kGermany;
  EXPECT_EQ(characterCount(text), 2500u);
  // 1002 is 200 whole repeats plus two, so the prefix must end in the letter and the family. The
  // remaining 2500 - 1002 = 1498 characters are the suffix compared below.
  const std::string prefix = prefixCharacters(text, 1002);
  EXPECT_EQ(prefix.substr(prefix.size() - 1 - kFamily.size()), "a" + kFamily);
  EXPECT_EQ(prefix + dropFirstCharacters(text, 1002), text);
  EXPECT_EQ(suffixCharacters(text, 1498), dropFirstCharacters(text, 1002));

  const auto ends = characterEnds(text).ends;
  ASSERT_EQ(ends.size(), 2500u);
  EXPECT_EQ(ends.back(), text.size());
  EXPECT_EQ(text.substr(0, ends[1001]), prefix);
  const std::string invalid = std::string("ab\xff") + "c";
  // The invalid byte grows to three bytes: a ends at 1, b at 2, the replacement at 5 and c at 6.
  EXPECT_EQ(characterEnds(invalid).ends, (std::vector<size_t>{1, 2, 5, 6}));  // the cleaned text
  EXPECT_TRUE(characterEnds("").ends.empty());
  // The limit shortens only the list of ends; count still covers the whole text.
  const auto firstTen = characterEnds(text, 10);
  EXPECT_EQ(firstTen.count, 2500u);
  EXPECT_EQ(firstTen.ends, std::vector<size_t>(ends.begin(), ends.begin() + 10));
}

TEST(UnicodeTest, NfcComposesDecomposedText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"cafe\u0301", "caf\u00E9"},
      {"A\u030Angstr\u00F6m", "\u00C5ngstr\u00F6m"},
      {"\u212B", "\u00C5"},         // Angstrom sign is a singleton
      {"a\u0302\u0323", "\u1EAD"},  // marks in non-canonical order
      {"a\u0323\u0302", "\u1EAD"},
      {"\u1100\u1161\u11A8", "\uAC01"},  // conjoining jamo
      {"caf\u00E9", "caf\u00E9"},
      {"e\u0301\xFF", "\u00E9" + kFFFD},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(nfc(input), expected) << input;
  }
}

struct ContainsCase {
  std::string haystack;
  std::string needle;
  bool contained;
};

TEST(UnicodeTest, ContainsCaseInsensitive) {
  // Case and composition are ignored, but a match must cover whole characters of the haystack.
  // Sharp s folds to "ss", so it matches that and not a single "s"; likewise "cafe" isn't found in
  // a word whose e carries an accent. An empty needle is found nowhere, not even in an empty text.
  const std::vector<ContainsCase> cases = {
      {"Hello World", "lo wOR", true},
      {"Hello World", "worlds", false},
      {"abc", "", false},
      {"", "", false},
      {"", "a", false},
      {"Stra\u00DFe", "STRASSE", true},
      {"STRASSE", "stra\u00DFe", true},
      {"Stra\u00DFenbahn", "strasse", true},
      {"\u1E9E", "ss", true},  // capital sharp s
      {"\u00DF", "s", false},  // half of one character
      {"\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3", "\u03C3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C2",
       true},  // final sigma matches capital sigma
      {"\u1F48\u03B4\u03C5\u03C3\u03C3\u03B5\u03CD\u03C2", "\u1F40\u0394\u03A5\u03A3\u03A3", true},
      {"\u03BF\u03B4\u03BF\u03C2", "\u039F\u0394\u039F\u03A3", true},
      {"\u212A", "k", true},  // Kelvin sign
      {"caf\u00E9 au lait", "CAFE\u0301", true},
      {"cafe\u0301 au lait", "caf\u00C9", true},
      {"caf\u00E9", "cafe", false},
      {"cafe\u0301", "cafe", false},
      {"e\u0301", "\u0301", false},
      {"a\r\nb", "\n", false},
      {"a\r\nb", "\r", false},
      {"a\r\nb", "A\r\n", true},
      {"\u00E9\r\nb", "\n", false},
      {kGermany + kFrance, "\U0001F1EA\U0001F1EB", false},  // straddles two flags
      {kGermany + kFrance, kFrance, true},
      {"x" + kFamily + "y", kFamily, true},
      {"x" + kFamily, "\U0001F468", false},
      {"ab\xFF"
       "CD",
       "cd", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsCaseInsensitive(c.haystack, c.needle), c.contained)
        << c.haystack << " / " << c.needle;
  }
}

TEST(UnicodeTest, CaseMappingIsFullUnicode) {
  EXPECT_EQ(lowercased("Hello WORLD 42"), "hello world 42");
  EXPECT_EQ(uppercased("hello world 42"), "HELLO WORLD 42");
  EXPECT_EQ(lowercased("\u00C0\u00C9\u00CE\u0411"), "\u00E0\u00E9\u00EE\u0431");
  EXPECT_EQ(uppercased("stra\u00DFe"), "STRASSE");
  // Mapping can change the number of code points: one ligature becomes two letters, so neither
  // length nor offsets carry over.
  EXPECT_EQ(uppercased("\uFB01"), "FI");
  EXPECT_EQ(lowercased("\u0130"), "i\u0307");  // not the Turkish dotless rule
  EXPECT_EQ(uppercased("i"), "I");
  EXPECT_EQ(lowercased("A\xFF"), "a" + kFFFD);
  EXPECT_EQ(uppercased("\xC3"), kFFFD);
}

TEST(UnicodeTest, WhitespaceIsTheWhiteSpaceProperty) {
  for (char32_t c :
       std::initializer_list<char32_t>{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                       0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(isWhitespace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Neighbours of the true ranges, such as 08 and 0E around 09 to 0D, catch a bound that is off by
  // one. The last two values lie beyond U+10FFFF and must simply give false.
  for (char32_t c :
       std::initializer_list<char32_t>{0x00, 0x08, 0x0E, 0x1F, 0x41, 0x7F, 0x84, 0x200B, 0x180E,
                                       0x2060, 0xFEFF, 0x110000, 0xFFFFFFFF}) {
    EXPECT_FALSE(isWhitespace(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(UnicodeTest, TrimsWhitespaceAndLineBreaks) {
  // Only the ends are trimmed; the double space inside stays. Invalid bytes turn into visible
  // text, so they shield the spaces next to them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a  b \n", "a  b"},
      {"\u3000\u00A0x\u2028\u0085", "x"},
      {"\u2029\u00E9\u2003", "\u00E9"},
      {"x\u200B", "x\u200B"},  // zero-width space is not white space
      {"\xFF a \xC3", kFFFD + " a " + kFFFD},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(trimmed(input), expected) << input;
  }
}

TEST(UnicodeTest, CollapsesWhitespaceRuns) {
  // A run of any white space becomes one plain space, or nothing at either end. CR LF is one run
  // and gives one space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \n\t ", ""},
      {"one", "one"},
      {"  a \n\n b\t c  ", "a b c"},
      {"a\r\nb", "a b"},
      {"a\u3000\u00A0b\u2028", "a b"},
      {"\u00E9  \u00E9", "\u00E9 \u00E9"},
      {"a\xFF  b", "a" + kFFFD + " b"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(collapseWhitespace(input), expected) << input;
  }
}

TEST(UnicodeTest, RemovesControlCharacters) {
  // Only the control itself goes, so an escape sequence leaves its printable tail, as in
  // "[31mred". Tab and line feed stay, carriage return doesn't. The code points on both sides of
  // the bidirectional ranges are listed to show that the ranges stop there.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {"a\tb\nc", "a\tb\nc"},
      {"\x1B[31mred\x1B[0m", "[31mred[0m"},
      {"\x1B]0;title\x07", "]0;title"},
      {"a\rb", "ab"},
      {std::string("a\0b\x01\x1F", 5), "ab"},
      {"del\x7F", "del"},
      {"\u0085next\u009B2J\u0080", "next2J"},  // C1 controls
      {"\u00A0\u00E9\u00BF\U0001F600", "\u00A0\u00E9\u00BF\U0001F600"},
      // Bidirectional embeddings, overrides and isolates; their neighbours stay.
      {"\u202A\u202B\u202C\u202D\u202Ebi\u2066\u2067\u2068\u2069di", "bidi"},
      {"\u2029\u202F\u2065\u206A", "\u2029\u202F\u2065\u206A"},
      {"raw\x9B"
       "byte",
       "raw" + kFFFD + "byte"},  // not a control: an invalid byte
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(removeControlCharacters(input), expected) << testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace nimbrel::unicode::unicode_test
