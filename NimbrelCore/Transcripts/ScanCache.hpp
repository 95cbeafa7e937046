#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The transcript scanner's whole cache: the content of scan-cache.json.
struct ScanCache {
  static constexpr int currentVersion = 4;

  int version = currentVersion;
  TextTable<FileScanState> files;   // transcript path -> its scan state
  TextTable<TokenBuckets> buckets;  // chat id -> its token use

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
