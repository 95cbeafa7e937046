#include "NimbrelCore/TerminalSessions/TranscriptMetaStore.hpp"

#include <map>
#include <string>

#include "NimbrelCore/Transcripts/FastRecordReader.hpp"
#include "NimbrelCore/Transcripts/FastRecordWriter.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Prefault.hpp"

namespace nimbrel {
namespace transcript_meta_store {

// The summaries as the reader of the file fills them: each is packed as soon as it is read, so
// that the whole file is never held unpacked.
struct PackedEntries {
  using key_type = std::string;
  using mapped_type = StoredTranscriptMeta;

  // Where the reader asks to put the next entry: at the end, as every entry goes.
  int end() const { return 0; }
  // A path the file names twice keeps its first summary.
  void emplace_hint(int, const std::string& path, const StoredTranscriptMeta& stored) {
    summaries.add(path, stored.size, stored.mtime, stored.meta);
  }

  StoredSummaries summaries;
};

}  // namespace transcript_meta_store

namespace json::detail {
template <>
struct IsStringMap<transcript_meta_store::PackedEntries> : std::true_type {};
}  // namespace json::detail

namespace transcript_meta_store {

// What the file holds, as it is written.
struct TranscriptMetaFile {
  int version = TranscriptMetaStore::currentVersion;
  std::map<std::string, StoredTranscriptMeta> files;

  template <class V>
  void fields(V& v) {
    v("version", version);
    v("files", files);
  }
};
NIMBREL_JSON(TranscriptMetaFile)
NIMBREL_JSON_DEFINE(TranscriptMetaFile)

// The same as it is read.
struct PackedMetaFile {
  int version = TranscriptMetaStore::currentVersion;
  PackedEntries files;

  template <class V>
  void fields(V& v) {
    v("version", version);
    v("files", files);
  }
};

// The file read in chunks, a window of entries at a time; empty unless it is whole and of
// this version.
StoredSummaries load(const std::filesystem::path& file) {
  if (file.empty()) return {};
  auto stored = fast_record::decodeFile<PackedMetaFile>(file, kOwnFileLimit).value;
  if (!stored || stored->version != TranscriptMetaStore::currentVersion) return {};
  return std::move(stored->files.summaries);
}

// The summaries as the file holds them, in the order of their paths.
TranscriptMetaFile unpacked(const StoredSummaries& summaries) {
  TranscriptMetaFile stored;
  std::string path;
  summaries.forEach([&](const StoredSummary& summary) {
    path.clear();
    summary.appendPath(path);
    stored.files.emplace(
        path, StoredTranscriptMeta{summary.size, summary.mtime, summary.meta.view().meta()});
  });
  return stored;
}

}  // namespace transcript_meta_store

using transcript_meta_store::TranscriptMetaFile;

NIMBREL_JSON_DEFINE(TranscriptMeta)
NIMBREL_JSON_DEFINE(StoredTranscriptMeta)

StoredSummaries TranscriptMetaStore::load(const std::filesystem::path& file) {
  // The summaries and their index take about 0.75 times their file: that room is mapped at
  // once.
  prepareHeapFor(file, 0.75);
  return transcript_meta_store::load(file);
}

TranscriptMetaStore::TranscriptMetaStore(std::filesystem::path file)
    : file_(std::move(file)), loaded_([file = file_] { return load(file); }) {}

const PackedTranscriptMeta* TranscriptMetaStore::find(std::string_view path, std::uint64_t size,
                                                      Date mtime) const {
  const StoredSummary* stored = loaded_.value().find(path);
  if (stored == nullptr) return nullptr;
  return stored->size == size && stored->mtime == mtime ? &stored->meta : nullptr;
}

const PackedTranscriptMeta& TranscriptMetaStore::put(std::string_view path, std::uint64_t size,
                                                     Date mtime, const TranscriptMeta& meta) {
  (void)settleBackgroundSave();
  StoredSummary& stored = loaded_.value().put(path, size, mtime, meta);
  dirty_ = true;
  return stored.meta;
}

namespace {

Status write(const std::filesystem::path& file, const TranscriptMetaFile& stored) {
  // An entry takes about 260 bytes; room never written costs nothing.
  auto bytes = fast_record::encodeWithEntryLines(stored, json::Style::engineCompact(),
                                                 512 * stored.files.size());
  if (!bytes) return bytes.error();
  return writeFileAtomically(file, *bytes);
}

}  // namespace

Status TranscriptMetaStore::settleBackgroundSave() {
  if (!pendingSave_.valid()) return Status::success();
  Status written = pendingSave_.get();
  if (!written) dirty_ = true;
  return written;
}

Status TranscriptMetaStore::save() {
  Status background = settleBackgroundSave();
  if (!dirty_ || file_.empty()) return background;
  const TranscriptMetaFile stored = transcript_meta_store::unpacked(loaded_.value());
  dirty_ = false;
  if (Status written = write(file_, stored); !written) {
    dirty_ = true;
    return written;
  }
  return Status::success();
}

void TranscriptMetaStore::saveInBackground() {
  (void)settleBackgroundSave();
  if (!dirty_ || file_.empty()) return;
  const StoredSummaries& summaries = loaded_.value();
  try {
    pendingSave_ = std::async(std::launch::async, [file = file_, &summaries] {
      return write(file, transcript_meta_store::unpacked(summaries));
    });
    dirty_ = false;
  } catch (const std::system_error&) {
    // No thread to spare: the next save writes them.
  }
}

}  // namespace nimbrel
