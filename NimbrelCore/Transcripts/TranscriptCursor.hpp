#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// Where an older page of a transcript ends: the start of the line of the oldest message already
// delivered, and the file number (inode) of the transcript it was made for. Travels to the
// phone and back as text: "o:<offset>:<file>".
struct TranscriptCursor {
  std::uint64_t offset = 0;
  std::uint64_t file = 0;

  // Nothing unless the text is exactly "o", ":", a decimal number, ":", a decimal number,
  // each number fitting in 64 bits.
  static std::optional<TranscriptCursor> from(std::string_view text);
  std::string string() const;

  bool operator==(const TranscriptCursor&) const = default;
};

}  // namespace nimbrel
