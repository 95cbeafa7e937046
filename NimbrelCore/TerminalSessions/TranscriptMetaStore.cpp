#include "NimbrelCore/TerminalSessions/TranscriptMetaStore.hpp"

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
  using Entries = std::map<std::string, PackedStoredMeta>;

  Entries::iterator end() { return entries.end(); }
  void emplace_hint(Entries::iterator hint, std::string path, const StoredTranscriptMeta& stored) {
    entries.emplace_hint(
        hint, std::move(path),
        PackedStoredMeta{stored.size, stored.mtime, PackedTranscriptMeta(stored.meta)});
  }

  Entries entries;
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
PackedEntries::Entries load(const std::filesystem::path& file) {
  if (file.empty()) return {};
  auto stored = fast_record::decodeFile<PackedMetaFile>(file, kOwnFileLimit).value;
  if (!stored || stored->version != TranscriptMetaStore::currentVersion) return {};
  return std::move(stored->files.entries);
}

// The summaries as the file holds them.
TranscriptMetaFile unpacked(const PackedEntries::Entries& entries) {
  TranscriptMetaFile stored;
  for (const auto& [path, entry] : entries) {
    stored.files.emplace_hint(
        stored.files.end(), path,
        StoredTranscriptMeta{entry.size, entry.mtime, entry.meta.view().meta()});
  }
  return stored;
}

}  // namespace transcript_meta_store

using transcript_meta_store::TranscriptMetaFile;

NIMBREL_JSON_DEFINE(TranscriptMeta)
NIMBREL_JSON_DEFINE(StoredTranscriptMeta)

TranscriptMetaStore::Loaded TranscriptMetaStore::load(const std::filesystem::path& file) {
  // The summaries and their index take about 1.2 times their file: that room is mapped at once.
  prepareHeapFor(file, 1.2);
  Loaded loaded{transcript_meta_store::load(file), {}};
  loaded.byPath.reserve(loaded.entries.size());
  for (auto& entry : loaded.entries) loaded.byPath.insert(entry);
  return loaded;
}

TranscriptMetaStore::TranscriptMetaStore(std::filesystem::path file)
    : file_(std::move(file)), loaded_([file = file_] { return load(file); }) {}

const PackedTranscriptMeta* TranscriptMetaStore::find(const std::string& path, std::uint64_t size,
                                                      Date mtime) const {
  const auto& byPath = loaded_.value().byPath;
  const auto* found = byPath.find(path);
  if (found == nullptr) return nullptr;
  const PackedStoredMeta& stored = found->second;
  return stored.size == size && stored.mtime == mtime ? &stored.meta : nullptr;
}

const PackedTranscriptMeta& TranscriptMetaStore::put(const std::string& path, std::uint64_t size,
                                                     Date mtime, const TranscriptMeta& meta) {
  (void)settleBackgroundSave();
  auto& [entries, byPath] = loaded_.value();
  auto [at, added] = entries.try_emplace(path);
  at->second = PackedStoredMeta{size, mtime, PackedTranscriptMeta(meta)};
  if (added) byPath.insert(*at);
  dirty_ = true;
  return at->second.meta;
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
  const TranscriptMetaFile stored = transcript_meta_store::unpacked(loaded_.value().entries);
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
  const Entries& entries = loaded_.value().entries;
  try {
    pendingSave_ = std::async(std::launch::async, [file = file_, &entries] {
      return write(file, transcript_meta_store::unpacked(entries));
    });
    dirty_ = false;
  } catch (const std::system_error&) {
    // No thread to spare: the next save writes them.
  }
}

}  // namespace nimbrel
