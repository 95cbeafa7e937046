/*
 * Turns a paging position into text and back, with from() accepting what string() writes: offset
 * 4096 in file 17 becomes "o:4096:17".
 */
#include "NimbrelCore/Transcripts/TranscriptCursor.hpp"

#include <charconv>

namespace nimbrel {
namespace transcript_cursor_detail {

std::optional<std::uint64_t> wholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops quietly at the first byte that is no digit, so "12x" is caught by comparing
  // `stop` with the end. A sign or a value over 64 bits comes back as an error.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

}  // namespace transcript_cursor_detail

std::optional<TranscriptCursor> TranscriptCursor::from(std::string_view text) {
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos || text.substr(0, first) != "o") return std::nullopt;
  const std::string_view rest = text.substr(first + 1);
  const std::size_t second = rest.find(':');
  if (second == std::string_view::npos) return std::nullopt;
  const auto offset = transcript_cursor_detail::wholeNumber(rest.substr(0, second));
  // A third colon falls into this part and makes wholeNumber refuse it.
  const auto file = transcript_cursor_detail::wholeNumber(rest.substr(second + 1));
  if (!offset || !file) return std::nullopt;
  return TranscriptCursor{*offset, *file};
}

std::string TranscriptCursor::string() const {
  return "o:" + std::to_string(offset) + ":" + std::to_string(file);
}

}  // namespace nimbrel
