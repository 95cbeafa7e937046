/*
 * Finds fields, line ends and times in raw transcript bytes without parsing the JSON around them.
 * The search in fastRange carries most of it: on x86-64 a vector scan tests two rare bytes of the
 * pattern at many starts at once, and memmem takes the starts too near the buffer's end for full
 * loads. timestamp and toolUseId reach their key through valueAfter, which calls fastRange and
 * cuts the value at the next quote. A field that is absent or malformed comes back as nullopt.
 */
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"

#include <array>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

// The caller must make sure that at + count lies within the text, since no bound is checked here;
// parseISO does so by its length test.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The closing quote must itself lie inside the window, so a window of 40 yields at most 39 bytes.
// The result is a view into `raw` and lives no longer than that buffer.
std::optional<std::string_view> valueAfter(std::string_view raw, std::string_view key,
                                           std::size_t window) {
  const auto found = TranscriptBytes::fastRange(raw, key);
  if (!found) return std::nullopt;
  const std::string_view rest = raw.substr(*found + key.size()).substr(0, window);
  const auto quote = rest.find('"');
  if (quote == std::string_view::npos) return std::nullopt;
  return rest.substr(0, quote);
}

// How common a byte is in transcript JSON (0: rare). The search filters on the two rarest
// bytes of a pattern, so that few places need a full comparison.
constexpr std::array<std::uint8_t, 256> commonness = [] {
  std::array<std::uint8_t, 256> table{};
  constexpr std::string_view mostCommonFirst = " e\"tanoisr,:lhdcu\\mp.fgwy-_0b1v2k{}[]";
  for (std::size_t i = 0; i < mostCommonFirst.size(); ++i) {
    // Earlier bytes get higher ranks and the last one listed still gets 1, so every byte left out,
    // at 0, counts as rarer than those listed.
    table[static_cast<unsigned char>(mostCommonFirst[i])] =
        static_cast<std::uint8_t>(mostCommonFirst.size() - i);
  }
  return table;
}();

// The offset returned counts from the start of the buffer, not from `from`.
std::optional<std::size_t> scalarFind(std::string_view buffer, std::string_view pattern,
                                      std::size_t from) {
  if (from > buffer.size()) return std::nullopt;
  const void* found =
      memmem(buffer.data() + from, buffer.size() - from, pattern.data(), pattern.size());
  if (!found) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data());
}

// Where a pattern is tested against the buffer: its two rarest bytes, first < second.
struct Filter {
  std::size_t first = 0;
  std::size_t second = 1;
};

// Needs a pattern of at least two bytes, because the second index starts at 0 or 1, whichever is
// not `best`. For `"type"` with its quotes, y (index 2) ranks lowest and p (index 3) next, giving
// {2, 3}. On a tie the earlier index stays.
Filter filterFor(std::string_view pattern) {
  auto rank = [&](std::size_t i) { return commonness[static_cast<unsigned char>(pattern[i])]; };
  std::size_t best = 0;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    if (rank(i) < rank(best)) best = i;
  }
  std::size_t next = best == 0 ? 1 : 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (i != best && rank(i) < rank(next)) next = i;
  }
  return {std::min(best, next), std::max(best, next)};
}

#if defined(__x86_64__)
// Both scans test `width` starts at a time while their loads stay inside the buffer, and
// return where they stopped in `start`; a match found at or after it is left to the caller.

std::optional<std::size_t> scanSse2(std::string_view buffer, std::string_view pattern,
                                    Filter filter, std::size_t& start) {
  const char* data = buffer.data();
  const std::size_t last = buffer.size() - pattern.size();
  const __m128i wantFirst = _mm_set1_epi8(pattern[filter.first]);
  const __m128i wantSecond = _mm_set1_epi8(pattern[filter.second]);
  // The load at filter.second reaches furthest, so bounding it bounds the one at filter.first too.
  for (; start + filter.second + 16 <= buffer.size(); start += 16) {
    const __m128i a =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start + filter.first));
    const __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + start + filter.second));
    // Bit k is set when the start at start + k has both filter bytes in place.
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(a, wantFirst), _mm_cmpeq_epi8(b, wantSecond))));
    // Clearing the lowest set bit each time visits the candidates in ascending order, so the first
    // full match is the leftmost.
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = start + static_cast<std::size_t>(__builtin_ctz(mask));
      // Both filter bytes can lie in the buffer while the rest of the pattern would run past its
      // end. Later candidates lie further on still, so the scan ends before memcmp could read
      // outside.
      if (at > last) return std::nullopt;
      if (std::memcmp(data + at, pattern.data(), pattern.size()) == 0) return at;
    }
  }
  return std::nullopt;
}

// The same scan as scanSse2 with 32 starts a step. The target attribute lets this one function use
// AVX2 in a build for plain x86-64, so it may run only where hasAvx2 is true.
__attribute__((target("avx2"))) std::optional<std::size_t> scanAvx2(std::string_view buffer,
                                                                    std::string_view pattern,
                                                                    Filter filter,
                                                                    std::size_t& start) {
  const char* data = buffer.data();
  const std::size_t last = buffer.size() - pattern.size();
  const __m256i wantFirst = _mm256_set1_epi8(pattern[filter.first]);
  const __m256i wantSecond = _mm256_set1_epi8(pattern[filter.second]);
  for (; start + filter.second + 32 <= buffer.size(); start += 32) {
    const __m256i a =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + start + filter.first));
    const __m256i b =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + start + filter.second));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, wantFirst), _mm256_cmpeq_epi8(b, wantSecond))));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t at = start + static_cast<std::size_t>(__builtin_ctz(mask));
      if (at > last) return std::nullopt;
      if (std::memcmp(data + at, pattern.data(), pattern.size()) == 0) return at;
    }
  }
  return std::nullopt;
}

// Set once during static initialisation, where the CPU data must first be filled by
// __builtin_cpu_init. A search made before that reads false and takes the SSE2 scan.
const bool hasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

}  // namespace

std::optional<std::size_t> TranscriptBytes::fastRange(std::string_view buffer,
                                                      std::string_view pattern) {
  // With a pattern longer than the buffer, the unsigned buffer.size() - pattern.size() below would
  // wrap around.
  if (buffer.empty() || pattern.empty() || pattern.size() > buffer.size()) return std::nullopt;
  std::size_t start = 0;
#if defined(__x86_64__)
  if (pattern.size() >= 2) {
    const Filter filter = filterFor(pattern);
    const auto found = hasAvx2 ? scanAvx2(buffer, pattern, filter, start)
                               : scanSse2(buffer, pattern, filter, start);
    // A start past the last possible one leaves nothing to search. With 90 bytes, a 6-byte pattern
    // and filter {2, 3}, the SSE2 scan stops at 80 while the last start is 84, so scalarFind takes
    // over from 80.
    if (found || start > buffer.size() - pattern.size()) return found;
  }
#endif
  return scalarFind(buffer, pattern, start);
}

std::vector<std::size_t> TranscriptBytes::newlines(std::string_view buffer) {
  std::vector<std::size_t> offsets;
  const char* begin = buffer.data();
  const char* end = begin + buffer.size();
  for (const char* at = begin; at < end;) {
    const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
    if (!found) break;
    const char* lf = static_cast<const char*>(found);
    offsets.push_back(static_cast<std::size_t>(lf - begin));
    at = lf + 1;
  }
  return offsets;
}

std::optional<Date> TranscriptBytes::parseISO(std::string_view text) {
  // The length test makes every fixed index up to 19 readable. A time that ends right after its
  // seconds has 19 characters and is refused.
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  // Days are counted to the first of the month and the day is added as an offset, which keeps the
  // sum in whole seconds until the fraction.
  double seconds =
      static_cast<double>(daysFromCivil(*year, static_cast<unsigned>(*month), 1) + (*day - 1)) *
          86400.0 +
      *hour * 3600.0 + *minute * 60.0 + *second;
  // For ".250Z" the loop stops at Z with 250 over 1000 and adds 0.25. Fifteen digits fit both the
  // integer and a double exactly.
  if (text[19] == '.') {
    // Digits past the 15th cannot change a double's fraction of a second.
    std::int64_t numerator = 0;
    double denominator = 1;
    for (std::size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (i - 20 >= 15) continue;
      numerator = numerator * 10 + (text[i] - '0');
      denominator *= 10;
    }
    seconds += static_cast<double>(numerator) / denominator;
  }
  return dateInRange(seconds);
}

std::optional<Date> TranscriptBytes::timestamp(std::string_view rawLine) {
  // The key is matched byte for byte, so a space after the colon would keep it from being found.
  const auto text = valueAfter(rawLine, R"("timestamp":")", 40);
  if (!text) return std::nullopt;
  return parseISO(*text);
}

std::optional<std::string> TranscriptBytes::toolUseId(std::string_view rawLine) {
  const auto text = valueAfter(rawLine, R"("tool_use_id":")", 80);
  if (!text) return std::nullopt;
  // The id is taken as it stands in the JSON, with escapes left undecoded, and returned as a
  // string of its own that outlives the line.
  return unicode::sanitizeUtf8(*text);
}

}  // namespace nimbrel
