#include "NimbrelCore/Transcripts/ChatFeed.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace chat_feed_detail {

// Appended bytes are read in pieces of this size, so a long transcript never sits in memory
// whole; a single line longer than a piece is gathered until it ends.
constexpr std::uint64_t kReadPiece = 1 << 20;

// Reads up to `bytes` from the file's current position, which is `start` in the file, and
// calls `body(line, lineStart)` for every complete line; with `lastLineToo`, a last line
// without a line feed is delivered as well. A line longer than TranscriptBytes::maxLine is
// dropped up to its line feed, never gathered whole. Gives the offset just after the last
// line feed consumed. A failed read ends the reading there.
template <class F>
std::uint64_t readLines(OutsideFile& file, std::uint64_t start, std::uint64_t bytes,
                        bool lastLineToo, F&& body) {
  std::string pending;
  std::uint64_t pendingAt = start;  // where the carried-over line starts in the file
  std::uint64_t pieceAt = start;
  bool skipping = false;  // the carried-over line passed the cap: its bytes are dropped
  std::uint64_t left = bytes;
  while (left > 0) {
    const std::string piece = file.read(std::min(left, kReadPiece));
    if (piece.empty()) break;
    left -= piece.size();
    const std::uint64_t at = std::exchange(pieceAt, pieceAt + piece.size());
    const void* lastLf = ::memrchr(piece.data(), '\n', piece.size());
    if (!lastLf) {
      if (!skipping) pending += piece;
      if (pending.size() > TranscriptBytes::maxLine) {
        std::string().swap(pending);
        skipping = true;
      }
      continue;
    }
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(lastLf) - piece.data());
    std::size_t from = 0;
    const std::size_t firstLf = piece.find('\n');
    if (skipping || pending.size() + firstLf > TranscriptBytes::maxLine) {
      std::string().swap(pending);
      skipping = false;
      from = firstLf + 1;
      pendingAt = at + from;
    }
    // Up to and with the piece's last line feed.
    const std::size_t complete = pending.size() + (end + 1 - from);
    pending.append(piece, from);
    if (complete > 1) {
      TranscriptBytes::forEachLine(
          std::string_view(pending).substr(0, complete - 1),
          [&](std::string_view line, std::size_t offset) { body(line, pendingAt + offset); });
    }
    pendingAt += complete;
    pending.erase(0, complete);
  }
  if (lastLineToo && !skipping && !pending.empty()) {
    TranscriptBytes::forEachLine(
        pending, [&](std::string_view line, std::size_t at) { body(line, pendingAt + at); });
  }
  return pendingAt;
}

// The size of the file at `path`, links followed; nothing when it cannot be examined.
std::optional<std::uint64_t> sizeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace chat_feed_detail

ChatFeed::ChatFeed(std::filesystem::path url, std::shared_ptr<const Clock> clock)
    : ChatFeed(std::move(url), 0, ChatParser{}, std::move(clock)) {}

ChatFeed::ChatFeed(std::filesystem::path url, std::uint64_t offset, ChatParser parser,
                   std::shared_ptr<const Clock> clock)
    : url_(std::move(url)),
      offset_(offset),
      parser_(std::move(parser)),
      subagents_(SubagentFeeds::forTranscript(url_)),
      clock_(std::move(clock)) {}

std::vector<ChatMessage> ChatFeed::poll() {
  std::vector<ChatMessage> changed;
  if (const auto size = chat_feed_detail::sizeOf(url_)) {
    if (*size < offset_) {
      offset_ = 0;
      parser_ = ChatParser{};
      subagents_ = SubagentFeeds::forTranscript(url_);
    }
    std::optional<OutsideFile> file;
    if (offset_ < *size) file = OutsideFile::open(url_);
    if (file && file->seek(offset_)) {
      const auto openedSize = static_cast<std::uint64_t>(std::max<off_t>(file->info().st_size, 0));
      const std::uint64_t bytes = openedSize > offset_ ? openedSize - offset_ : 0;
      std::vector<std::size_t> indices;
      offset_ = chat_feed_detail::readLines(
          *file, offset_, bytes, false, [&](std::string_view line, std::uint64_t at) {
            parser_.lineAt = at;
            const auto added = parser_.consume(line);
            indices.insert(indices.end(), added.begin(), added.end());
          });
      std::sort(indices.begin(), indices.end());
      indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
      changed.reserve(indices.size());
      for (const std::size_t index : indices) changed.push_back(parser_.messages[index]);
    }
  }
  subagents_.poll(parser_.work, Date{clock_->now()});
  return changed;
}

LiveWork ChatFeed::work() const {
  return parser_.work.live(Date{clock_->now()});
}

std::vector<ChatMessage> ChatFeed::messages(const std::vector<std::string>& lines) {
  ChatParser parser;
  for (const auto& line : lines) parser.consume(line);
  return std::move(parser.messages);
}

MessagesPage ChatFeed::page(const std::filesystem::path& url, std::optional<std::int64_t> before,
                            std::int64_t limit) {
  MessagesPage page;
  if (before && *before < 0) return page;
  ChatParser parser;
  if (auto file = OutsideFile::open(url)) {
    const auto size = static_cast<std::uint64_t>(std::max<off_t>(file->info().st_size, 0));
    chat_feed_detail::readLines(
        *file, 0, size, true, [&](std::string_view line, std::uint64_t) { parser.consume(line); });
  }
  const auto count = static_cast<std::int64_t>(parser.messages.size());
  const std::int64_t end = before ? std::min(*before, count) : count;
  const std::int64_t start = std::max<std::int64_t>(end - std::max<std::int64_t>(limit, 1), 0);
  page.messages.assign(std::make_move_iterator(parser.messages.begin() + start),
                       std::make_move_iterator(parser.messages.begin() + end));
  if (start > 0) page.before = start;
  return page;
}

}  // namespace nimbrel
