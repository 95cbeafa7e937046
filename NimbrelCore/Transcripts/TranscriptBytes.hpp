#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// Byte-level helpers shared by every transcript reader. They keep no state and may run on any
// thread. Transcript bytes are searched as bytes before anything is parsed.
struct TranscriptBytes {
  // The longest line any reader takes (64 MiB), far above any line Claude Code writes. A longer
  // one is unreadable: its bytes are dropped up to its line feed and the lines after it count.
  static constexpr std::size_t maxLine = std::size_t{64} << 20;

  // Start of the first occurrence of `pattern` in `buffer` (a plain byte search); nothing when
  // it does not occur or either is empty. The match ends at start + pattern.size().
  static std::optional<std::size_t> fastRange(std::string_view buffer, std::string_view pattern);

  // Offsets of every LF byte of the buffer, ascending.
  static std::vector<std::size_t> newlines(std::string_view buffer);

  // Calls `body(line, offset)` with every non-empty line of the buffer (without its LF) and
  // the offset of its first byte. A last line without an LF is delivered too.
  template <class F>
  static void forEachLine(std::string_view buffer, F&& body) {
    std::size_t position = 0;
    while (position < buffer.size()) {
      const void* found = std::memchr(buffer.data() + position, '\n', buffer.size() - position);
      const std::size_t end =
          found ? static_cast<std::size_t>(static_cast<const char*>(found) - buffer.data())
                : buffer.size();
      if (end > position) body(buffer.substr(position, end - position), position);
      position = end + 1;
    }
  }

  // "YYYY-MM-DDTHH:MM:SS[.fraction]..." read as UTC; the zone designator is not read.
  // Nothing unless the text has at least 20 characters with "-" at 4 and 7 and "T" at 10.
  static std::optional<Date> parseISO(std::string_view text);

  // The time of a raw line: the text after the first `"timestamp":"` (at most 40 bytes, cut at
  // the next quote) read with parseISO.
  static std::optional<Date> timestamp(std::string_view rawLine);

  // The id after the first `"tool_use_id":"` when its closing quote lies within 80 bytes;
  // invalid UTF-8 is repaired.
  static std::optional<std::string> toolUseId(std::string_view rawLine);
};

}  // namespace nimbrel
