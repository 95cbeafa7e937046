/*
 * Pages through a line-based transcript from its end towards its start, holding only the stretch
 * parsed so far. Construction finds the last complete line, reads a window of whole lines back
 * from there and hands the parsed result to a feed. Asking for a page first pulls in older blocks
 * until enough messages precede the requested byte, then slices the feed's messages. Blocks, line
 * starts and cursors share absolute file offsets, and head_ marks where the parsed stretch begins,
 * so each older block must end exactly there.
 */
#include "NimbrelCore/Transcripts/TranscriptHistory.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace transcript_history_detail {

constexpr std::uint64_t kLineEndStep = 64 * 1024;

std::uint64_t fileSize(const struct stat& info) {
  return info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
}

}  // namespace transcript_history_detail

TranscriptHistory::TranscriptHistory(std::filesystem::path url, std::uint64_t file, ChatFeed feed,
                                     std::uint64_t head, std::uint64_t chunk)
    : url_(std::move(url)), file_(file), feed_(std::move(feed)), head_(head), chunk_(chunk) {}

std::optional<TranscriptHistory::Identity> TranscriptHistory::stat(
    const std::filesystem::path& url) {
  struct stat info {};
  if (::stat(url.c_str(), &info) != 0 || info.st_size < 0) return std::nullopt;
  return Identity{transcript_history_detail::fileSize(info),
                  static_cast<std::uint64_t>(info.st_ino)};
}

// Searches backwards in steps of 64 KiB. With size 100000 the first read covers bytes 34464 to
// 99999; a last line feed at index 10 of it gives 34475.
std::uint64_t TranscriptHistory::lineEnd(OutsideFile& file, std::uint64_t size) {
  constexpr std::uint64_t step = transcript_history_detail::kLineEndStep;
  std::uint64_t p = size;
  while (p > 0) {
    const std::uint64_t r = p < step ? 0 : p - step;
    if (!file.seek(r)) return 0;
    const std::string bytes = file.read(p - r);
    if (bytes.empty()) return 0;
    if (const void* lf = ::memrchr(bytes.data(), '\n', bytes.size())) {
      return r + static_cast<std::uint64_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
    }
    if (p <= step) return 0;
    p -= step;
  }
  return 0;
}

// For "aa\nbbbb\n" with end 8 and atLeast 2, the first read gets "b\n", whose only line feed is
// its last byte. The next asks for 4 bytes from offset 2, finds the line feed there and returns
// start 3 with "bbbb\n".
TranscriptHistory::Block TranscriptHistory::readBack(OutsideFile& file, std::uint64_t end,
                                                     std::uint64_t atLeast) {
  if (end == 0) return {0, {}};
  std::uint64_t want = std::max<std::uint64_t>(atLeast, 1);
  std::uint64_t readEnd = end;
  std::uint64_t from = end < want ? 0 : end - want;
  std::string gathered;
  while (true) {
    if (!file.seek(from)) return {end, {}};
    std::string block = file.read(readEnd - from);
    // A short read counts as failed, because joining it to the later bytes would leave a hole and
    // shift offsets.
    if (block.size() != readEnd - from) return {end, {}};
    const std::size_t i = block.find('\n');
    block += gathered;
    gathered = std::move(block);
    if (from == 0) return {0, std::move(gathered)};
    if (i != std::string::npos) {
      // A line feed that ends the gathered bytes closes the last line, so cutting after it would
      // leave nothing; the search goes further back instead.
      if (i + 1 < gathered.size()) {
        gathered.erase(0, i + 1);
        return {from + i + 1, std::move(gathered)};
      }
    }
    readEnd = from;
    want = want > UINT64_MAX / 2 ? UINT64_MAX : want * 2;
    from = readEnd < want ? 0 : readEnd - want;
  }
}

ChatParser TranscriptHistory::parse(std::string_view data, std::uint64_t at, bool trackWork,
                                    const std::optional<WorkSeed>& seed) {
  ChatParser parser;
  parser.trackWork = trackWork;
  if (seed) {
    parser.work = seed->tracker;
    parser.workFrom = seed->offset;
  }
  TranscriptBytes::forEachLine(data, [&](std::string_view line, std::size_t offset) {
    // Set before consume, so the parser knows the line's position in the file rather than in this
    // block.
    parser.lineAt = at + offset;
    parser.consume(line);
  });
  return parser;
}

std::optional<TranscriptHistory> TranscriptHistory::make(std::filesystem::path url,
                                                         std::uint64_t liveWindow,
                                                         std::uint64_t chunk,
                                                         const WorkSeedSource& workSeed,
                                                         std::shared_ptr<const Clock> clock) {
  auto file = OutsideFile::open(url);
  if (!file) return std::nullopt;
  const std::uint64_t size = transcript_history_detail::fileSize(file->info());
  const auto fileNumber = static_cast<std::uint64_t>(file->info().st_ino);
  const std::uint64_t end = lineEnd(*file, size);
  Block window = readBack(*file, end, liveWindow);

  std::optional<WorkSeed> seed;
  if (window.start > 0 && workSeed) {
    seed = workSeed(url);
    // A seed from before the window would miss the lines between its offset and the window's
    // start, and one past the file's size cannot describe this content.
    if (seed && (seed->offset < window.start || seed->offset > size)) seed.reset();
  }
  ChatParser parser = parse(window.data, window.start, true, seed);
  window.data.clear();
  ChatFeed feed(url, end, std::move(parser), std::move(clock));
  return TranscriptHistory(std::move(url), fileNumber, std::move(feed), window.start,
                           std::max<std::uint64_t>(chunk, 1));
}

// Binary search over ascending line starts, one per message: with starts 0, 40, 40, 90 and before
// 40 it gives 1.
std::size_t TranscriptHistory::messagesBefore(std::uint64_t before) const {
  const auto& starts = feed_.parser().lineStarts;
  return static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), before) -
                                  starts.begin());
}

void TranscriptHistory::load(std::uint64_t before, std::int64_t limit) {
  const auto enough = [&] {
    return before >= head_ && static_cast<std::int64_t>(messagesBefore(before)) >= limit;
  };
  if (head_ == 0 || enough()) return;
  auto file = OutsideFile::open(url_);
  // Another file under the same name is not this transcript's past.
  if (!file || static_cast<std::uint64_t>(file->info().st_ino) != file_) return;
  while (head_ > 0 && !enough()) {
    Block older = readBack(*file, head_, chunk_);
    // A failed read returns its own end as start; without this break the loop would repeat it
    // forever.
    if (older.start >= head_) break;
    const ChatParser parsed = parse(older.data, older.start, false, std::nullopt);
    older.data.clear();
    feed_.parser().prepend(parsed);
    head_ = older.start;
  }
}

MessagesPage TranscriptHistory::page(const std::optional<TranscriptCursor>& cursor,
                                     std::int64_t limit) {
  std::uint64_t before = feed_.offset();
  if (cursor) {
    if (cursor->file != file_ || cursor->offset > feed_.offset()) return {};
    before = cursor->offset;
  }
  // Must precede the unsigned cast below, where a negative limit would become huge.
  limit = std::max<std::int64_t>(limit, 1);
  load(before, limit);

  const auto& parser = feed_.parser();
  const std::size_t hi = messagesBefore(before);
  std::size_t lo =
      static_cast<std::uint64_t>(limit) >= hi ? 0 : hi - static_cast<std::size_t>(limit);
  // Moves back to the first message of the same line. With starts 0, 40, 40, 90 and limit 2, lo
  // goes from 2 to 1 and the page holds three messages.
  if (lo < hi) lo = messagesBefore(parser.lineStarts[lo]);

  MessagesPage page;
  page.messages.assign(parser.messages.begin() + static_cast<std::ptrdiff_t>(lo),
                       parser.messages.begin() + static_cast<std::ptrdiff_t>(hi));
  if (lo > 0 || head_ > 0) {
    // The next page ends just before this page's first line; an empty page continues from head_.
    const std::uint64_t first = lo < hi ? parser.lineStarts[lo] : head_;
    page.cursor = TranscriptCursor{first, file_}.string();
  }
  return page;
}

}  // namespace nimbrel
