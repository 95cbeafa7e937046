#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "NimbrelCore/Transcripts/TokenBuckets.hpp"
#include "NimbrelCore/Transcripts/WorkTracker.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/TranscriptTail.hpp"
#include "Platform/Expected.hpp"
#include "Platform/InlineText.hpp"
#include "Platform/LeanOptional.hpp"
#include "Platform/TextTable.hpp"

namespace nimbrel {

// What is known about one transcript file.
struct FileScanState {
  std::uint64_t offset = 0;          // bytes consumed; always just after an LF, or 0
  Date mtime = Date::distantPast();  // the file's modification date when last read
  bool isMain = true;                // the file is its chat's main transcript
  // The message id of the last counted assistant line; beside the byte above, in the room its
  // alignment leaves (a poll keeps a state per transcript).
  std::optional<InlineText> lastMsgId;
  TranscriptTail tail;
  TokenCount lastMsgCount;         // its full token count
  std::optional<Date> lastMsgAt;   // the bucket date it was counted under
  LeanOptional<WorkTracker> work;  // the work tracker of a main transcript

  template <class V>
  void fields(V& v) {
    v("offset", offset);
    v("mtime", mtime);
    v("isMain", isMain);
    v("tail", tail);
    v("lastMsgId", lastMsgId);
    v("lastMsgCount", lastMsgCount);
    v("lastMsgAt", lastMsgAt);
    v("work", work);
  }
  bool operator==(const FileScanState&) const = default;
};
NIMBREL_JSON(FileScanState)

// A line longer than the read cap that has no line feed yet, at the end of a file: its bytes up
// to `readTo` were passed over, so the next read goes on from there, looking for its end.
struct LongLine {
  std::uint64_t from = 0;    // where it starts: the file's offset when it was met
  std::uint64_t readTo = 0;  // how far its bytes were read

  bool operator==(const LongLine&) const = default;
};

// The transcript scanner's whole cache: the content of scan-cache.json.
struct ScanCache {
  static constexpr int currentVersion = 4;

  int version = currentVersion;
  TextTable<FileScanState> files;   // transcript path -> its scan state
  TextTable<TokenBuckets> buckets;  // chat id -> its token use
  // Transcript path -> the over-long line its end holds, for the few that have one. Kept only
  // for the life of the scanner, not in the file: a later process reads such a line once more.
  std::unordered_map<std::string, LongLine> longLines;

  // The long line at the end of `file` that a read stopped inside, null when there is none.
  const LongLine* longLineOf(std::string_view file) const {
    if (longLines.empty()) return nullptr;
    const auto found = longLines.find(std::string(file));
    return found == longLines.end() ? nullptr : &found->second;
  }

  // The cache stored at `file`; an empty cache when the file is missing, unreadable, does not
  // decode or has another version. The file itself is left alone.
  static ScanCache load(const std::filesystem::path& file);
  // The same from the file's text.
  static ScanCache decodeOrEmpty(std::string_view text);
  // The JSON form: the engine's compact style, dates as seconds since 1970, each file's and
  // each chat's entry on a line of its own.
  Expected<std::string> encoded() const;
  // Encodes and replaces `file` atomically (0600).
  Status save(const std::filesystem::path& file) const;

  template <class V>
  void fields(V& v) {
    v("version", version);
    v("files", files);
    v("buckets", buckets);
  }
  bool operator==(const ScanCache&) const = default;
};
NIMBREL_JSON(ScanCache)

}  // namespace nimbrel
