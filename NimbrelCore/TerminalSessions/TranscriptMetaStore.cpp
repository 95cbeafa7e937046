#include "NimbrelCore/TerminalSessions/TranscriptMetaStore.hpp"

#include <simdjson.h>

#include "NimbrelCore/Transcripts/FastRecordWriter.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"

namespace nimbrel {
namespace transcript_meta_store {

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

using Entries = std::map<std::string, StoredTranscriptMeta>;

bool readText(const simdjson::dom::object& object, std::string_view key,
              std::optional<std::string>& into) {
  simdjson::dom::element value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) return true;
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  into = std::string(text);
  return true;
}

// The file read with the fast parser, as the tree decoder would read it; nothing unless it
// is whole and of this version.
std::optional<Entries> decodeFast(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::dom::object root;
  if (parser.parse(text).get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  std::int64_t version = 0;
  if (root.at_key("version").get_int64().get(version) != simdjson::SUCCESS ||
      version != TranscriptMetaStore::currentVersion) {
    return std::nullopt;
  }
  simdjson::dom::object files;
  if (root.at_key("files").get_object().get(files) != simdjson::SUCCESS) return std::nullopt;
  Entries entries;
  for (auto [path, value] : files) {
    simdjson::dom::object entry;
    simdjson::dom::object meta;
    StoredTranscriptMeta stored;
    double mtime = 0;
    if (value.get_object().get(entry) != simdjson::SUCCESS ||
        entry.at_key("size").get_uint64().get(stored.size) != simdjson::SUCCESS ||
        entry.at_key("mtime").get_double().get(mtime) != simdjson::SUCCESS ||
        entry.at_key("meta").get_object().get(meta) != simdjson::SUCCESS ||
        meta.at_key("hasUser").get_bool().get(stored.meta.hasUser) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    stored.mtime = Date{mtime};
    if (!readText(meta, "entrypoint", stored.meta.entrypoint) ||
        !readText(meta, "cwd", stored.meta.cwd) ||
        !readText(meta, "firstPrompt", stored.meta.firstPrompt) ||
        !readText(meta, "title", stored.meta.title) ||
        !readText(meta, "customTitle", stored.meta.customTitle)) {
      return std::nullopt;
    }
    // Written in key order: each goes at the end without a search.
    entries.insert_or_assign(entries.end(), std::string(path), std::move(stored));
  }
  return entries;
}

}  // namespace transcript_meta_store

using transcript_meta_store::TranscriptMetaFile;

NIMBREL_JSON_DEFINE(TranscriptMeta)
NIMBREL_JSON_DEFINE(StoredTranscriptMeta)

TranscriptMetaStore::TranscriptMetaStore(std::filesystem::path file)
    : file_(std::move(file)), entries_([file = file_] {
        if (file.empty()) return transcript_meta_store::Entries{};
        auto text = readWholeFile(file);
        if (!text) return transcript_meta_store::Entries{};
        auto stored = transcript_meta_store::decodeFast(*text);
        return stored ? std::move(*stored) : transcript_meta_store::Entries{};
      }) {}

const TranscriptMeta* TranscriptMetaStore::find(const std::string& path, std::uint64_t size,
                                                Date mtime) const {
  if (!byPathBuilt_) {
    const auto& entries = entries_.value();
    byPath_.reserve(entries.size());
    for (auto& [storedPath, stored] : entries) byPath_.emplace(storedPath, &stored);
    byPathBuilt_ = true;
  }
  auto found = byPath_.find(path);
  if (found == byPath_.end() || found->second->size != size || found->second->mtime != mtime) {
    return nullptr;
  }
  return &found->second->meta;
}

const TranscriptMeta& TranscriptMetaStore::put(const std::string& path, std::uint64_t size,
                                               Date mtime, TranscriptMeta meta) {
  auto [at, added] = entries_.value().try_emplace(path);
  at->second = StoredTranscriptMeta{size, mtime, std::move(meta)};
  if (byPathBuilt_ && added) byPath_.emplace(at->first, &at->second);
  auto& stored = at->second;
  dirty_ = true;
  return stored.meta;
}

namespace {

Status write(const std::filesystem::path& file, const TranscriptMetaFile& stored) {
  auto bytes = fast_record::encode(stored, json::Style::engineCompact());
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
  TranscriptMetaFile stored;
  stored.files = entries_.value();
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
  TranscriptMetaFile stored;
  stored.files = entries_.value();
  try {
    pendingSave_ = std::async(std::launch::async, [file = file_, stored = std::move(stored)] {
      return write(file, stored);
    });
    dirty_ = false;
  } catch (const std::system_error&) {
    // No thread to spare: the next save writes them.
  }
}

}  // namespace nimbrel
