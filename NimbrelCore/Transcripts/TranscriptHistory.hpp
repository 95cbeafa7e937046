#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/Transcripts/ChatFeed.hpp"
#include "NimbrelCore/Transcripts/ChatParser.hpp"
#include "NimbrelCore/Transcripts/TranscriptCursor.hpp"
#include "NimbrelCore/Transcripts/TranscriptScanner.hpp"
#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

class OutsideFile;

// The live-work state the scanner holds for a transcript, if any.
using WorkSeedSource = std::function<std::optional<WorkSeed>(const std::filesystem::path&)>;

// One transcript read from its end backwards: made by parsing only the last `liveWindow`
// bytes (cut to whole lines), it reads older stretches of `chunk` bytes only when a page asks
// for messages before what it holds. Its feed takes up lines written later. No lock: its
// cache guards it.
class TranscriptHistory {
 public:
  // Size and file number (inode) of a file.
  struct Identity {
    std::uint64_t size = 0;
    std::uint64_t file = 0;
  };
  // Whole lines read back from a file: `data` starts at byte `start`.
  struct Block {
    std::uint64_t start = 0;
    std::string data;
  };

  // Nothing when the file cannot be examined or opened. The seed source is asked only when the
  // window does not reach the file's start.
  static std::optional<TranscriptHistory> make(std::filesystem::path url, std::uint64_t liveWindow,
                                               std::uint64_t chunk, const WorkSeedSource& workSeed,
                                               std::shared_ptr<const Clock> clock = systemClock());

  // The page ending before the cursor (the newest page without one), at least `limit`
  // messages unless the transcript holds fewer, never splitting one line's messages. A cursor
  // of another file or beyond what was read gives an empty page.
  MessagesPage page(const std::optional<TranscriptCursor>& cursor, std::int64_t limit);
  // Reads older chunks until at least `limit` messages start before byte `before`, or the
  // whole file is parsed. A failed read stops it with nothing new loaded.
  void load(std::uint64_t before, std::int64_t limit);

  const std::filesystem::path& url() const { return url_; }
  std::uint64_t file() const { return file_; }
  std::uint64_t head() const { return head_; }
  const ChatFeed& feed() const { return feed_; }
  ChatFeed& feed() { return feed_; }

  static std::optional<Identity> stat(const std::filesystem::path& url);
  // The offset just after the last line feed in the first `size` bytes; 0 when there is none
  // or the file cannot be read.
  static std::uint64_t lineEnd(OutsideFile& file, std::uint64_t size);
  // Whole lines ending at `end`, reaching back about `atLeast` bytes (further, doubling, when a
  // line is longer). A failed read gives {end, nothing}.
  static Block readBack(OutsideFile& file, std::uint64_t end, std::uint64_t atLeast);
  static ChatParser parse(std::string_view data, std::uint64_t at, bool trackWork,
                          const std::optional<WorkSeed>& seed);

 private:
  TranscriptHistory(std::filesystem::path url, std::uint64_t file, ChatFeed feed,
                    std::uint64_t head, std::uint64_t chunk);
  std::size_t messagesBefore(std::uint64_t before) const;

  std::filesystem::path url_;
  std::uint64_t file_ = 0;
  ChatFeed feed_;
  std::uint64_t head_ = 0;
  std::uint64_t chunk_ = 1;
};

}  // namespace nimbrel
