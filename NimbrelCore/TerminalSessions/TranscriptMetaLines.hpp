#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "NimbrelCore/TerminalSessions/TranscriptMeta.hpp"

namespace nimbrel {

// The summary of a transcript taken from a read of the whole file, handed its lines in order
// from the start: the summary TerminalSessionIndex::readMeta gives from the file's head and
// tail, without reading either a second time. Fed on one thread at a time.
class TranscriptMetaLines {
 public:
  // `size`: the file's size when it was looked at, as readMeta is given it.
  explicit TranscriptMetaLines(std::uint64_t size);
  ~TranscriptMetaLines();
  TranscriptMetaLines(TranscriptMetaLines&&) noexcept;
  TranscriptMetaLines& operator=(TranscriptMetaLines&&) noexcept;

  // One line of the file at offset `at`, with the line feed that ends it.
  void line(std::uint64_t at, std::string_view withFeed);
  TranscriptMeta finish();

 private:
  class Reader;
  std::unique_ptr<Reader> reader_;
  bool hasTail_;
  std::uint64_t tailStart_;
  std::uint64_t tailEnd_;
  bool dropFirst_;
};

}  // namespace nimbrel
