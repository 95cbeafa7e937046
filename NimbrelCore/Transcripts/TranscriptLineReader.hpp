#pragma once

#include <memory>
#include <string_view>

#include "NimbrelCore/Transcripts/ScanCache.hpp"
#include "NimbrelCore/Transcripts/TokenBuckets.hpp"
#include "NimbrelCore/Transcripts/TranscriptJson.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

// Takes what the scanner needs from one complete transcript line: its tokens into the chat's
// buckets, the tail and the last counted message into the file's state, and the work running
// in the chat into the file's tracker. Lines are classified by byte probes before any parsing.
// Holds a reusable parser, so keep one per thread and hand it every line of a scan.
class TranscriptLineReader {
 public:
  // The clock is read only for a line without a usable timestamp.
  // A parser grown past `keptCapacity` bytes for a long line gives that memory back after it.
  static constexpr std::size_t defaultKeptCapacity = 1 << 20;
  explicit TranscriptLineReader(std::shared_ptr<const Clock> clock = systemClock(),
                                std::size_t keptCapacity = defaultKeptCapacity);
  ~TranscriptLineReader();
  TranscriptLineReader(TranscriptLineReader&&) noexcept;
  TranscriptLineReader& operator=(TranscriptLineReader&&) noexcept;

  // `line` is one line without its LF. Tokens of lines at or before `horizon` are not counted.
  // Never fails: a line it cannot use changes nothing.
  void processLine(std::string_view line, FileScanState& state, TokenBuckets& buckets,
                   Date horizon);
  // The same for a line followed in memory by at least `padding` readable bytes (any
  // content), which the parser may read past its end; saves copying the line.
  void processPaddedLine(std::string_view line, FileScanState& state, TokenBuckets& buckets,
                         Date horizon);
  static constexpr std::size_t padding = 64;
  // The same, with the tokens written into a journal instead of a chat's buckets.
  void processLine(std::string_view line, FileScanState& state, TokenJournal& tokens, Date horizon);
  void processPaddedLine(std::string_view line, FileScanState& state, TokenJournal& tokens,
                         Date horizon);

  // Whether a message's "content" (null when absent) holds text starting with
  // "[Request interrupted by user".
  static bool isInterrupt(const simdjson::dom::element* content);

  // Byte sizes that decide how a line is read.
  static constexpr std::size_t minimumLine = 21;
  static constexpr std::size_t probeBytes = 4096;
  static constexpr std::size_t fullSearchLimit = 65535;
  static constexpr std::size_t oversizedUserLine = 262145;

 private:
  template <class Tokens>
  void process(std::string_view line, bool padded, FileScanState& state, Tokens& buckets,
               Date horizon);

  struct Parser;
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<const Clock> clock_;
  std::size_t keptCapacity_;
};

}  // namespace nimbrel
