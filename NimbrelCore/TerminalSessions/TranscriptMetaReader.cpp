#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "NimbrelCore/TerminalSessions/TitleText.hpp"
#include "NimbrelCore/TerminalSessions/TranscriptMetaLines.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {
// Named rather than anonymous: TranscriptMetaLines holds a reader of its own.
namespace meta_reading {

constexpr std::uint64_t kHeadBytes = 65536;
constexpr std::uint64_t kTailBytes = 262144;
// A file that grows while it is read is read no further than this past the tail's start.
constexpr std::uint64_t kTailReadLimit = 8 * kTailBytes;

using Object = simdjson::dom::object;
using transcriptjson::isTrue;
using transcriptjson::stringAt;

// The words a line must hold, quoted as JSON writes them, before it is worth decoding.
namespace Needle {
constexpr std::string_view entrypoint = "\"entrypoint\"";
constexpr std::string_view cwd = "\"cwd\"";
constexpr std::string_view user = "\"user\"";
constexpr std::array<std::string_view, 4> titles = {"\"custom-title\"", "\"ai-title\"",
                                                    "\"summary\"", "\"agent-name\""};
}  // namespace Needle

// Where one needle next occurs in a chunk whose lines are visited in order: one search over
// the chunk instead of one per line. No needle holds a line feed, so an occurrence that starts
// within a line lies wholly within it.
class NeedleCursor {
 public:
  NeedleCursor(std::string_view chunk, std::string_view needle) : chunk_(chunk), needle_(needle) {}

  // Whether the needle occurs in [begin, end); `begin` never goes back between calls.
  bool within(size_t begin, size_t end) {
    if (!searched_ || next_ < begin) {
      searched_ = true;
      const auto found = begin >= chunk_.size()
                             ? std::nullopt
                             : TranscriptBytes::fastRange(chunk_.substr(begin), needle_);
      next_ = found ? begin + *found : std::string_view::npos;
    }
    return next_ < end;
  }

 private:
  std::string_view chunk_;
  std::string_view needle_;
  size_t next_ = 0;
  bool searched_ = false;
};

// The cursors of one chunk, one per needle.
struct ChunkNeedles {
  explicit ChunkNeedles(std::string_view chunk)
      : entrypoint(chunk, Needle::entrypoint),
        cwd(chunk, Needle::cwd),
        user(chunk, Needle::user),
        titles{NeedleCursor(chunk, Needle::titles[0]), NeedleCursor(chunk, Needle::titles[1]),
               NeedleCursor(chunk, Needle::titles[2]), NeedleCursor(chunk, Needle::titles[3])} {}

  bool mayBeTitle(size_t begin, size_t end) {
    for (auto& title : titles) {
      if (title.within(begin, end)) return true;
    }
    return false;
  }

  NeedleCursor entrypoint;
  NeedleCursor cwd;
  NeedleCursor user;
  std::array<NeedleCursor, 4> titles;
};

std::optional<std::string> promptText(const Object& line) {
  Object message;
  if (line.at_key("message").get_object().get(message) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::element content;
  if (message.at_key("content").get(content) != simdjson::SUCCESS) return std::nullopt;
  std::string_view text;
  simdjson::dom::array parts;
  if (content.get_array().get(parts) == simdjson::SUCCESS) {
    std::optional<Object> firstText;
    for (auto element : parts) {
      Object part;
      if (element.get_object().get(part) != simdjson::SUCCESS) return std::nullopt;
      auto type = stringAt(part, "type");
      if (type == "tool_result") return std::nullopt;
      if (type == "text" && !firstText) firstText = part;
    }
    if (!firstText) return std::nullopt;
    auto value = stringAt(*firstText, "text");
    if (!value) return std::nullopt;
    text = *value;
  } else if (content.get_string().get(text) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::string prompt = title_text::trimmedPrompt(text);
  if (prompt.empty() || prompt.starts_with('<')) return std::nullopt;
  return title_text::clipped(prompt, TranscriptMeta::promptTitleLength);
}

// Bytes of a file read from a position until its end or a limit, into memory kept from one
// read to the next: uninitialised, grown only when a read needs more.
class ReadBuffer {
 public:
  // What `file` holds from `position`, at most `limit` bytes; room for `expected` is made
  // first. Empty when reading fails.
  std::string_view read(OutsideFile& file, std::uint64_t position, std::uint64_t limit,
                        std::uint64_t expected) {
    std::size_t have = 0;
    reserve(static_cast<std::size_t>(std::min(limit, expected + kSlack)));
    while (have < limit) {
      if (have == capacity_) reserve(std::min<std::size_t>(limit, capacity_ * 2));
      const std::size_t want = std::min<std::size_t>(capacity_, limit) - have;
      const ssize_t got = file.readAt(data_.get() + have, want, position + have);
      if (got < 0) return {};
      if (got == 0) break;
      have += static_cast<std::size_t>(got);
    }
    return {data_.get(), have};
  }

  // A buffer a growing file made large is not kept.
  void trim() {
    if (capacity_ > kKeptBytes) {
      data_.reset();
      capacity_ = 0;
    }
  }

 private:
  // Room past the expected end, so that a read can see the end without growing the buffer.
  static constexpr std::size_t kSlack = 4096;
  static constexpr std::size_t kKeptBytes = kTailBytes + kSlack;

  void reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    std::unique_ptr<char[]> larger(new char[bytes]);
    if (capacity_ > 0) std::memcpy(larger.get(), data_.get(), capacity_);
    data_ = std::move(larger);
    capacity_ = bytes;
  }

  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// Kept by each reading thread from one transcript to the next.
simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

class MetaReader {
 public:
  TranscriptMeta finish() {
    if (custom_) meta_.customTitle = *custom_;
    for (auto* slot : {&custom_, &ai_, &summary_, &agent_}) {
      if (*slot) {
        meta_.title = *slot;
        break;
      }
    }
    return meta_;
  }

  void head(std::string_view chunk) {
    ChunkNeedles needles(chunk);
    each(
        chunk, false,
        [&](size_t begin, size_t end) {
          return (!meta_.entrypoint && needles.entrypoint.within(begin, end)) ||
                 (!meta_.cwd && needles.cwd.within(begin, end)) ||
                 (!meta_.firstPrompt && needles.user.within(begin, end)) ||
                 needles.mayBeTitle(begin, end);
        },
        [&](const Object& line) {
          if (!meta_.entrypoint) {
            if (auto entrypoint = stringAt(line, "entrypoint")) meta_.entrypoint = *entrypoint;
          }
          if (!meta_.cwd) {
            if (auto cwd = stringAt(line, "cwd"); cwd && !cwd->empty()) meta_.cwd = *cwd;
          }
          noteTitle(line);
          if (stringAt(line, "type") == "user" && !isTrue(line, "isMeta") &&
              !isTrue(line, "isSidechain")) {
            meta_.hasUser = true;
            if (!meta_.firstPrompt) meta_.firstPrompt = promptText(line);
          }
        });
  }

  void tail(std::string_view chunk, bool dropFirst) {
    ChunkNeedles needles(chunk);
    each(
        chunk, dropFirst,
        [&](size_t begin, size_t end) {
          return needles.mayBeTitle(begin, end) ||
                 (!meta_.hasUser && needles.user.within(begin, end));
        },
        [&](const Object& line) {
          noteTitle(line);
          if (!meta_.hasUser && stringAt(line, "type") == "user" && !isTrue(line, "isMeta")) {
            meta_.hasUser = true;
          }
        });
  }

 private:
  // Hands every complete, non-empty line the filter accepts (given the line's bounds in the
  // chunk) and that decodes to an object to `handle`; bytes after the last line feed are not a
  // line.
  template <class Want, class Handle>
  void each(std::string_view chunk, bool dropFirst, Want want, Handle handle) {
    size_t start = 0;
    while (start < chunk.size()) {
      const size_t end = chunk.find('\n', start);
      if (end == std::string_view::npos) break;
      const size_t begin = start;
      const std::string_view line = chunk.substr(begin, end - begin);
      start = end + 1;
      if (line.empty()) continue;
      if (dropFirst) {
        dropFirst = false;
        continue;
      }
      if (!want(begin, end)) continue;
      simdjson::dom::element element;
      if (threadParser().parse(line.data(), line.size()).get(element) != simdjson::SUCCESS) {
        continue;
      }
      Object object;
      if (element.get_object().get(object) != simdjson::SUCCESS) continue;
      handle(object);
    }
  }

  void noteTitle(const Object& line) {
    auto type = stringAt(line, "type");
    if (!type) return;
    std::optional<std::string>* slot = nullptr;
    std::optional<std::string_view> value;
    if (*type == "custom-title") {
      slot = &custom_;
      value = stringAt(line, "customTitle");
    } else if (*type == "ai-title") {
      slot = &ai_;
      simdjson::dom::element ignored;
      const bool hasAiTitle = line.at_key("aiTitle").get(ignored) == simdjson::SUCCESS;
      value = stringAt(line, hasAiTitle ? "aiTitle" : "title");
    } else if (*type == "summary") {
      slot = &summary_;
      value = stringAt(line, "summary");
    } else if (*type == "agent-name") {
      slot = &agent_;
      value = stringAt(line, "agentName");
    }
    if (slot != nullptr && value && !value->empty()) *slot = std::string(*value);
  }

  TranscriptMeta meta_;
  std::optional<std::string> custom_, ai_, summary_, agent_;
};

}  // namespace meta_reading

using namespace meta_reading;

TranscriptMeta TerminalSessionIndex::readMeta(const std::filesystem::path& transcript,
                                              std::uint64_t size) {
  auto file = OutsideFile::open(transcript);
  if (!file) return {};
  // Kept by each reading thread from one transcript to the next.
  thread_local ReadBuffer buffer;
  MetaReader reader;
  const std::string_view head = buffer.read(*file, 0, kHeadBytes, kHeadBytes);
  const std::uint64_t headSize = head.size();
  reader.head(head);
  if (headSize < size) {
    const std::uint64_t start = size > kTailBytes ? size - kTailBytes : headSize;
    reader.tail(buffer.read(*file, start, size - start + kTailReadLimit, size - start),
                start > headSize);
  }
  buffer.trim();
  return reader.finish();
}

class TranscriptMetaLines::Reader : public MetaReader {};

// The lines readMeta reads: those that end within the head, and when the file is longer than
// the head, those that end within its tail, where the first one the tail's start cuts into (or
// a whole one when the tail starts at a line, but for an empty one) is dropped unless the tail
// starts right after the head.
TranscriptMetaLines::TranscriptMetaLines(std::uint64_t size)
    : reader_(std::make_unique<Reader>()),
      hasTail_(size > kHeadBytes),
      tailStart_(size > kTailBytes ? size - kTailBytes : kHeadBytes),
      tailEnd_(size + kTailReadLimit),
      dropFirst_(tailStart_ > kHeadBytes) {}

TranscriptMetaLines::~TranscriptMetaLines() = default;
TranscriptMetaLines::TranscriptMetaLines(TranscriptMetaLines&&) noexcept = default;
TranscriptMetaLines& TranscriptMetaLines::operator=(TranscriptMetaLines&&) noexcept = default;

void TranscriptMetaLines::line(std::uint64_t at, std::string_view withFeed) {
  const std::uint64_t end = at + withFeed.size();
  if (end <= kHeadBytes) reader_->head(withFeed);
  if (!hasTail_ || end <= tailStart_ || end > tailEnd_) return;
  const std::string_view inTail = at < tailStart_ ? withFeed.substr(tailStart_ - at) : withFeed;
  if (dropFirst_) {
    if (inTail.size() > 1) dropFirst_ = false;
    return;
  }
  reader_->tail(inTail, false);
}

TranscriptMeta TranscriptMetaLines::finish() {
  return reader_->finish();
}

}  // namespace nimbrel
