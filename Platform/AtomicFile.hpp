#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Expected.hpp"
#include "Platform/OutsideFile.hpp"  // readWholeFile, how our own files are read back

namespace nimbrel {

// A file written beside its target and moved over it in one rename on commit(), so a reader
// sees the old content or the new one, never a mix. Destroying it without commit() removes the
// temporary file and leaves the target alone.
class AtomicFile {
 public:
  // Creates the temporary file in the target's folder, with `mode` from the moment it exists.
  static Expected<AtomicFile> create(const std::filesystem::path& target, mode_t mode = 0600);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // Appends the bytes. After a failure every later call fails with the same error.
  Status write(std::string_view bytes);

  // Flushes the bytes to disk and renames the temporary file over the target. Once only. With
  // `replaceExisting` false a target that exists by then is kept and the commit fails.
  Status commit(bool replaceExisting = true);
  // The same, with `check` asked once the bytes are on disk, just before the rename: when it
  // fails, the temporary file is removed, the target left alone and its error returned.
  Status commit(bool replaceExisting, const std::function<Status()>& check);

  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporaryPath() const { return temporary_; }

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd);
  Status fail(std::string message);
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool finished_ = false;
  std::optional<Error> failure_;
};

// Replaces `target` with `bytes` atomically. On failure the old target is whole and no
// temporary file is left behind.
Status writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                           mode_t mode = 0600);

// Creates the folder and any missing parents, each with `mode` from the moment it exists.
// Folders that already exist are left as they are.
Status ensureFolder(const std::filesystem::path& folder, mode_t mode = 0700);

}  // namespace nimbrel
