#include "NimbrelCore/Base/ConfigFile.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/FileLock.hpp"

namespace nimbrel::ConfigFile {
namespace fs = std::filesystem;

namespace {

bool nameIsFree(const fs::path& file) {
  std::error_code error;
  // A dangling link or an unreadable file counts as present: only a missing name is filled.
  return fs::symlink_status(file, error).type() == fs::file_type::not_found;
}

}  // namespace

Expected<Config> update(const fs::path& file, const std::function<void(Config&)>& change,
                        const Config& whenMissing, double patience) {
  auto lock = FileLock::acquireWithin(lockPathFor(file), patience);
  if (!lock) return lock.error();
  Config settings = whenMissing;
  if (auto loaded = Config::load(file)) {
    settings = std::move(*loaded);
  } else if (!nameIsFree(file)) {
    return Error{std::string(unreadableSentence)};
  }
  change(settings);
  if (Status saved = settings.save(file); !saved) return saved.error();
  return settings;
}

void createIfMissing(const fs::path& file, const Config& defaults, double patience) {
  if (!nameIsFree(file)) return;
  auto lock = FileLock::acquireWithin(lockPathFor(file), patience);
  if (!lock || !nameIsFree(file)) return;
  auto bytes = json::encode(defaults, json::Style::enginePretty());
  if (!bytes) return;
  auto created = AtomicFile::create(file, 0600);
  if (!created || !created->write(*bytes)) return;
  // Writers that skip the lock (an editor, say) may still have put a file there; keep it.
  (void)created->commit(false);
}

}  // namespace nimbrel::ConfigFile
